// CatmullRomSplineBuilder2D of korvo.math: build, raw and arc-length queries, failures, clones
let {CatmullRomSplineBuilder2D, Point2} = require("korvo.math")
let {format} = require("string")

let function show(v) {
  if (type(v) == "float")
    return format("%.6g", v)
  if (v instanceof Point2)
    return format("(%.6g, %.6g)", v.x, v.y)
  return v == null ? "null" : v.tostring()
}
let function t(label, fn) {
  local res
  try
    res = show(fn())
  catch (e)
    res = $"error: {e}"
  println($"{label}: {res}")
}

let fresh = CatmullRomSplineBuilder2D()
t("fresh length", @() fresh.getTotalSplineLength())
t("fresh raw 0.5", @() fresh.getRawPoint(0.5))
t("fresh monotonic 0.5", @() fresh.getMonotonicPoint(0.5))

let open = CatmullRomSplineBuilder2D()
t("open build", @() open.build([0, 0, 10, 0]))
t("open length", @() open.getTotalSplineLength())
t("open monotonic 0.5", @() open.getMonotonicPoint(0.5))
t("open raw 0.5", @() open.getRawPoint(0.5))
t("open raw 2", @() open.getRawPoint(2))
t("open raw -1", @() open.getRawPoint(-1))
t("open monotonic 0", @() open.getMonotonicPoint(0))
t("open monotonic 1", @() open.getMonotonicPoint(1))
t("open raw 0.25", @() open.getRawPoint(0.25))
t("open monotonic 0.25", @() open.getMonotonicPoint(0.25))

let sq = CatmullRomSplineBuilder2D()
t("closed build", @() sq.build([0, 0, 10, 0, 10, 10, 0, 10], true))
foreach (p in [0, 0.25, 0.5, 0.75, 1, 2, 1.25, -0.75, 0.125])
  t($"closed raw {p}", @() sq.getRawPoint(p))
t("closed monotonic 0.25", @() sq.getMonotonicPoint(0.25))

t("fail 1 2 3", @() sq.build([1, 2, 3]))
t("fail 1", @() sq.build([1]))
t("fail empty", @() sq.build([]))
t("kept after failures", @() [sq.getTotalSplineLength(), sq.getRawPoint(0.25)].map(show).reduce(@(a, b) $"{a} {b}"))
t("too many args", @() sq.build([0, 0, 1, 1], true, 0.5, 1))
t("no args", @() sq.build())
t("points not array", @() sq.build(5))
t("isClosed not bool", @() sq.build([0, 0, 1, 1], 1))
t("tension not number", @() sq.build([0, 0, 1, 1], false, "a"))

let odd = CatmullRomSplineBuilder2D()
t("odd build", @() odd.build([0, 0, 4, 0, 7]))
t("odd length", @() odd.getTotalSplineLength())
t("odd end", @() odd.getRawPoint(1))
let junk = CatmullRomSplineBuilder2D()
t("junk build", @() junk.build([0, null, "a", 1]))
t("junk ends", @() [junk.getRawPoint(0), junk.getRawPoint(1)].map(show).reduce(@(a, b) $"{a} {b}"))

let tens = CatmullRomSplineBuilder2D()
t("tension build", @() tens.build([0, 0, 1, 0, 11, 0], false, 1))
t("tension raw 0.5", @() tens.getRawPoint(0.5))
t("tension monotonic 0.5", @() tens.getMonotonicPoint(0.5))
t("tension integer", @() tens.build([0, 0, 2, 0, 2, 2], false, 1))
t("tension raw 0.25", @() tens.getRawPoint(0.25))
t("tension raw 0.75", @() tens.getRawPoint(0.75))
t("tension length", @() tens.getTotalSplineLength())

let line = CatmullRomSplineBuilder2D()
line.build([0, 0, 1, 2, 3, 6, 3.5, 7, 10, 20], false, 1)
local offLine = 0
for (local i = 0; i <= 200; i++) {
  let p = line.getRawPoint(i / 200.0)
  let q = line.getMonotonicPoint(i / 200.0)
  if (p.y - 2 * p.x > 1e-5 || p.y - 2 * p.x < -1e-5 || q.y - 2 * q.x > 1e-4 || q.y - 2 * q.x < -1e-4)
    offLine++
}
t("collinear tension 1 off the line", @() offLine)

local aliasDiffs = 0
for (local i = 0; i < 100; i++) {
  let p = -0.5 + i * 0.02
  let a = sq.getRawPoint(p), b = sq.getRawNormal(p), c = sq.getMonotonicPoint(p), d = sq.getMonotonicNormal(p)
  if (a.x != b.x || a.y != b.y || c.x != d.x || c.y != d.y)
    aliasDiffs++
}
t("Normal aliases differ", @() aliasDiffs)

let nan = 1e30 * 1e30 * 0
let inf = 1e30 * 1e30
foreach (pair in [["nan", nan], ["inf", inf], ["-inf", -inf]]) {
  let [name, p] = pair
  t($"open raw {name}", @() open.getRawPoint(p))
  t($"open monotonic {name}", @() open.getMonotonicPoint(p))
  t($"closed raw {name}", @() sq.getRawPoint(p))
  t($"closed monotonic {name}", @() sq.getMonotonicPoint(p))
}
t("closed raw 2^24 + 0.5", @() sq.getRawPoint(16777217.0))

t("raw 'a'", @() open.getRawPoint("a"))
t("raw()", @() open.getRawPoint())
t("length(1)", @() open.getTotalSplineLength(1))
t("build on a Point2", @() CatmullRomSplineBuilder2D.build.call(Point2(), [0, 0, 1, 1]))
t("raw with null this", @() CatmullRomSplineBuilder2D.getRawPoint.call(null, 0.5))
t("length with null this", @() CatmullRomSplineBuilder2D.getTotalSplineLength.call(null))

let src = CatmullRomSplineBuilder2D()
src.build([0, 0, 1, 0, 1, 1])
let copy = clone src
src.build([5, 5, 9, 9])
t("clone length", @() copy.getTotalSplineLength())
t("clone raw 0.5", @() copy.getRawPoint(0.5))
t("source rebuilt raw 0.5", @() src.getRawPoint(0.5))
t("typeof", @() typeof copy)
