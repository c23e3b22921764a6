// an uncaught error ends the run with status 1 after the output so far
println("before")
local t = null
t.x <- 1
println("after")
