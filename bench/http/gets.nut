// Small GETs from a script: BENCH_COUNT requests of BENCH_URL, 16 in flight, polled in a loop.
let http = require("korvo.http")
let { getenv } = require("system")
let url = getenv("BENCH_URL")
let total = getenv("BENCH_COUNT").tointeger()
const IN_FLIGHT = 16

local started = 0
local done = 0
local failed = 0
local start = null
start = function() {
  started++
  http.httpRequest({url, method = "GET", function callback(r) {
    done++
    if (r.status != http.HTTP_SUCCESS || r.http_code != 200)
      failed++
    if (started < total)
      start()
  }})
}
for (local i = 0; i < IN_FLIGHT && started < total; i++)
  start()
while (done < total)
  http.poll()
println($"{done} done, {failed} failed")
