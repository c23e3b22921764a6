// the base functions and the module bindings of a hosted main script
println(__name__, __filename__, __static_analysis__)
let c1 = require("modules/counter.nut")
let c2 = require("./modules/counter.nut")
println(c1 == c2, c1.count, c1.inner)
println(require_optional("modules/none.nut"))

let f = compilestring("return 40 + 2", "snippet")
println(type(f), f())
let b = {}
let g = compilestring("return type(print)", "withbindings", b)
println(type(b.print), g())
try { compilestring("return )") } catch (e) { println("compile failed") }

local function who() { return callee() }
println(who() == who)

let t = {x = 1}
let ft = freeze(t)
println(getobjflags(ft), getobjflags(t), ft == t)
try { ft.x = 2 } catch (e) { println("frozen") }
t.x = 3
println(ft.x)

let d = deduplicate_object([[1, "a"], [1, "a"]])
println(d[0] == d[1], getobjflags(d), getobjflags(d[1]))

println(type(1.0), type(print), type(null), type(array(2)[1]))
try { assert(false, @() 42) } catch (e) { println(e) }
try { assert(0) } catch (e) { println(e) }
assert(true, function() { throw "never called" })
print("a", 1)
println()
println(getroottable() != null, getconsttable().SQOBJ_FLAG_IMMUTABLE)
try { require("../../etc/hostname") } catch (e) { println(e) }
