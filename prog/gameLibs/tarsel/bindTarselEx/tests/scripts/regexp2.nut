// The "regexp2" class: matching, replacing and extraction with the rewrite rules, the object for a pattern that
// does not compile, the refused Unicode-property patterns, runaway matches and argument errors.
let regexp2 = require("regexp2")

let text = @(s) s.replace("\x00", "<NUL>")
let show = @(v) typeof v == "array" ? "[" + ", ".join(v.map(@(s) $"'{text(s)}'")) + "]" : typeof v == "string" ? $"'{text(v)}'" : $"{v}"

println("-- match and fullmatch")
foreach (c in [["a+", "baaac"], ["a+", "aaa"], ["^.{4}$", "caf\xC3\xA9"], ["^.{5}$", "caf\xC3\xA9"], ["b", "a\x00b"], ["", ""],
               ["\\d+", "x12"], ["\\w+", "\xC3\xA9"], ["a", "\xFFa"], ["(", "("], ["x", ""]])
  println($"{show(c[0])} {show(c[1])}: {regexp2(c[0]).match(c[1])} {regexp2(c[0]).fullmatch(c[1])}")

println("-- replace")
foreach (c in [["(\\d+)-(\\d+)", "\\2:\\1", "1-2 and 30-40"], ["x*", "-", "abc"], ["x*", "-", "\xC3\xA9t\xC3\xA9"],
               ["a", "b", "ccc"], ["a", "[\\0]", "banana"], ["a", "\\\\", "aa"], ["(a)", "<\\1\\q>", "aXa"],
               ["(a)", "<\\1\\2>", "aXa"], ["(a)|(b)", "[\\2]", "ab"], ["(", "z", "(abc"], ["b", "c", "a\x00b"],
               ["", "-", ""], ["(a)(b)(c)(d)(e)(f)(g)", "\\7\\6\\1", "abcdefg"]])
  println($"{show(c[0])} {show(c[1])} {show(c[2])}: {show(regexp2(c[0]).replace(c[1], c[2]))}")

println("-- multiExtract")
foreach (c in [["(\\w)(\\d)", "\\2\\1", "a1 b2 c3"], ["a*", "[\\0]", "aa"], ["x*", "#\\0#", "axb"], ["1", "\\0", 12131],
               ["a", "<\\0\\z>", "aa"], ["(", "\\0", "("], ["\\d", 7, "a1b2"], ["(a)(b)(c)(d)(e)(f)(g)", "\\6|\\7|\\1", "abcdefg"],
               ["(a)(b)(c)(d)(e)", "\\5\\1", "abcde"], ["b", "\\0", "a\x00b"], [".", "\\0", "\xC3\xA9\xE2\x82\xAC"]])
  println($"{show(c[0])} {show(c[1])} {show(c[2])}: {show(regexp2(c[0]).multiExtract(c[1], c[2]))}")

println("-- refused Unicode properties")
foreach (p in ["\\p{L}", "\\P{L}", "\\X", "(*UCP)\\w", "\\\\p", "[\\\\]p"]) {
  let r = regexp2(p)
  println($"{show(p)}: {r.match("\\p a")} {show(r.replace("-", "a\\pb"))} {show(r.pattern())}")
}

println("-- runaway matches")
let big = "".join(array(1000000, "a"))
println(regexp2("(a|b)*c").match(big + "c"))
println(regexp2("(?:a+)+b").match("".join(array(10, big))))
println(regexp2("a").match(big))

println("-- objects and errors")
let r = regexp2("(b)")
println(show(r.pattern()))
let c = clone r
println($"{c.replace("<\\1>", "abc")} {c.pattern()}")
foreach (f in [@() regexp2(), @() regexp2(1), @() r.match(1), @() r.match(), @() r.replace("a"), @() r.replace(1, "a"),
               @() r.multiExtract("a"), @() regexp2.match.call({}, "a"), @() regexp2.multiExtract.call({}, "a", "b"),
               @() r.pattern(1)])
  try { println(f()) } catch (e) println(e)
