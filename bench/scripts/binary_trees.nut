local function bottomUp(depth) {
  if (depth == 0)
    return [null, null]
  depth--
  return [bottomUp(depth), bottomUp(depth)]
}
local function check(t) {
  if (t[0] == null)
    return 1
  return 1 + check(t[0]) + check(t[1])
}
local maxDepth = 15
local stretch = maxDepth + 1
println("stretch", stretch, check(bottomUp(stretch)))
local longLived = bottomUp(maxDepth)
for (local d = 4; d <= maxDepth; d += 2) {
  local iters = 1 << (maxDepth - d + 4)
  local sum = 0
  for (local i = 0; i < iters; i++)
    sum += check(bottomUp(d))
  println(iters, d, sum)
}
println("long lived", maxDepth, check(longLived))
