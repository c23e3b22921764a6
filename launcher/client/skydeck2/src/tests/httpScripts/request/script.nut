// A request that completes through the host's polls: its callback with the result, then its event, heard only from
// the source "native".
let { httpRequest, HTTP_SUCCESS } = require("korvo.http")
let { subscribe } = require("eventbus")
let { getenv } = require("system")
let server = getenv("HTTP_BASE")
subscribe("echoDone", function(r) {
  println($"event {r.status == HTTP_SUCCESS} {r.http_code} {r.body.as_string()} {r.context.n} {r.headers["X-Echo"]}")
  ::exit(0)
}, "native")
httpRequest({url = $"{server}/echo", method = "GET", respEventId = "echoDone", context = {n = 7},
  callback = @(r) println($"callback {r.status == HTTP_SUCCESS} {r.http_code} {r.body.as_string()} {r.context.n}")})
println("request started")
