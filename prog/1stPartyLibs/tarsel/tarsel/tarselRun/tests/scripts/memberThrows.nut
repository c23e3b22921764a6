// a _get or _set that throws: null means the member is missing, any other value is the error the script catches
function show(e) {
  return type(e) == "table" ? $"table {e.why}" : type(e) == "string" ? e : type(e)
}

class Thrower {
  what = null
  constructor(w) { this.what = w }
  function _get(k) { throw this.what }
  function _set(k, v) { throw this.what }
}

foreach (w in ["a string", { why = "a table" }, null]) {
  let obj = Thrower(w)
  let key = "missing"
  try { println("get", obj.missing) } catch (e) { println("get:", show(e)) }
  try { println("get[]", obj[key]) } catch (e) { println("get[]:", show(e)) }
  try { obj.missing = 1; println("set done") } catch (e) { println("set:", show(e)) }
  try { obj[key] = 1; println("set[] done") } catch (e) { println("set[]:", show(e)) }
}
