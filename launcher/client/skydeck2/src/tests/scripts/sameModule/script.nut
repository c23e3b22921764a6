// Two files of one content are one module.
let a = require("a.nut")
let b = require("b.nut")
println(a == b)
::exit()
