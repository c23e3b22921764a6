-- the same map, filter and reduce as loops calling a function per element, five rounds
local n = 1000000
local a = {}
for i = 1, n do a[i] = i - 1 end
local double = function(v) return v * 2 end
local keep = function(v) return v % 3 == 0 end
local add = function(acc, v) return acc + v end
local total = 0
for r = 1, 5 do
  local m = {}
  for i = 1, #a do m[i] = double(a[i]) end
  local f = {}
  for i = 1, #m do
    local v = m[i]
    if keep(v) then f[#f + 1] = v end
  end
  local acc = 0
  for i = 1, #f do acc = add(acc, f[i]) end
  total = total + acc
end
print(total)
