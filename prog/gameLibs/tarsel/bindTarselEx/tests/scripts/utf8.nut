// The "utf8" class: validation, counts, slices, searches, case conversion, translation and argument errors.
let utf8 = require("utf8")

let show = @(v) v == null ? "null" : $"'{v}'"

println("-- construction")
foreach (t in ["a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "ab\xFFcd", "\xFFab", "ab\xC3", "\xED\xA0\x80x", "\xC0\x80", "\xF4\x90\x80\x80", ""]) {
  let u = utf8(t)
  println($"{show(u.str())} {u.charCount()} {show(u.tostring())}")
}

println("-- slice")
let h = utf8("h\xC3\xA9llo")
foreach (args in [[1, 3], [-2], [1, -1], [10], [3, 2], [-10], [0, 100], [-10, -9], [0x7FFFFFFF, -0x80000000], [-0x80000000, 0x7FFFFFFF]])
  println($"{args.len() == 1 ? h.slice(args[0]) : h.slice(args[0], args[1])}|")
println($"{h.slice(1.0)}|{h.slice(1, 2.0)}|{h.slice("a")}|")
println($"{utf8("").slice(0)}|{utf8("").slice(0, 1)}|")

println("-- indexof")
let hh = utf8("h\xC3\xA9llo h\xC3\xA9llo")
foreach (args in [["llo"], ["llo", 3], ["llo", 9], [""], ["x"], ["h"], ["h", 1], ["\xC3"], ["llo", -1], ["llo", 14], [1]])
  println(show(args.len() == 1 ? hh.indexof(args[0]) : hh.indexof(args[0], args[1])))
println(show(utf8("").indexof("a")))
println(show(utf8("\xC3\xA9\xC3\xA8").indexof("\xC3\xA8")))

println("-- case")
foreach (t in ["\xC3\xBF", "\xCE\xA3\xCE\x91\xCE\xA3", "\xC4\xB1", "I", "\xC6\x8E", "\xC3\x9F 12 \xE4\xB8\xAD", "Hello W\xC3\x96RLD", "\xD0\x81\xD0\xAF\xD1\x91", "\xE1\x82\xA0", "\xEF\xBC\xA1\xE2\x93\x90", ""]) {
  let u = utf8(t)
  println($"{show(u.toLower())} {show(u.toUpper())}")
}

println("-- strtr")
let c = utf8("cabbage")
foreach (args in [["abc", "xyz"], ["ab", "x"], ["aa", "xy"], ["", "xyz"], ["abg", "x"], ["a", ""], ["\xC3\xA9", "e"], ["ab", "\xC3\xA9\xE2\x82\xAC"], ["a\xFF\x80b", "1234"], ["ab", "\xC3"], ["a\xE2", "xy"]])
  println(show(c.strtr(args[0], args[1])))
println(show(utf8("h\xC3\xA9llo").strtr("\xC3\xA9l", "EL")))

println("-- errors")
foreach (f in [@() utf8(), @() utf8(1), @() c.strtr(1, "a"), @() c.str(1), @() utf8.charCount.call({}), @() utf8.slice.call({}, 0), @() c.slice()])
  try { f(); println("no error") } catch (e) { println(e) }

println("-- clone")
let orig = utf8("\xC3\x80b")
orig.toLower()
let copy = clone orig
println($"{copy.str()} {copy.charCount()} {copy.toUpper()} {orig.toLower()}")
