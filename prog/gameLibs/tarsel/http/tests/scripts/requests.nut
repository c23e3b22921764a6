// korvo.http through tarselRun: callbacks while the script polls, then the events after its top level.
let http = require("korvo.http")
let eventbus = require("eventbus")
let { get_time_msec } = require("korvo.time")
let { getenv } = require("system")
let baseUrl = getenv("KORVO_HTTP_TEST_URL")
let folder = getenv("KORVO_HTTP_TEST_DIR")

eventbus.subscribe("result", @(r) println($"event {r.status} {r.http_code} {r.context}"))
eventbus.subscribe("saved", @(r) println($"saved {r.status} {r.http_code} {r.id} {r.downloaded}"))

local pending = 0
function request(t) {
  pending++
  let cb = t?.callback
  t.callback <- function(r) { pending--; cb?(r) }
  return http.httpRequest(t)
}

// The second request starts from the first one's callback, so the two report in a fixed order.
request({url = $"{baseUrl}/echo", method = "GET", context = "first", respEventId = "result",
  function callback(r) {
    println($"callback {r.status} {r.http_code} {r.body.as_string()} {"headers" in r}")
    request({url = $"{baseUrl}/empty", needResponseHeaders = false,
      function callback(r) {
        println($"empty {r.status} {"body" in r} {"headers" in r}")
        // Started once the first request's event is queued, so "saved" always comes after it.
        let download = http.httpDownload({url = $"{baseUrl}/bytes/100000", filepath = $"{folder}/bytes.bin",
          doneEventId = "saved", id = "bytes"})
        println($"download id is an integer: {type(download) == "integer"}")
      }})
  }})
let silent = request({url = $"{baseUrl}/silent", callback = @(r) println($"aborted {r.status}")})
http.httpAbort(silent)
foreach (t in [{}, {url = $"{baseUrl}/echo", method = "put"}, {url = $"{baseUrl}/echo", data = 1}]) {
  try { http.httpRequest(t) } catch (e) { println(e) }
}

let start = get_time_msec()
while (pending > 0 && get_time_msec() - start < 20000) http.poll()
// The download may still run: poll until its file is in place.
let fs = require("korvo.fs")
while (!fs.file_exists($"{folder}/bytes.bin") && get_time_msec() - start < 20000) http.poll()
println($"pending {pending}, file {fs.file_exists($"{folder}/bytes.bin")}")
println($"constants {http.HTTP_SUCCESS} {http.HTTP_FAILED} {http.HTTP_ABORTED} {http.HTTP_SHUTDOWN}")
