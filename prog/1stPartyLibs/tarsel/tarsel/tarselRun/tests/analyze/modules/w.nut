// A module whose compile reports a finding, under a short name.
let value = 2
if (value)
{
}
return {value}
