// the string and blob libraries as scripts see them: format, regexp, helpers, streams, blobs, serialized values
from "string" import *
from "iostream" import *
println(format("%5.2f|%d|%s|%x", 1.5, 2.9, "s", -1))
local re = regexp("(\\d+)-(\\d+)")
local m = re.capture("ab 12-345 c")
foreach (g in m) println(g.begin, g.end)
println(re.search("x1-2", 1).begin, re.match("1-2"), re.subexpcount(), typeof re)
println(strip("  a b  "), "|", split_by_chars("a,;b,", ",;")[1] == "", escape("a\"b"), startswith("abc", "ab"))
local b = blob()
b.writen(-1, 'w')
b.writen(1.5, 'd')
b.writestring("xyz")
println(b.len(), b.tell(), typeof b)
b.seek(0)
println(b.readn('s'), b.readn('d'), b.readblob(10).as_string())
b[0] = 511
println(b[0], b[1])
local n = 0
foreach (i, x in blob(3)) n += i
println(n)
local c = clone b
println(c.len(), c.tell())
println(castf2i(1.0), swap2(0x1234), swap4(1))
local s = blob()
s.writeobject({a = [1, 2.5, "x", null, true], b = "x"})
s.seek(0)
local t = s.readobject()
println(t.a[2], t.a[1], t.b, t.a[3], t.a[4])
class P {
  x = 0
  constructor(v = 0) { this.x = v }
  function __getstate() { return this.x }
  function __setstate(st) { this.x = st }
}
local s2 = blob()
s2.writeobject([P(7), P(8)], {P = P})
s2.seek(0)
local back = s2.readobject({P = P})
println(back[0].x, back[1].x, back[0] instanceof P)
try { s2.readobject() } catch (e) { println(e) }
try { blob(-1) } catch (e) { println(e) }
try { format("%d", "x") } catch (e) { println(e) }
try { regexp("[]") } catch (e) { println(e) }
printf("%s-%d\n", "printf", 3)
