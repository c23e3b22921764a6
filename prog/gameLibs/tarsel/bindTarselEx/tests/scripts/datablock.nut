// The "DataBlock" class: value types at the boundary, the member table, the access protocol and block lifetime.
let DataBlock = require("DataBlock")
let {Point2, Point3, Point4, IPoint2, IPoint3, IPoint4, TMatrix, R3OZEZOD, Color4} = require("korvo.math")

let function show(v) {
  let t = typeof v
  if (t == "Point2") return $"Point2({v.x}, {v.y})"
  if (t == "Point3") return $"Point3({v.x}, {v.y}, {v.z})"
  if (t == "Point4") return $"Point4({v.x}, {v.y}, {v.z}, {v.w})"
  if (t == "IPoint2") return $"IPoint2({v.x}, {v.y})"
  if (t == "IPoint3") return $"IPoint3({v.x}, {v.y}, {v.z})"
  if (t == "IPoint4") return $"IPoint4({v.x}, {v.y}, {v.z}, {v.w})"
  if (t == "Color4") return $"Color4({v.r}, {v.g}, {v.b}, {v.a})"
  if (t == "R3OZEZOD") return $"R3OZEZOD({v.r}, {v.g}, {v.b}, {v.a})"
  if (t == "TMatrix") return $"TMatrix({v[0].x}, {v[3].z})"
  if (t == "DataBlock") return $"DataBlock({v.getBlockName()}, {v.paramCount()}, {v.blockCount()})"
  if (t == "string") return $"'{v}'"
  if (t == "array") return "[" + ", ".join(v.map(show)) + "]"
  return $"{v}"
}
// Runs each case and prints its result or its error.
let function run(title, cases) {
  println($"-- {title}")
  foreach (i, f in cases)
    try { println($"{i}: {show(f())}") } catch (e) { println($"{i}: error: {e}") }
}
let text = @(b) b.formatAsString().replace("\r", "")

class Derived (DataBlock) {
  constructor() { base.constructor() }
}
class Unconstructed (DataBlock) {
  constructor() {}
}
class MyPoint (Point2) {
  constructor() { base.constructor(1, 2) }
}

local b = DataBlock()
b.setPoint3("p3", Point3(1, 2, 3))
b.setStr("s", "text")
run("value types at the boundary", [
  @() b.setPoint2("a", null),
  @() b.setPoint2("a", Point3(1, 2, 3)),
  @() b.setPoint2("a", MyPoint()),
  @() b.getR3ozezod("c", 0),
  @() b.getR3ozezod("c", R3OZEZOD(1, 2, 3, 4)),
  function() {
    let x = b.getPoint3("p3", Point3())
    let y = b.getPoint3("p3", Point3())
    x.x = 9
    return [x == y, show(x), show(y), show(b.getPoint3("p3", Point3()))]
  },
  function() {
    let def = Point3(7, 8, 9)
    let r = b.getPoint3("missing", def)
    return [r == def, show(r)]
  },
  @() [b.setInt("i", 2.9), b.getInt("i"), b.setInt("i", -2.9), b.getInt("i")],
  @() [b.setInt64("j", 3.5), b.getInt("j"), b.setInt64("j", 3.0e9), b.getInt("j")],
  @() [b.getBlock(-1), b.addBlock("x"), b.addBlock("y"), show(b.getBlock(1.7))],
  @() [b.blockCount(), b.paramCount()],
  @() b.getStr("s", null),
  @() b.getStr("missing", "default"),
  @() [b.setBool("t", "false"), b.getBool("t", false), b.setBool("u", 0), b.getBool("u", true)],
  @() [b.setStr("na\x00me", "v"), b.getStr("na", "none")],
  @() b.getPoint2("p"),
  @() b.setPoint2("p", Point2(1, 2), 3),
  @() b.getTm("m", TMatrix()),
  @() [b.setIPoint3("ip3", IPoint3(-1, 0, 1)), b.getIPoint3("ip3", IPoint3()), b.getIPoint4("ip4", IPoint4(1, 2, 3, 4))],
  @() b.setIPoint3("ip3", IPoint4(1, 2, 3, 4)),
  @() b.removeParamById(-1),
  @() b.getParamName(b.paramCount()),
])

let d = Derived()
run("a script class extending DataBlock", [
  @() d.setStr("a", "b"),
  @() d.getStr("a", ""),
  @() d.paramCount(),
  @() d.findParam("a"),
  @() d.paramExists("a"),
  @() d.blockExists("a"),
  @() d.getBlockByName("a"),
  @() d.getBlockByNameEx("a"),
  @() d.setParamFrom("a", b, 0),
  @() d.setParamsFrom(b),
  @() d.setFrom(b),
  @() d.setInt("a", 1),
  @() d.setInt64("a", 1),
  @() d.addInt("a", 1),
  @() d.getIPoint3("a", IPoint3()),
  @() d.len(),
  @() Unconstructed().paramCount(),
  @() Unconstructed().findParam("a"),
  @() Unconstructed().len(),
  @() Unconstructed().x,
  @() Unconstructed().formatAsString(),
  @() b.setFrom(Unconstructed()),
  @() b.setFrom("text"),
  @() DataBlock.getStr.call({}, "a", "b"),
  @() DataBlock.findParam.call(null, "a"),
])

run("construction and module", [
  function() {
    let e = DataBlock()
    return [e.blockCount(), e.paramCount(), e.getBlockName(), e.formatAsString(), e.__getVersion()]
  },
  function() {
    let src = DataBlock()
    src.addBlock("child").v <- 1
    let copy = DataBlock(src.child)
    copy.v = 2
    return [copy.getBlockName(), copy.v, src.child.v]
  },
  @() DataBlock(Point2(1, 2)),
  @() DataBlock("text"),
  @() DataBlock(DataBlock(), 1, 2).len(),
  @() typeof DataBlock(),
  function() {
    let src = DataBlock()
    src.a <- 1
    let c = clone src
    c.a = 2
    return [src.a, c.a]
  },
])

run("wrappers", [
  function() {
    let w = DataBlock()
    return [w.setInt("a", 2147483647), w.getParamTypeAnnotation(0), w.setInt("b", 2147483648), w.getParamTypeAnnotation(1),
            w.setInt("c", -2147483648), w.getParamTypeAnnotation(2), w.setInt("d", -2147483649), w.getParamTypeAnnotation(3),
            w.setInt64("e", 1), w.getParamTypeAnnotation(4), w.addInt("a", 3), w.getParamTypeAnnotation(5),
            w.addInt("f", 2147483648), w.getParamTypeAnnotation(6), w.getInt("d"), w.getInt("b")]
  },
  function() {
    let w = DataBlock()
    w.a = 2147483647
    w.b = 2147483648
    w.c = -2147483648
    w.d = -2147483649
    return [w.getParamTypeAnnotation(0), w.getParamTypeAnnotation(1), w.getParamTypeAnnotation(2),
            w.getParamTypeAnnotation(3), w.a, w.b, w.c, w.d]
  },
  function() {
    let w = DataBlock()
    w.addBlock("")
    w.addNewBlock("q")
    return [w.findParam("z"), w.paramExists("z"), w.getBlockByName("z"), w.blockExists("z"), w.getBlockByNameEx("z"),
            w.blockExists("q"), w.getBlock(w.blockCount()), w.removeParamById(w.paramCount())]
  },
  function() {
    let w = DataBlock()
    let e = w.getBlockByNameEx("z")
    e.changed <- 1
    return [w.getBlockByNameEx("z").len(), e.len(), w.blockCount()]
  },
  function() {
    let w = DataBlock()
    let c = w.addNewBlock("c")
    c.reset()
    let r = [c.getBlockName()]
    w.a <- 1
    w.reset()
    r.append(w.len())
    try { c.len() } catch (e) r.append(e)
    return r
  },
  function() {
    let w = DataBlock()
    w.changeBlockName("")
    w.changeBlockName("root")
    return w.getBlockName()
  },
  function() {
    let w = DataBlock()
    w.a <- 1
    w.b <- "x"
    w.setParamsFrom(w)
    let v = DataBlock()
    v.c <- 5
    v.setParamsFrom(w)
    return [w.len(), v.len(), v.a]
  },
  function() {
    let w = DataBlock()
    w.s <- "text"
    w.setParamFrom("t", w, 0)
    w.setParamFrom("u", w, 7)
    return [w.t, w.len()]
  },
  function() {
    DataBlock.setParseCommentsAsParams(true)
    let r = [DataBlock().getParseCommentsAsParams(), DataBlock.getParseCommentsAsParams()]
    DataBlock.setParseCommentsAsParams(false)
    return r
  },
])

run("loadFromText", [
  function() {
    let w = DataBlock()
    let t = "a:i=5"
    return [w.loadFromText(t, t.len()), w.a]
  },
  @() DataBlock().loadFromText("a:i=5", -1),
  @() DataBlock().loadFromText("a:i=5", 6),
  function() {
    let w = DataBlock()
    w.x <- 1
    return [w.loadFromText("a:i=5", 0), w.len()]
  },
  @() DataBlock().loadFromText("a:i=5\nb{", 8),
  function() {
    let w = DataBlock()
    return [w.loadFromText("a:i=5 b:i=6", 5), w.len()]
  },
])

local f = DataBlock()
f.a <- 1
f.b <- 2
f.addBlock("c").d <- 3
f.c.addBlock("e").g <- 4
run("formatAsString", [
  @() text(f),
  @() f.formatAsString(1).replace("\r", ""),
  @() f.formatAsString({max_out_line_num = 1}).replace("\r", ""),
  @() f.formatAsString({max_level_depth = 1}).replace("\r", ""),
  @() f.formatAsString({max_level_depth = 2, init_indent = 1.9}).replace("\r", ""),
  @() f.formatAsString({init_indent = 2}, -1, 1).replace("\r", ""),
  @() f.formatAsString({max_out_line_num = "x"}, 0, 0).replace("\r", ""),
  @() f.formatAsString("x"),
])

local p = DataBlock()
run("access protocol", [
  function() {
    p.x <- 1
    p.addBlock("x")
    return [show(p.x), p % "x", p.len()]
  },
  @() p.missing,
  @() p[1],
  function() {
    let q = DataBlock()
    q.x <- 1
    q.x <- 2
    let r = [q.x, q % "x", q.len()]
    try { foreach (k, v in q) r.append(k) } catch (e) r.append(e)
    return r
  },
  function() {
    let q = DataBlock()
    q.a = 5
    q.b = 5000000000
    let r = [q.getParamTypeAnnotation(0), q.getParamTypeAnnotation(1)]
    q.a = 5000000000
    q.b = 5
    return r.extend([q.getParamTypeAnnotation(0), q.getParamTypeAnnotation(1), q.a, q.b])
  },
  function() {
    let q = DataBlock()
    q.r <- 1.5
    q.r = 1
    let r = [q.r]
    q.r = 1.0
    return r.append(q.r)
  },
  function() {
    let q = DataBlock()
    q.x <- 1
    q.x <- 2
    q.addBlock("x")
    q.x = null
    return [q.len(), show(q.x)]
  },
  function() {
    let q = DataBlock()
    q.addBlock("x")
    q.x = 3
    let r = [show(q.x), q % "x"]
    try { foreach (k, v in q) r.append(k) } catch (e) r.append(e)
    return r
  },
  function() {
    let q = DataBlock()
    q.t = {}
    q.i4 = IPoint4(1, 2, 3, 4)
    q.rc = R3OZEZOD(1, 2, 3, 4)
    return q.len()
  },
  function() {
    let q = DataBlock()
    q.c = Color4(1.0, 0.5, 0.0, 1.0)
    q.setR3ozezod("w", R3OZEZOD(255, 128, 0, 128))
    return [show(q.c), show(q.getR3ozezod("c", R3OZEZOD())), show(q.w)]
  },
  function() {
    let q = DataBlock()
    q.p2 = Point2(1, 2)
    q.p3 = Point3(1, 2, 3)
    q.p4 = Point4(1, 2, 3, 4)
    q.i2 = IPoint2(-1, 2)
    q.i3 = IPoint3(-1, 2, 3)
    q.m = TMatrix()
    q.bo = true
    q.st = "s"
    q.setIPoint4("i4", IPoint4(5, 6, 7, 8))
    let r = []
    foreach (k, v in q) r.append($"{k}={show(v)}:{q.getParamTypeAnnotation(q.findParam(k))}")
    return r
  },
  function() {
    let q = DataBlock()
    let c = q.addBlock("c")
    return [q.c == c, q.getBlock(0) == c, q.getBlockByName("c") == c]
  },
  function() {
    let q = DataBlock()
    let c = q.addBlock("c")
    c.v <- 1
    q.c = c
    q.c <- c
    return [q.blockCount(), q.getBlock(1).v, q.c.v]
  },
  function() {
    let q = DataBlock()
    return [q.getParamValue(-1), q.getParamTypeAnnotation(0), q.len(), q % "none"]
  },
  function() {
    let q = DataBlock()
    let n = []
    foreach (k, v in q) n.append(k)
    return n
  },
  function() {
    let q = DataBlock()
    q.len <- 7
    return [typeof q.len, q.getParamValue(0), q % "len"]
  },
  function() {
    let q = DataBlock()
    q.s <- "x"
    return [q.getInt("missing", 7), q.getInt("s", 7), q.getInt("missing"), q.getInt("missing", 2.9), q.getInt("missing", true)]
  },
  function() {
    let q = DataBlock()
    q.a <- 1
    q.b <- 2
    q.c <- 3
    let r = []
    foreach (k, v in q) {
      r.append(k)
      if (k == "a") q.b <- 4
    }
    return r
  },
  function() {
    let q = DataBlock()
    q.a <- 1
    q.b <- 2
    let r = []
    foreach (k, v in q) {
      r.append(k)
      if (k == "a") q.a <- 4
    }
    return r
  },
])

run("copies into the own subtree", [
  function() {
    let q = DataBlock()
    q.v <- 1
    q.addBlock("c").w <- 2
    q.c = q
    return text(q)
  },
  function() {
    let q = DataBlock()
    q.v <- 1
    q.c <- q
    return text(q)
  },
  function() {
    let q = DataBlock()
    q.addBlock("c").addBlock("d").v <- 1
    let c = q.c
    c.setFrom(q)
    return text(q)
  },
  function() {
    let q = DataBlock()
    q.addBlock("c").addBlock("d").v <- 1
    let d = q.c.d
    q.setFrom(d)
    let r = [text(q)]
    try { d.len() } catch (e) r.append(e)
    return r
  },
])

run("lifetime", [
  function() {
    local root = DataBlock()
    root.addBlock("a").addBlock("b").v <- 1
    let sub = root.a.b
    root = null
    sub.w <- 2
    return [sub.v, sub.w]
  },
  function() {
    let root = DataBlock()
    let a = root.addBlock("a")
    let b = a.addBlock("b")
    root.removeBlock("a")
    let r = []
    foreach (h in [a, b])
      try { r.append(h.len()) } catch (e) r.append(e)
    return r
  },
  function() {
    let root = DataBlock()
    let a = root.addBlock("a")
    root.removeBlockById(0)
    root.addBlock("a")
    return [typeof a, root.a == a]
  },
  function() {
    let root = DataBlock()
    let a = root.addBlock("a")
    root.loadFromText("a{ v:i=1 }", 10)
    let r = [root.a.v, root.a == a]
    try { a.len() } catch (e) r.append(e)
    return r
  },
  function() {
    let root = DataBlock()
    let a = root.addBlock("a")
    let other = DataBlock()
    other.addBlock("a").v <- 3
    root.setFrom(other)
    let r = [root.a.v]
    try { a.v } catch (e) r.append(e)
    return r
  },
  function() {
    let root = DataBlock()
    let a = root.addBlock("a")
    root.clearData()
    let r = [root.len()]
    try { a.len() } catch (e) r.append(e)
    return r
  },
  function() {
    let root = DataBlock()
    let a = root.addBlock("a")
    root.reset()
    let r = [root.len()]
    try { a.len() } catch (e) r.append(e)
    return r
  },
  function() {
    let root = DataBlock()
    let a = root.addBlock("a")
    a.addBlock("k")
    root.a = DataBlock()
    let r = [typeof a, a.len()]
    return r
  },
  function() {
    local root = DataBlock()
    root.addBlock("a").v <- 5
    let copy = clone root.a
    root = null
    return [copy.v, copy.getBlockName()]
  },
  function() {
    local root = DataBlock()
    let a = root.addBlock("a")
    let arr = root % "a"
    root = null
    return [arr[0] == a, a.len()]
  },
])
