// One download of BENCH_URL to BENCH_TARGET, polled in a loop; BENCH_PERIOD >= 0 posts progress events that often.
let http = require("korvo.http")
let fs = require("korvo.fs")
let eventbus = require("eventbus")
let { getenv } = require("system")
let target = getenv("BENCH_TARGET")
let period = getenv("BENCH_PERIOD").tointeger()

local progress = 0
eventbus.subscribe("progress", @(_) progress++)
eventbus.subscribe("done", @(r) println($"status {r.status}, {r.downloaded} bytes"))
http.httpDownload({url = getenv("BENCH_URL"), filepath = target, doneEventId = "done", id = "bench",
  progressEventId = period >= 0 ? "progress" : null, updatePeriodMs = period >= 0 ? period : null})
// The file appears under its name once the download is complete.
for (local i = 0; ; i++) {
  http.poll()
  if (i % 64 == 0 && fs.file_exists(target))
    break
}
