// the debug library: locals, stack, function information, delegates, watchdog settings, docs and build facts
let debug = require("debug")
let math = require("math")
let { get_function_info_table, get_function_decl_string } = debug

function keys(t) {
  let k = []
  foreach (key, _ in t)
    k.append(key)
  k.sort()
  return ", ".join(k)
}
function show(info) {
  if (info == null)
    return "null"
  return $"{info.functionName} ret={info.returnTypeMask} obj={info.objectTypeMask} ell={info.ellipsisArgTypeMask} req={info.requiredArgs} native={info.native} pure={info.pure} nodiscard={info.nodiscard} doc={info.doc} names=[{", ".join(info.argNames)}] masks=[{", ".join(info.argTypeMask.map(@(m) m.tostring()))}]"
}

function withLocals(a, b) {
  let c = a + b
  return [keys(debug.getlocals()), keys(debug.getlocals(1, true))]
}
let l = withLocals(1, 2)
println(l[0], "|", l[1])
println(debug.get_stack_top(), debug.get_stack_top(1, 2))
// the hidden locals of a foreach are listed with the internal names
function foreachLocals() {
  foreach (v in [1]) {
    let names = keys(debug.getlocals(1, true))
    return names
  }
}
println(foreachLocals())

function vararg(a, b, ...) { print(""); return a }
function typed(x: int, y: string = "s"): bool { print(""); return true }
let pureLambda = @[pure] (v) v
println(show(get_function_info_table(vararg)))
println(show(get_function_info_table(typed)))
println(show(get_function_info_table(debug.seterrorhandler)))
println(show(get_function_info_table(debug.getlocals)))
println(show(get_function_info_table(math.clamp)))
println(show(get_function_info_table(math.deep_hash)))
println(get_function_info_table(pureLambda).pure)
// requiredArgs counts this and vargv, minus the parameters with defaults, minus 1
println(", ".join([@() null, @(a) null, @(a, b = 1) null, @(a, ...) null, @(...) null]
  .map(@(f) get_function_info_table(f).requiredArgs.tostring())))
try { get_function_info_table(1) } catch (e) { println(e) }
println(get_function_decl_string(math.clamp))
println(get_function_decl_string(typed))
println(get_function_decl_string(debug.getlocals))

println(debug.get_type_delegates("function") == debug.get_type_delegates("closure"), typeof debug.get_type_delegates("array"))
try { debug.get_type_delegates("nothing") } catch (e) { println(e) }
println(debug.type_mask_to_string(6), debug.type_mask_to_string(0x20 | 0x40))

let prev = debug.set_script_watchdog_timeout_msec(-5)
println(debug.set_script_watchdog_timeout_msec(100), debug.set_script_watchdog_timeout_msec(0))
debug.script_watchdog_kick()

let info = debug.getbuildinfo()
println(info.version, info.charsize, info.intsize, info.floatsize, info.gc)
println(debug.doc(math.sqrt), "|", debug.doc(require("modules")), "|", debug.doc({}))

function where() { return debug.getstackinfos(1) }
let si = where()
println(si.func, si.line, debug.getstackinfos(100))
println(typeof debug.format_call_stack_string(), typeof debug.collectgarbage())
debug.seterrorhandler(1)
debug.setdebughook(null)
println("done")
