// throw, catch, rethrow, errors from the VM, and break/return through traps
function f(x) {
  try {
    if (x)
      throw "thrown " + x
    return "no throw"
  } catch (e) {
    return "caught " + e
  }
}
println(f(0), "|", f(1))
try {
  try { throw "inner" } catch (e) { throw e + " again" }
} catch (e) { println(e) }
for (local i = 0; i < 3; i++) {
  try {
    if (i == 1)
      break
    println("in", i)
  } catch (e) {}
}
try { local z = 1 / 0 } catch (e) { println("div:", e) }
local t = {}
try { local q = t.missing } catch (e) { println("missing caught") }
