// map, filter and reduce with callbacks over 10^6 integers, five rounds
let n = 1000000
let a = array(n)
for (local i = 0; i < n; i++)
  a[i] = i
local total = 0
for (local r = 0; r < 5; r++) {
  let m = a.map(@(v) v * 2)
  let f = m.filter(@(v) v % 3 == 0)
  total += f.reduce(@(acc, v) acc + v, 0)
}
println(total)
