#allow-switch-statement
// fall-through, default and break
function name(x) {
  local r = ""
  switch (x) {
    case 1: r += "one "
    case 2: r += "two "; break
    case "s": r += "str "; break
    default: r += "other "
  }
  return r
}
println(name(1), name(2), name("s"), name(9))
local c = 0
switch (c) {
  case 0:
  case 1: println("zero or one")
}
