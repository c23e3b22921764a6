// A local assigned twice without a read, a used parameter marked unused, a trailing space.
local x
x = 1
x = 2 
let f = function(_p) { return _p }
return f
