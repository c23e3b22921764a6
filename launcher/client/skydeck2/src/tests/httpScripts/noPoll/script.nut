// The launcher never polls the client: a request started without anybody polling is never sent, and neither its
// callback nor its event comes in 50 passes.
let { httpRequest } = require("korvo.http")
let { subscribe } = require("eventbus")
let { getenv } = require("system")
let { defer } = require("korvo.workcycle")
let server = getenv("HTTP_BASE")
subscribe("echoDone", @(_) println("event"))
httpRequest({url = $"{server}/echo", method = "GET", respEventId = "echoDone", callback = @(_) println("callback")})
println("request started")
local passes = 0
let tick = function() {
  if (++passes < 50) {
    defer(callee())
    return
  }
  println($"{passes} passes: no callback, no event")
  ::exit(0)
}
defer(tick)
