// generators: yield, resume, return value and foreach over a generator
function range(n) {
  for (local i = 0; i < n; i++)
    yield i * i
  return null
}
foreach (v in range(4))
  print(v, "")
println()
local g = (function() { yield "a"; yield "b"; return "end" })()
println(resume g, resume g, resume g)
