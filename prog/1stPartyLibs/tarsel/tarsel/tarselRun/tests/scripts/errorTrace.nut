// an error raised three calls deep: the report names each frame's function, source and line
function third(x) {
  let t = null
  return t[x]
}
function second(x) {
  return third(x) + 1
}
function first() {
  local r = second("k")
  return r
}
println("before")
first()
