// The module "launcher.sciter" on a fixture page: constants, addressing by id and selector, the defaults of a
// missing element, styles, overflow, values and state bits. The dump after the run shows the page's states.
let s = require("launcher.sciter")

local names = []
foreach (name, value in s)
  if (name.indexof("STATE_") == 0)
    names.append(name)
names.sort()
local bits = 0
foreach (name in names)
  bits = bits | s[name]
println($"{names.len()} constants, bits {bits}, popup {s.STATE_POPUP} pressed {s.STATE_PRESSED}")

// Addressing.
s.disable("d")
s.disable(".k")
s.disable("#h")
println($"h enabled {s.isEnabled("h")}, k2 enabled {s.isEnabled("k2")}")
s.disable("nosuch1")
s.enable(".nosuch")
println($"missing: visible {s.isVisible("nosuch1")} enabled {s.isEnabled("nosuch1")} checked {s.isChecked("nosuch1")} exists {s.exists("nosuch1")} state {s.getControlState("nosuch1")}")
s.check("y")
println($"injected id: state {s.getControlState("x'],[id='y")} exists {s.exists("x'],[id='y")}, y state {s.getControlState("y")}")
s.uncheck("y")

// Styles.
s.display("shown", false)
println($"after display off: visible {s.isVisible("shown")}")
s.display("shown", true)
s.hide("shown")
println($"after hide: visible {s.isVisible("shown")}")
s.show("shown")
println($"after show: visible {s.isVisible("shown")}")

// Overflow.
s.hidePartialOverflow("ov")
s.hidePartialOverflow("noKids")
println($"overflow: fit {s.isVisible("cFit")} c0 {s.isVisible("c0")} c1 {s.isVisible("c1")} c2 {s.isVisible("c2")}")

// Values.
println($"plain with default {s.getValue("plain", "def")}, missing {s.getValue("nosuch1")}, missing with default {s.getValue("nosuch1", 5)}")
// Strings first: the engine keeps a value of another type set on an edit over the text set after it.
foreach (v in ["text", "ünï", true, false, 7, -2147483648, 0.1, 2.5]) {
  s.setValue("ed", v)
  let back = s.getValue("ed")
  println($"{typeof v} {v} -> {typeof back} {back} {back == v}")
}
s.setValue("flag", true)
s.setValue("ed", null)
s.setValue("ed", [])
s.setValue("ed", {})
s.setValue("flag", null)
s.setValue("flag", [])
s.setValue("flag", {})
println($"after null, [] and table: {s.getValue("ed")} {s.getValue("flag")}")
s.setValue("num", 3)
println($"unchecked with value 3: checked {s.isChecked("num")}")
s.check("cb")
println($"cb checked {s.isChecked("cb")}")
s.uncheck("cb")
println($"cb unchecked {s.isChecked("cb")}")

// Every bit set and cleared.
local all = 0
foreach (name in names)
  all = all | s[name]
s.setControlState("plain", all, 0)
println($"all set {s.getControlState("plain") & all}")
s.setControlState("plain", 0, all)
println($"all cleared {s.getControlState("plain") & all}")

// Markup, text and attributes.
s.setHtml("plain", "<b id='bold'>bold</b>")
println($"bold exists {s.exists("bold")}")
s.setText("plain", "only text")
println($"bold after setText {s.exists("bold")}")
s.setAttribute(".k", "title", "tip")
s.setStyleAttribute("#h", "color", "red")
s.setOuterHtml("noKids", "<span id='outer'>o</span>")
println($"outer {s.exists("outer")} noKids {s.exists("noKids")}")

// Wrong calls.
foreach (call in [@() s.getValue(), @() s.getValue(1), @() s.getValue("a", 1, 2), @() s.disable(), @() s.isVisible(1)]) {
  try {
    call()
    println("no error")
  } catch (e) {
    println($"error: {e}")
  }
}
::exit(0)
