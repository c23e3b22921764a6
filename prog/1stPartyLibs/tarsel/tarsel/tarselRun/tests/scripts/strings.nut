// strings: the default methods, conversions, substitution, joining and splitting, the string forms of values, and the
// string library's format with its errors
let {format, strip, lstrip, rstrip, split_by_chars, startswith, endswith, escape} = require("string")
let types = require("types")

let show = @(a) "[" + ", ".join(a.map(@(s) $"'{s}'")) + "]"
println("HeLLo".tolower(), "ABCD".tolower(1, 3), "abcd".toupper(-2), "hello".slice(1, -1), "hello".slice(-10),
  "hello".slice(2), "hello".slice(3, 1).len())
try { "ABCD".tolower(3, 1) } catch (e) { println(e) }
try { "ABCD".tolower(0, 9) } catch (e) { println(e) }
println("a.b.c".indexof("."), "a.b.c".indexof(".", 2), "a.b.c".indexof("x"), "a.b.c".indexof(".", 9), "abc".contains("bc"),
  "abc".contains("bc", 2), "abc".hasindex(2), "abc".hasindex(3), "abc".len(), "".len())
try { "abc".indexof("") } catch (e) { println(e) }
println("{0} and {1}".subst("x", 5), "{name}!".subst({name = "Bob"}), "{2}".subst(1), "{}".subst(1), "{{0}}".subst("x"),
  "{0}{missing}".subst("z", {other = 1}), "ab".subst(1))
println("aaa".replace("aa", "b"), "banana".replace("a", ""), "same".replace("", "x"), "a-b-c".replace("-", "--"))
println(", ".join(["a", null, "", "b"], true), "|", ", ".join(["a", null, "", "b"]), "|", ", ".join([]), "|",
  "-".join([1, 2.5, true, null]), "|", "+".join(["x", "yy", "z"], @(s) s.len() == 1))
println("x".concat(1, 2, 3), "".concat("only"), show("  a  b ".split()), show("a,,b".split(",")), show("a,b,".split(",")),
  show("".split(",")), show("".split()), show("a::b::c".split("::")))
try { "a".split("") } catch (e) { println(e) }
println("12abc".tointeger(), "1e3".tointeger(), "1e3".tointeger(16), "ff".tointeger(16), "-42".tointeger(),
  "2.5x".tofloat(), (321).tochar(), (65.5).tochar(), (7.9).tointeger(), true.tofloat(), (-3).tofloat())
try { "abc".tointeger() } catch (e) { println(e) }
try { "abc".tofloat() } catch (e) { println(e) }
println(types.Integer("0x1f", 0), types.Float(3), types.Bool(0.0), types.Bool("0"), types.String(null),
  types.String(1.0 + 2), types.String(-0.0))
println("abc".hash() == "abc".hash(), "abc".hash() >= 0, "abc".hash() == "abd".hash(), "abc" == "ab" + "c",
  (clone "abc") == "abc", "abc".tostring() == "abc", "\x41\n".len(), "tab\there".len())

// the string routines, as methods and as the module's functions
println($"'{"  pad  ".strip()}' '{lstrip("  pad  ")}' '{rstrip("  pad  ")}' '{strip("\t\n x \r")}'", startswith("abc", "ab"),
  "abc".endswith("bc"), "abc".startswith("b"), endswith("abc", ""))
println(show(split_by_chars("a,b;;c", ",;")), show(split_by_chars("a,b;;c", ",;", true)), show("x y".split_by_chars(" ")))
println(escape("say \"hi\"\n"), "tab\t".escape(), "plain".escape())

// format: printf conversions on script values; the float is the 32-bit value widened
println(format("%d|%5d|%-5d|%05d|%x|%X|%o|%c", 42, 42, 42, 42, 255, 255, 8, 65))
println(format("%s|%10s|%-10s|%.2s|%%|100%%", "str", "right", "left", "cut"))
println(format("%f|%.2f|%5.2f|%e|%g|%g|%.10f", 1.5, 2.345, 1.5, 12345.678, 0.0001, 1e20, 0.1))
println(format("%d %d %d %x", 2.9, true, -1, -1), format(""), format("no conversions"), format("%s", "only", "extra"))
println(format("%+d|% d|%#x|%#o|%.0f|%i|%u", 5, 5, 255, 8, 2.5, 7, 3))
foreach (bad in [["%d", "s"], ["%f", "s"], ["%s", 1], ["%"], ["%", 1], ["%l", 1], ["%123d", 1], ["%1.123f", 1.0],
    ["%s %s", "a"], ["%-------------------------5d", 1]]) {
  try {
    println(format.acall([null].extend(bad)))
  } catch (e) {
    println(bad[0], "->", e)
  }
}
println(format("%---------------15.10f|", 1.0).len(), format("%---------------15.10d|", 1).len())

// the string forms of values: numbers by %g and %ld, others by type and address unless _tostring says otherwise
class Named {
  function _tostring() { return "named" }
}
println(1.0 + 2, 0.5, 1e-5, 123456789.0, -0.0, 100000.0, 1000000.0, 9223372036854775807, true, null, Named())
println(({}).tostring().startswith("(table : 0x"), [].tostring().startswith("(array : 0x"),
  print.tostring().startswith("(function : 0x"), "" + Named(), Named().tostring() + "!", (@() 1).tostring().slice(0, 11))
