// array callbacks of every kind of callee: the plain script function, and those taking the general call
let a = [5, 3, 8, 1, 9, 2]
let show = @(x) println(", ".join(x.map(@(v) v.tostring())))
show(a.map(@(v) v * 10))
show(a.filter(@(v) v % 2 == 1))
println(a.reduce(@(acc, v) acc + v), a.reduce(@(acc, v) acc + v, 100))
show(a.map(@(v, i, arr) v + i + arr.len()))
// a default parameter, varargs, declared types and a bound environment
show(a.map(function(v, k = 1) { return v + k }))
show(a.map(function(...) { return vargv.len() }))
show(a.map(function(v: int) { return -v }))
let env = { add = 1000 }
show(a.map((function(v) { return v + this.add }).bindenv(env)))
show((clone a).sort(@(p, q) q <=> p))
show((clone a).sort(function(p, q, ...) { return p <=> q }))
let down = { sign = -1 }
show((clone a).sort((function(p, q) { return this.sign * (p <=> q) }).bindenv(down)))
// a comparator that is a generator function, and a native one
local function gen(p, q) { yield p }
try { println((clone a).sort(gen)) } catch (e) { println("sort with a generator:", e) }
show(a.map(type))
// callbacks that call back in turn, and reentrant sorts
show(a.map(@(v) [v, v + 1].reduce(@(x, y) x * y)))
let nested = [[3, 1, 2], [9, 7], [4]]
nested.sort(@(p, q) p.sort(@(x, y) x <=> y).len() <=> q.sort(@(x, y) x <=> y).len())
println(nested.map(@(x) ", ".join(x.map(@(v) v.tostring()))).reduce(@(s, t) s + " | " + t))
// reference-counted arguments and results, a callback result that outlives the walk
local kept = null
let objs = [{ n = 2 }, { n = 1 }, { n = 3 }].sort(@(p, q) p.n <=> q.n)
objs.each(function(o) { kept = o })
println(objs.map(@(o) o.n).reduce(@(s, t) s * 10 + t), kept.n)
// errors: thrown by the callback, a wrong result type, a missing argument
try { a.map(function(v) { throw "boom " + v }) } catch (e) { println(e) }
try { (clone a).sort(@(p, q) "x") } catch (e) { println(e) }
try { a.map(function(v, w, x, y, z) { return v }) } catch (e) { println(e) }
let counted = []
a.each(@(v) counted.append(v))
println(counted.len(), a.findindex(@(v) v > 7), a.findvalue(@(v) v < 3))
// comparators and walkers called at every depth of a recursion, so that some call finds the stack full
local function deep(n) {
  let s = [3, 1, 2].sort(@(p, q) p <=> q).map(@(v) v * n).reduce(@(x, y) x + y)
  return n == 0 ? s : s + deep(n - 1)
}
println(deep(3000))
