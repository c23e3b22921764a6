local n = 300000
local t = {}
for i = 0, n - 1 do t["key" .. i] = i end
local sum = 0
for i = 0, n - 1 do sum = sum + t["key" .. i] end
print(sum)
