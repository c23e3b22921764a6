// try and throw: a thrown value of every kind arrives whole in catch, across frames, native callers, metamethods and
// generators; traps in loops; and the texts of the VM's errors
#allow-delete-operator

class Oops {
  what = null
  constructor(w) { this.what = w }
}
let box = {name = "box"}
let list = ["list"]
let oops = Oops("oops")
let fn = @() "fn"
function gen() { yield 1 }
let g = gen()
let weak = box.weakref()
let thrown = [null, true, 0, 1.5, "text", box, list, oops, Oops, fn, print, g]

function thrower(v) { throw v }
function viaNested(v) { return thrower(v) }
function viaNative(v) { return [v].map(@(x) thrower(x)) }
function viaMeta(v) {
  let o = class { function _get(_k) { throw v } }()
  return o.missing
}
function viaGenerator(v) {
  let it = (function() { yield 1; throw v })()
  resume it
  return resume it
}
function viaCall(v) { return thrower.pcall(null, v) }

// each site throws v; what the catch receives, as type names, or "same" when it is v itself
let sites = [thrower, viaNested, viaNative, viaMeta, viaGenerator, viaCall]
function row(v) {
  let got = []
  foreach (site in sites) {
    try {
      site(v)
      got.append("no throw")
    } catch (e) {
      got.append(type(e) == type(v) && e == v ? "same" : type(e))
    }
  }
  return " ".join(got)
}
foreach (v in thrown)
  println(type(v), row(v))
// an array element read gives a weak reference's target, so the native caller throws the table itself
println(type(weak), row(weak))

// a null error thrown by a map callback leaves that element out, any other ends the map
println(", ".join([1, 2, 3].map(@(x) x == 2 ? thrower(null) : x)), {a = 1, b = 2}.map(@(x) x == 1 ? thrower(null) : x).len())
try { [1, 2].map(@(x) thrower(box)) } catch (e) { println(e == box) }

// traps: nested, rethrown, left by break, continue and return, inside loops and a generator
function nestedTraps() {
  local log = []
  for (local i = 0; i < 4; i++) {
    try {
      try {
        if (i == 1)
          continue
        if (i == 3)
          break
        throw i
      } catch (e) {
        log.append($"inner {e}")
        if (e == 2)
          throw [e]
      }
    } catch (e) {
      log.append($"outer {e[0]}")
    }
  }
  try {
    return log
  } catch (e) {
    log.append("never")
  }
  return null
}
println(", ".join(nestedTraps()), "|", ", ".join(nestedTraps()))
function guarded() {
  try {
    yield "first"
    throw "from the generator"
  } catch (e) {
    yield $"caught {e}"
  }
  yield "after"
}
let steps = []
foreach (s in guarded())
  steps.append(s)
println(", ".join(steps))
function caughtInOuterFrame() {
  try {
    viaNested("deep")
  } catch (e) {
    return $"caught {e} after two frames"
  }
  return "no"
}
println(caughtInOuterFrame())

// the texts of the VM's errors
let zero = {i = 0, f = 0.0, n = null, min = -9223372036854775807 - 1}
let five = 5
let inst = Oops(1)
let longKey = "k".join(array(100, "")).slice(0, 99) + "z"
function one(a) { return a }
function atLeastOne(a, ...) { return a }
function typed(x: int) { return x }
let tests = [
  @() {}.missing,
  @() [1][7],
  @() {}[0.5],
  @() {}[{}],
  @() {}[null],
  @() {}[longKey],
  @() {} < 1,
  @() five < "s",
  @() [] <=> [],
  @() {} + five,
  @() zero.n + zero.n,
  @() [] * 2,
  @() five / zero.i,
  @() five % zero.i,
  @() five / zero.f,
  @() five % zero.f,
  @() zero.min / -1,
  @() 1.5 | five,
  @() ~1.5,
  @() -{},
  @() -"s",
  @() five(),
  @() zero.n(),
  @() one(),
  @() one(1, 2),
  @() atLeastOne(),
  @() [].append(),
  @() "s".len(1),
  @() [].insert("x", 1),
  @() typed("s"),
  @() freeze({}).x <- 1,
  @() freeze([1])[0] = 2,
  @() freeze([1]).append(2),
  @() five.x = 1,
  @() five.x <- 1,
  @() [1]["x"] = 1,
  @() [1][5] = 1,
  @() delete five.x,
  @() delete inst.what,
  @() delete box.none,
  @() clone Oops,
  @() inst instanceof five,
  @() resume five,
  @() resume g,
  @() Oops(1, 2),
  @() "abc".slice(1, 2, 3),
]
resume g
resume g
foreach (i, t in tests) {
  try {
    println(i, "no error:", t())
  } catch (e) {
    println(i, e)
  }
}
function compoundDiv(t) { t.i /= 0; return t.i }
try { compoundDiv({i = 1}) } catch (e) { println(e) }
try { foreach (x in five) println(x) } catch (e) { println(e) }
let holder = {}
function selfIterating() {
  yield 1
  foreach (x in holder.gen)
    println(x)
}
holder.gen <- selfIterating()
try { foreach (x in holder.gen) println("yielded", x) } catch (e) { println(e) }
function recurseThroughNative(n) { return recurseThroughNative.pcall(null, n + 1) }
try { recurseThroughNative(0) } catch (e) { println(e) }

// declared types of a local, a result and a parameter, checked where the value arrives
function typedLocal(v) {
  local x: int|null = null
  x = v
  return x
}
function typedResult(v): string|null { return v }
function typedNumber(v: number) { return v }
foreach (v in [1, "s", null, 1.5]) {
  let got = []
  foreach (f in [typedLocal, typedResult, typedNumber]) {
    try {
      got.append(type(f(v)))
    } catch (e) {
      got.append(e)
    }
  }
  println(" / ".join(got))
}
