// The script surface of module "frp": classes, members, refusals and option functions.
let frp = require("frp")
let { Watched, Computed, FRP_INITIAL, FRP_DONT_CHECK_NESTED } = frp

function try_(name, f) {
  try {
    let r = f()
    println($"{name}: ok {r}")
  } catch (e) {
    println($"{name}: {e}")
  }
}

let w = Watched(1)
let c = Computed(@() w.get() + 1)
let baseClass = Watched.getbase()

println($"typeof {typeof w} {typeof c} {typeof c.getSources().w}")
println($"markers differ {FRP_INITIAL != FRP_DONT_CHECK_NESTED} {typeof FRP_INITIAL}")
println($"same table {require("frp") == frp}")
println($"trace {w.trace()} {c.trace()}")

// Construction
try_("Watched()", @() Watched().get())
try_("Watched(marker)", @() Watched(FRP_DONT_CHECK_NESTED).get())
try_("Watched(1, 2)", @() Watched(1, 2))
try_("Watched(1, 2, 3)", @() Watched(1, 2, 3))
try_("Watched(FRP_INITIAL)", @() Watched(FRP_INITIAL))
try_("Watched(marker, 5)", @() Watched(FRP_DONT_CHECK_NESTED, 5).get())
try_("base()", @() baseClass())
try_("clone Watched", @() clone w)
try_("clone Computed", @() clone c)
try_("Computed()", @() Computed())
try_("Computed(1)", @() Computed(1))
try_("Computed(native)", @() Computed(print))
try_("Computed(2 params)", @() Computed(@(a, b) w.get()))
try_("Computed(no source)", @() Computed(@() 1))
try_("Computed(bad pos 3)", @() Computed(@() w.get(), 3))
try_("Computed(marker)", @() Computed(@() w.get(), FRP_DONT_CHECK_NESTED).get())

// Refusals of Computed
try_("c.set()", @() c.set())
try_("c.set(1)", @() c.set(1))
try_("c.set(1, 2, 3)", @() c.set(1, 2, 3))
try_("c.update(1)", @() c.update(1))
try_("c.mutate(f)", @() c.mutate(@(v) v))
try_("c.modify(f)", @() c.modify(@(v) v))
try_("c(1)", @() c(1))
try_("c.trigger()", @() c.trigger())
try_("c.trigger(1)", @() c.trigger(1))
try_("c._noComputeErrorFor(w)", @() c._noComputeErrorFor(w))
try_("c._noComputeErrorFor(c2)", @() c._noComputeErrorFor(Computed(@() w.get())) == c)
try_("c.used", @() c.used)

// Properties
try_("w.value = 1", function() { w.value = 1 })
try_("w.timeChangeReq = 1", function() { w.timeChangeReq = 1 })
try_("w.timeChanged = 1", function() { w.timeChanged = 1 })
try_("c.used = 1", function() { c.used = true })
try_("deferred = 0", function() { w.deferred = 0; return w.deferred })
try_("deferred = x", function() { w.deferred = "x"; return w.deferred })
try_("time types", @() $"{typeof w.timeChangeReq} {typeof w.timeChanged}")

// Setting
try_("w.set()", @() w.set())
try_("w.set(fn)", @() w.set(@() 1))
try_("w.set(native)", function() { w.set(print); return w.get() == print })
try_("w.modify(+1)", function() { w.set(1); w.modify(@(v) v + 1); return w.get() })
try_("w.modify(0 params)", @() w.modify(@() 1))
try_("w.modify(2 params)", @() w.modify(@(a, b) 1))
try_("w.modify(fails)", @() w.modify(@(v) v.nope))
try_("w.mutate(int)", @() w.mutate(@(v) v))
try_("w.mutate(0 params)", @() w.mutate(@() 1))
frp.set_default_deferred(true, false)
let ti = Watched({})
ti.subscribe(@(v) println($"ti changed {v.len()}"))
try_("ti.mutate(add)", function() { ti.mutate(@(v) v.x <- 1); return ti.get().x })
try_("ti.set(same)", function() { let before = ti.timeChanged; ti.set(ti.get()); return ti.timeChanged == before })

// Subscriptions
let f = @(v) null
try_("subscribe twice", @() w.subscribe(f).subscribe(f) == w)
try_("listeners", @() w.dbgGetListeners().subscribers.len())
try_("subscribe both ways", @() w.subscribe_with_nasty_disregard_of_frp_update(f).dbgGetListeners().subscribers.len())
try_("unsubscribe returns fn", @() w.unsubscribe(f) == f)
try_("unsubscribe absent", @() w.unsubscribe(f) == f)
try_("subscribe(0 params)", @() w.subscribe(@() null))
try_("subscribe(2 params)", @() w.subscribe(@(a, b) null))
try_("subscribe(vargv)", @() w.subscribe(@(...) null) == w)
class Unrelated {}
try_("subscribe on unrelated", @() Watched.subscribe.call(Unrelated(), f))
try_("watchers", @() w.dbgGetListeners().watchers.len())

// Option functions
try_("threshold 1.5", @() frp.set_slow_update_threshold_usec(1.5))
try_("threshold 0", @() frp.set_slow_update_threshold_usec(0))
try_("nested debug 1", @() frp.set_nested_observable_debug(1))
try_("default deferred one bool", @() frp.set_default_deferred(true))
frp.set_default_deferred(false, true)
try_("new modes", @() $"{Computed(@() w.get()).deferred} {Watched(0).deferred}")
try_("stub non-class", @() frp.register_stub_observable_class({}))
try_("stats keys", @() frp.gather_graph_stats().len())
try_("recalc all", @() frp.recalc_all_computed_values())

// Text forms
try_("base source tostring", @() c.getSources().w.tostring().slice(0, 16))
try_("watched tostring", @() Watched(5).tostring().indexof("| 0 watchers, 0 subscribers, value = 5") != null)
try_("computed tostring", @() c.tostring().indexof("watchers, 0 subscribers, 1 sources") != null)

// Failures of functions the module calls
try_("Computed(failing)", @() Computed(@() w.get() + {}))
let w2 = Watched(0)
w2.subscribe(@(v) v > 0 ? {}.nope : null)
try_("deferred subscriber fails", function() { w2.set(1); frp.update_deferred() })
w2.setDeferred(false)
try_("immediate subscriber fails", @() w2.set(2))
try_("method on unrelated", @() Watched.get.call(Unrelated()))
try_("setDeferred on unrelated", @() Watched.setDeferred.call(Unrelated(), true))
