// korvo.workcycle in the runner: deferred calls run in the pass after the top level; timers wait for their time.
let wc = require("korvo.workcycle")
wc.defer(@() println("deferred"))
wc.deferOnce(@() println("once"))
println(wc.setTimeout(3600, @() println("never"), "hour"), " ", wc.setInterval(3600, @() println("never")) != null)
for (local i = 0; i < 1000; i++) {
  wc.setTimeout(3600, @() null, $"t{i}")
  wc.defer(@() null)
}
try wc.defer(@(x) x) catch (e) println(e)
println("top level done")
