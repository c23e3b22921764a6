-- table.sort of 10^6 pseudo-random integers with a comparator
local n = 1000000
local a = {}
local x = 42
for i = 1, n do
  x = (x * 1103515245 + 12345) % 2147483648
  a[i] = x
end
table.sort(a, function(p, q) return p < q end)
local ok = true
for i = 2, n do
  if a[i - 1] > a[i] then
    ok = false
    break
  end
end
print(ok, a[1], a[n // 2 + 1], a[n])
