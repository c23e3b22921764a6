// The JSON posts one after another, each from the answer of the one before: an empty table (an empty body), a
// table, an array of tables and a string. The server records what arrives.
let { getenv } = require("system")
let url = $"{getenv("HTTP_BASE")}/echo"
let bodies = [{}, {b = 1, a = "x/y"}, [{a = 1}, {b = 2}], "raw text"]
local next = 0
local post = null
post = function() {
  if (next == bodies.len())
    return ::exit()
  let body = bodies[next++]
  println($"post {type(body)} {::httpPostJson(url, body, function(answer) { println($"answer {answer}"); post() })}")
}
post()
