local t = {a = 1, b = "two"}
local function sum(n, step = 2) {
  local s = 0.5
  for (local i = 0; i < n; i += step)
    s += i
  return s
}
t.a = sum(10) + t.b
return [t.a, null, true]
