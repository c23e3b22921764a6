// each calling frame reports the line of its call, also when the next statement starts a new line
let debug = require("debug")

function lines() {
  let r = []
  for (local level = 1; ; level++) {
    let si = debug.getstackinfos(level)
    if (si == null)
      return " ".join(r)
    r.append($"{si.func}:{si.line}")
  }
}

function third() {
  let s = lines()
  println("third")
  return s
}
function second() {
  let s = third()
  println("second")
  return s
}
function first() {
  let s = second()
  println("first")
  return s
}
println(first())

// the same for the frames of an uncaught error, as the error handler sees them
debug.seterrorhandler(function(e) {
  println(e, "|", lines())
})
function failThird() {
  throw "deep"
  println("unreached")
}
function failSecond() {
  failThird()
  println("unreached")
}
function failFirst() {
  failSecond()
  println("unreached")
}
failFirst()
