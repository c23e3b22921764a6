// Requests and downloads in flight when their machine closes: the first machine's at the reload, the second's at the
// end of the run. A request of the closed first machine that finishes later calls nothing but still posts its event,
// without its context; the downloads leave their target as it was.
let { httpRequest, httpDownload } = require("korvo.http")
let { subscribe } = require("eventbus")
let { getenv } = require("system")
let { defer } = require("korvo.workcycle")
let server = getenv("HTTP_BASE")
let target = $"{getenv("HTTP_DIR")}/big.bin"
let never = @(what) @(r) println($"{what} {r.status} {r.http_code}")

let download = @(id) httpDownload({url = $"{server}/throttle/67108864", filepath = target, id,
  doneEventId = "downloadDone", progressEventId = "progress", updatePeriodMs = 0})

// 64 pieces of 64 KiB, one every 50 ms: it finishes seconds after the reload.
let startFirst = function() {
  httpRequest({url = $"{server}/silent", data = {a = 1}, context = {held = array(100, "x")},
    callback = never("silent callback"), respEventId = "silentDone"})
  httpRequest({url = $"{server}/throttle/4194304", method = "GET", context = [1, 2], callback = never("slow callback"),
    respEventId = "slowDone"})
  download("first")
  println("first started")
}

let startSecond = function() {
  subscribe("silentDone", never("silent event"))
  subscribe("downloadDone", never("download event"))
  subscribe("slowDone", function(r) {
    println($"slow event {r.status} {r.http_code} {r.context} {r.body.len()} {r.headers["Content-Length"]}")
    defer(@() ::exit(0))
  })
  httpRequest({url = $"{server}/silent", method = "GET", callback = never("silent callback")})
  download("second")
  println("second started")
}

// Only the second machine hears onInitComplete, and before its first pass.
let machine = {second = false}
::onInitComplete <- @() machine.second = true
defer(@() machine.second ? startSecond() : startFirst())
