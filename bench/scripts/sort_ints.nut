// array.sort of 10^6 pseudo-random integers in their natural order
let n = 1000000
let a = array(n)
local x = 42
for (local i = 0; i < n; i++) {
  x = (x * 1103515245 + 12345) % 2147483648
  a[i] = x
}
a.sort()
local ok = true
for (local i = 1; i < n; i++)
  if (a[i - 1] > a[i]) {
    ok = false
    break
  }
println(ok, a[0], a[n / 2], a[n - 1])
