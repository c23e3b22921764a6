local n = 300000
local t = {}
for (local i = 0; i < n; i++)
  t["key" + i] <- i
local sum = 0
for (local i = 0; i < n; i++)
  sum += t["key" + i]
println(sum)
