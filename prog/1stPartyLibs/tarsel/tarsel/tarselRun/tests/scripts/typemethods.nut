// default methods of functions, threads, classes, instances, weak references, arrays, tables and strings
function worker(a) {
  local got = suspend("first " + a)
  println("worker got", got)
  got = suspend("second")
  println("worker got", got)
  return "done"
}
local t = newthread(worker)
println(t.getstatus())
println(t.call(1))
println(t.getstatus())
println(t.wakeup("x"))
println(t.wakeup("y"))
println(t.getstatus())
try { t.wakeup() } catch (e) { println(e) }

function catcher() {
  try { suspend("waiting") } catch (e) { println("caught", e); return "recovered" }
  return "no error"
}
local c = newthread(catcher)
println(c.call())
println(c.wakeupthrow("bang"))
local u = newthread(function() { suspend(1); return 2 })
u.call()
println(u.wakeupthrow("lost", false), u.getstatus())
local p = newthread(function() { suspend(1) })
p.call()
try { p.wakeupthrow("raised") } catch (e) { println("propagated", e) }

function probe(x) { local y = x * 2; suspend(y) }
local s = newthread(probe)
println(s.call(21))
local level = s.getstackinfos(0)
println(level.func, level.locals.y, s.getstackinfos(9))

local pi = print.getfuncinfos()
println(pi.native, pi.name, pi.parameters.len(), pi.parameters[0], pi.defparams.len(), pi.varargs)
local ai = array.getfuncinfos()
println(", ".join(ai.parameters), ai.defparams.len(), ai.required_params, ai.varargs)
function sf(a, b = 5) { return a + b }
local si = sf.getfuncinfos()
println(si.native, si.name, ", ".join(si.parameters), si.defparams[0], si.required_params, si.varargs)

function who(x) { return this.tag + x }
local env = { tag = "env:" }
println(who.call(env, 1), who.pcall(env, 2), who.acall([env, 3]), who.pacall([env, 4]))
println(who.bindenv(env)(5))
function thrower() { throw "oops" }
try { thrower.pcall(null) } catch (e) { println("pcall failed:", e) }
local captured = 10
function usesOuter() { return captured }
local fv = usesOuter.getfreevar(0)
println(fv.name, fv.value)
try { usesOuter.getfreevar(5) } catch (e) { println(e) }

class Base {
  x = 1
  function _call(env, a) { return a * 10 }
}
class Derived (Base) {
  y = 2
}
local inst = Derived()
println(inst.getclass() == Derived, Derived.getbase() == Base, Base.getbase())
println(inst(4), inst.getfuncinfos().name, Base.getfuncinfos().parameters.len())
println(Base.getmetamethod("_call") != null, Base.getmetamethod("_add"))
try { Base.getmetamethod("_nope") } catch (e) { println(e) }
println(Derived.rawin("x"), inst.hasindex("y"), inst.rawget("x"), Derived.instance().y)
inst.swap("x", "y")
println(inst.x, inst.y)
class Open {}
Open.newmember("k", 7)
println(Open().k, Open.lock() == Open)

local target = {}
local w = target.weakref()
println(w.ref() == target, (5).weakref())

function gen() { yield 1 }
local g = gen()
println(g.getstatus())
foreach (_ in g) {}
println(g.getstatus())

let show = @(a) "[" + ", ".join(a) + "]"
println(show([5, 3, 9, 1].sort()), show([1, 2, 3, 4].map(@(v) v * v)), show([1, 2, 3, 4].filter(@(v) v % 2)))
println([1, 2, 3].reduce(@(a, v) a + v), show([1, 2, 3].sort(@(a, b) b <=> a).slice(-2)), {a = 1}.__merge({b = 2}).len())
println([[1, "a"], [2, "b"]].totable()[2], show("a,b,,c".split(",")), "HeLLo".tolower(), "{0}-{1}".subst("x", 5))
println("aaa".replace("aa", "b"), "x".concat(1, 2, 3), "12abc".tointeger(), "ff".tointeger(16), (321).tochar())
println("  a  b ".split().len(), "abc".slice(1), "a.b.c".indexof(".", 2))
