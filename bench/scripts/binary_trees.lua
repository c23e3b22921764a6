local function bottomUp(depth)
  if depth == 0 then return {false, false} end
  depth = depth - 1
  return {bottomUp(depth), bottomUp(depth)}
end
local function check(t)
  if not t[1] then return 1 end
  return 1 + check(t[1]) + check(t[2])
end
local maxDepth = 15
local stretch = maxDepth + 1
print("stretch", stretch, check(bottomUp(stretch)))
local longLived = bottomUp(maxDepth)
for d = 4, maxDepth, 2 do
  local iters = 1 << (maxDepth - d + 4)
  local sum = 0
  for i = 1, iters do sum = sum + check(bottomUp(d)) end
  print(iters, d, sum)
end
print("long lived", maxDepth, check(longLived))
