// Required under two names; runs once.
println("module body ran")
return {n = 1}
