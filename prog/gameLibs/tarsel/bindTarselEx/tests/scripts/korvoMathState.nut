// korvo.math values through the value serializer (blob.writeobject/readobject): every class but the spline builder,
// with values that stress the state (negative zero, subnormals, NaN payloads, all-ones words), restored bit for bit
let M = require("korvo.math")
let {blob} = require("iostream")
let {format} = require("string")
let {Point2, Point3, Point4, DPoint3, IPoint2, IPoint3, IPoint4, TMatrix, Quat, R3OZEZOD, Color3, Color4} = M

// A float with the given bit pattern.
let function bits(u) {
  let b = blob()
  b.writen(u, 'i')
  b.seek(0)
  return b.readn('f')
}
let negZero = bits(0x80000000)
let subnormal = bits(0x00000001)
let payloadNaN = bits(0x7fc12345)
let negNaN = bits(0xffa00001)

let function bytes(b) {
  let out = []
  b.seek(0)
  while (!b.eos())
    out.append(b.readn('b'))
  return out
}
let function same(a, b) {
  if (a.len() != b.len())
    return false
  foreach (i, v in a)
    if (v != b[i])
      return false
  return true
}
let classes = {}
foreach (k, v in M)
  if (type(v) == "class")
    classes[k] <- v

let tm = TMatrix()
tm.__setstate([negZero, subnormal, payloadNaN, 1, 2, 3, negNaN, -1e38, 1e-38, 0.1, 0.2, 0.3])
let d = DPoint3()
d.__setstate([0x00000001, 0x7ff80000, -1, -1, 0, -2147483648])
let values = [
  ["Point2", Point2(negZero, subnormal)],
  ["Point3", Point3(payloadNaN, negZero, 3.5)],
  ["Point4", Point4(negNaN, 1, subnormal, -0.1)],
  ["TMatrix", tm],
  ["Quat", Quat(negZero, payloadNaN, 1e-40, -2)],
  ["Color3", Color3(subnormal, negZero, 1)],
  ["Color4", Color4(1, payloadNaN, negZero, subnormal)],
  ["IPoint2", IPoint2(-1, -2147483648)],
  ["IPoint3", IPoint3(2147483647, 0, -7)],
  ["IPoint4", IPoint4(-1, -1, -1, -1)],
  ["R3OZEZOD", R3OZEZOD(-1)],
  ["DPoint3 NaN payload", d],
]
foreach (pair in values) {
  let [name, v] = pair
  let first = blob()
  first.writeobject(v, classes)
  first.seek(0)
  let back = first.readobject(classes)
  let second = blob()
  second.writeobject(back, classes)
  println($"{name}: {typeof back} {same(bytes(first), bytes(second))} {back != v}")
}
let dd = DPoint3(0.1, -2, 3)
let restored = DPoint3()
restored.__setstate(dd.__getstate())
println("DPoint3 state round trip: ", same(dd.__getstate(), restored.__getstate()))
let function floatBits(f) {
  let b = blob()
  b.writen(f, 'f')
  b.seek(0)
  return b.readn('i')
}
let q = Quat(negZero, payloadNaN, 1e-40, negNaN)
println("state bits: ", ", ".join(q.__getstate().map(@(f) format("%08x", floatBits(f) & 0xffffffff))))
