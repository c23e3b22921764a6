// A module whose compile reports a finding, under a longer name than the next one.
let value = 1
if (value)
{
}
return {value}
