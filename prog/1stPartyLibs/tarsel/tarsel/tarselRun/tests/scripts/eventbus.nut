// the module "eventbus" as the launcher binds it ("ui", pumped by the host): results, counts, filters, the
// argument checks and the deliveries made after the top level returns
let eb = require("eventbus")
println(eb.len(), typeof eb.eventbus_subscribe_onehit)

function show(tag) { return @(p) println(tag, p) }
let a = show("a")
println(eb.subscribe("ev", a), eb.subscribe("ev", a), eb.subscribe("other", a), eb.unsubscribe("none", a))
println(eb.subscribe_onehit("once", show("once")), eb.subscribe("ev", show("ui only"), ["ui"]))
println(eb.subscribe("ev", show("native only"), "native"), eb.subscribe("ev", show("any"), "*"))
println(eb.has_listeners("ev"), eb.has_foreign_listeners("ev"), eb.eventbus_has_listeners("nobody"))

// counts: every accepting handler of the own VM is one queued delivery
println(eb.send("ev", "first"), eb.send("once", 1), eb.send("once", 2), eb.send("nobody"), eb.send_foreign("ev", 0))
println(eb.send("other", "extra arguments are ignored", 3, 4))
let t = {n = 1}
eb.subscribe("table", @(p) println("table", p.n))
eb.send("table", t)
t.n = 2 // the handler gets this very table, changed before the pump

// a handler that sends again: delivered by a later pass
local hops = 0
eb.subscribe("hop", function(p) { println("hop", p); if (++hops < 3) eb.send("hop", p + 1) })
eb.send("hop", 1)
// a handler that fails: logged, the rest delivered
eb.subscribe("fail", function failing(_p) { throw "handler error" })
eb.send("fail")
eb.send("other", "after the failure")

foreach (code in [
  @() eb.subscribe("x", a, []),
  @() eb.subscribe("x", a, ["ui", 1]),
  @() eb.subscribe("x", a, 1.5),
  @() eb.subscribe("x"),
  @() eb.unsubscribe("x", a, 1),
  @() eb.send(),
  @() eb.send(1),
  @() eb.has_listeners("x", 1)
]) {
  try { code(); println("no error") } catch (e) { println(e) }
}
println(eb.unsubscribe("x", a), "(the failed subscribes added nothing)")
println("top level done")
