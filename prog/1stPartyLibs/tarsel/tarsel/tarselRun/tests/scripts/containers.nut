// the default methods of arrays and tables: results, callbacks, frozen receivers, weak references and their errors
let show = @(a) "[" + ", ".join(a.map(@(v) type(v) == "string" ? $"'{v}'" : v)) + "]"
let sorted = @(t) " ".join(t.keys().sort().map(@(k) $"{k}={t[k]}"))
let box = {name = "box"}

// arrays
let a = [3, 1, 2]
println(show(a.sort()), show([3, 1, 2].sort(@(x, y) y <=> x)), show([3, 1, 2].sort(@(_x, _y) 0.5).map(@(_) "x")),
  show([5, 4].sort(@(x, y) x <=> y, "extra")), show([].sort()), show(["b", "a", "c"].sort()))
println(show([1, 2].insert(2, 3)), show([1, 2, 3].slice(-2)), show([1, 2, 3].slice(5)), show([1, 2, 3].slice(2, 1)),
  show([1, 2, 3].slice(0, -1)), show([1, 2, 3].reverse()), show([1, 2].resize(4, "f")), show([1, 2, 3].resize(1)))
let grow = [1]
println(grow.append(2, 3) == grow, show(grow.extend([4], [5, 6])), grow.pop(), grow.top(), grow.len(), grow.remove(0),
  show(grow), show(grow.extend(grow)))
println(show([1, 2, 3, 4].map(@(v) v * v)), show([1, 2, 3, 4].filter(@(v) v % 2)), [1, 2, 3].reduce(@(acc, v) acc + v),
  [1, 2, 3].reduce(@(acc, v) acc + v, 10), [].reduce(@(acc, v) acc + v), [5].reduce(@(_acc, _v) "never"),
  show([1, 2, 3].apply(@(v) v * 10)), show([1, 2, 3].map(@(v, i) v + i)), show([1, 2, 3].map(@(v, i, arr) arr.len())))
println([1, 2, 3].indexof(2), [1, 2, 3].indexof(9), [1, 2.0].indexof(2), [1, 2].contains(1.0), [1, 2].hasvalue("1"),
  [1, 2].hasindex(1), [1, 2].hasindex(2), [1, 2, 3].findindex(@(v) v > 1), [1, 2, 3].findvalue(@(v) v > 1),
  [1, 2, 3].findvalue(@(v) v > 5, "none"), [1, 2, 3].findvalue(@(v) v > 5))
let visits = []
let pairOf = [7, 8]
pairOf.each(@(v, i) visits.append($"{i}:{v}"))
println(" ".join(visits), sorted([["a", 1], ["b", 2]].totable()), sorted(["x", "y"].totable()), [].totable().len(),
  show([1, 2, 3].swap(-1, 0)), show([1, 2].replace([3, 4, 5])), show(array(3)), show(array(2, box).map(@(v) v.name)))
// replacing a container with itself keeps it as it is
let same = [1, 2]
println(show(same.replace(same)), show([4, 5].clear()), [1].is_frozen(), freeze([1]).is_frozen(), [].len())
foreach (f in [@() [].pop(), @() [].top(), @() [1, 2].insert(3, 0), @() [1].remove(-1), @() [1].remove(1),
    @() [1].resize(-1), @() array(-1), @() [1].extend(1), @() [1, 2].swap(0, 2), @() [1, 2].swap("a", 0),
    @() [[1, 2, 3]].totable(), @() [1, [2, 3]].totable(), @() [{}].totable(), @() freeze([1]).append(2),
    @() freeze([2, 1]).sort(), @() [1, 2].sort(@(x, y) "no"), @() [1, 2].sort(@(x, y) x.undefined),
    @() [1, 2].sort(function(x, y) { throw box }), @() [1, 2, 3].findvalue(@(v) v, 1, 2), @() [1, {}].sort()]) {
  try {
    println("no error:", f())
  } catch (e) {
    println(e == box ? "the table thrown" : e)
  }
}
let growing = [2, 1]
try { growing.sort(function(x, y) { growing.append(0); return x <=> y }) } catch (e) { println(e) }
println(show(freeze([3, 1]).map(@(v) v + 1)), show(freeze([3, 1]).slice(1)), freeze([1]).len())

// a weak reference stored in an array is read as its target, and moved as it is
let target = {name = "target"}
let holder = [target.weakref(), 1]
println(type(holder[0]), holder[0] == target, type(holder.map(@(v) v)[0]), holder.indexof(target),
  type([].extend(holder)[0]), (clone holder)[0] == target)

// tables
let t = {a = 1, b = 2, c = 3}
println(t.len(), t.rawget("a"), t.rawin("b"), t.rawin("z"), t.rawdelete("c"), t.rawdelete("c"), t.len(),
  t.rawset("d", 4) == t, sorted(t))
println(sorted(t.map(@(v) v * 10)), sorted(t.filter(@(v) v > 1)), t.reduce(@(acc, v) acc + v),
  t.reduce(@(acc, v) acc + v, 100), {}.reduce(@(acc, v) acc + v), sorted(t.map(@(v, k) k)),
  t.findindex(@(v) v == 4), t.findvalue(@(v) v > 3), t.findvalue(@(v) v > 9, "none"), t.hasvalue(2), t.hasvalue(9),
  t.hasindex("a"), t.hasindex("z"))
println(" ".join(t.keys().sort()), show(t.values().sort()), t.topairs().len(), show(t.topairs().map(@(p) p.len())))
let merged = {a = 1}.__merge({b = 2}, {c = 3, a = 10})
let origin = {a = 1}
let updated = origin.__update({b = 2})
println(sorted(merged), sorted(origin), updated == origin, sorted({}.__merge(box)))
let empty = {}
try { empty.__update({}, 5) } catch (e) { println(e, empty.len()) }
let sw = {a = 1, b = [2]}
println(sorted(sw.swap("a", "b").map(@(v) type(v))))
try { sw.swap("a", "missing") } catch (e) { println(e, sorted(sw.map(@(v) type(v)))) }
let rw = {x = 1}
println(sorted(rw.replace_with({y = 2, z = 3})), sorted(rw.replace_with(rw)), sorted(rw.clear()), rw.len())
let tvisits = []
let single = {k = "v"}
single.each(@(v, k) tvisits.append($"{k}={v}"))
println(" ".join(tvisits), t.weakref().ref() == t, (clone t) != t, sorted(clone t), {}.getfuncinfos())
foreach (f in [@() {}.rawget("x"), @() freeze({}).rawset("x", 1), @() freeze({a = 1}).rawdelete("a"),
    @() freeze({}).clear(), @() {a = 1}.findvalue(@(v) v, 1, 2), @() (5).__merge({}), @() {}.__merge(5)]) {
  try {
    println("no error:", f())
  } catch (e) {
    println(e)
  }
}
// a map callback that throws null leaves its slot out; reduce on a frozen table still works
println(sorted({a = 1, b = 2}.map(function(v) { if (v == 1) throw null; return v })), freeze({a = 1, b = 2}).reduce(@(x, y) x + y),
  sorted(freeze({q = 1}).map(@(v) v)))
