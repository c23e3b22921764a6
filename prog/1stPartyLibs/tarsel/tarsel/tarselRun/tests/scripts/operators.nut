// operators: 64-bit integer and 32-bit float arithmetic, null as an operand, comparisons and equality, truth, bitwise
// operations, string concatenation, increments, the null-propagating operators, destructuring and templates
let n = {i = 7, max = 9223372036854775807, min = -9223372036854775807 - 1, f = 5.5, z = null}

println(7 / 2, -7 / 2, -7 % 2, 7 % -2, n.i % -1, n.min % -1, n.max + 1, n.min - 1, n.i / -2, n.i * n.max)
println(7.0 / 2, 1.0 + 2, 0.1, 1e20, 5.5 % 2, -5.5 % 2, n.f * n.z, n.i / 2.0, 16777217 == 16777216.0,
  16777217 == 16777216, 0.1 + 0.2, 1.0 / 3)
println(n.z + 1, 1 + n.z, n.z + "x", "x" + n.z, n.z == 0, n.z == null, n.z < 0, 0 > n.z, n.f + n.z)
println(("abc" <=> "abd") < 0, ("b" <=> "a") > 0, 2 <=> 1.5, 0.0 <=> -0.0, 0.0 == -0.0, [1] == [1], n == n, 1 == true,
  1 == 1.0, "1" == 1)
let inf = 1e30 * 1e30
let nan = inf - inf
println(nan == nan, nan == 1.0, nan <=> nan, nan < 1.0, inf > 1e38, inf, -inf, nan ? "T" : "F")
println(1 << 64, 1 << 63, -8 >> 1, -8 >>> 1, 5 & 3, 5 | 3, 5 ^ 3, ~5, n.z | 1, 0xFF, n.i << n.i)
println(" ".join([0, 0.0, -0.0, null, false, "", [], {}, 1, "0"].map(@(v) v ? "T" : "F")))
println(0 || "x", null && 1, "a" && "b", 0 ?? "d", null ?? "d", null ?? null ?? "last", false || null)
println("a" + 1, 1 + "a", 1.5 + "a", "a" + 1.0, true + "a", "a" + null, "x" + [1].len(), "a" + "b" + 1 + 2,
  1 + 2 + "c")

// increments and compound assignment of locals, free variables and members
local li = 1, lf = 1.5, ls = "s", ln = null
li++
lf++
++li
let post = li++
ls++
ln++
println(li, lf, post, typeof lf, ls, ln)
local captured = 10
let bump = function() { captured += 5; return captured++ }
println(bump(), bump(), captured)
let t = {a = 1, arr = [1, 2]}
t.a += 2
t.a *= 3
t.a -= 1
t.a /= 2
t.a %= 3
t.arr[0] += 10
t.arr[1]++
let key = "a"
t[key] += 100
println(t.a, t.arr[0], t.arr[1], t.a++, ++t.a, t.a--, t.a)

// null-propagating operators: a null receiver or a missing member gives null for the rest of the chain
let deep = {a = {b = {c = "found"}}, list = [10, 20], fn = @(x) x * 2, none = null}
println(deep?.a?.b?.c, deep?.x?.b?.c, deep.none?.b, deep.none?.b.c.d, deep?.list?[1], deep.none?[0], deep.fn?(4),
  deep.none?(4), deep?.missing, deep?.list[5], deep.list?[5])
println(deep.none?.len(), "abc"?.len(), deep.a?.b.c, deep?.none ?? "fallback")
try { println(deep.list[5]) } catch (e) { println(e) }
try { println(deep.none.b) } catch (e) { println(e) }
println("a" in deep, "zz" in deep, 1 in deep.list, 5 in deep.list, "len" in deep, "none" in deep)

// destructuring: a default is used only when the key is absent; without one an absent key is an error
let {a, list, missing = "default", none = "unused"} = deep
let [first, second, third = 30] = deep.list
println(type(a), a == deep.a, list == deep.list, missing, none, first, second, third)
class Pt {
  x = 1
  y = 2
}
let {x, y} = Pt()
let {q = "from null"} = null
println(x, y, q)
try { let {nokey} = deep; println(nokey) } catch (e) { println(e) }
try { let [p1, p2, p3] = [1, 2]; println(p1, p2, p3) } catch (e) { println(e) }
try { let {r} = null; println(r) } catch (e) { println(e) }

// string templates and shallow copies
println($"sum={1 + 2} name={deep?.a?.b?.c} none={deep.none} list={deep.list.len()}", $"plain")
let orig = {k = [1]}
let copy = clone orig
copy.k.append(2)
copy.x <- 1
let arrCopy = clone deep.list
arrCopy.append(30)
println(orig.k.len(), "x" in orig, copy.k == orig.k, deep.list.len(), arrCopy.len())
