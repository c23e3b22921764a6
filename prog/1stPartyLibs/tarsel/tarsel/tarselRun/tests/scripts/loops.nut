// for, while, do-while and foreach with break and continue
local s = ""
for (local i = 0; i < 6; i++) {
  if (i == 1)
    continue
  if (i == 4)
    break
  s += i
}
println("for", s)
local n = 0
while (true) {
  n++
  if (n % 2 == 0)
    continue
  if (n > 7)
    break
  print(n, "")
}
println()
local k = 10
do {
  k -= 3
} while (k > 0)
println("do", k)
foreach (i, v in [5, 6, 7])
  print(i, v, "")
println()
local sum = 0
foreach (v in [1, 2, 3, 4]) {
  if (v == 2)
    continue
  sum += v
}
println("sum", sum)
for (local i = 0; i < 0; i++)
  println("never")
local fns = [null, null, null]
for (local i = 0; i < 3; i++) {
  local j = i
  fns[i] = function() { return j }
}
println(fns[0](), fns[1](), fns[2]())
// compound assignment to table slots: wrapping integers, floats, mixed numbers, other operators, refusals
local slots = {i = 9223372036854775807, f = 1.5, m = 2, s = "a", q = 7}
slots.i += 1
slots.f *= 2
slots.m -= 0.25
slots.q /= 2
slots.q %= 2
local slotKey = "f"
slots[slotKey] += 1
local product = slots.m *= 3
println(slots.i, slots.f, slots.m, slots.s, slots.q, product, typeof slots.m, typeof slots.f)
local frozenSlots = freeze({a = 1})
try { frozenSlots.a += 1 } catch (e) { println(e) }
try { slots.nokey += 1 } catch (e) { println(e) }
try { slots.s -= 1 } catch (e) { println(e) }
