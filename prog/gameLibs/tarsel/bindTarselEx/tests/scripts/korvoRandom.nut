// korvo.random: the process-wide generator from its start value, seeds, ranges, gauss tables and integer noise
let R = require("korvo.random")
let {format} = require("string")

// Runs first in a fresh process: the state has its start value.
println("start: ", R.rnd(), " ", R.rnd(), " ", R.rnd())
println("KORVO_RAND_MAX: ", R.KORVO_RAND_MAX)

let function t(label, fn) {
  local res
  try {
    res = fn()
    if (type(res) == "float")
      res = format("%.9g", res)
  }
  catch (e)
    res = $"error: {e}"
  println($"{label}: {res}")
}

R.set_rnd_seed(0)
t("seed 0 rnd", @() $"{R.rnd()} {R.rnd()} {R.rnd()}")
R.set_rnd_seed(0)
t("seed 0 frnd", @() R.frnd() * 8388608)
foreach (n in [0, 1, 2]) {
  R.set_rnd_seed(0)
  t($"seed 0 gauss_rnd({n})", @() R.gauss_rnd(n))
}
R.set_rnd_seed(-1)
t("seed -1", @() R.get_rnd_seed())
R.set_rnd_seed(4294967296)
t("seed 2^32", @() R.get_rnd_seed())

R.set_rnd_seed(5)
let before = R.get_rnd_seed()
t("gauss_rnd(3)", @() R.gauss_rnd(3))
t("gauss_rnd(-1)", @() R.gauss_rnd(-1))
t("gauss_rnd('a')", @() R.gauss_rnd("a"))
t("no step on failure", @() R.get_rnd_seed() == before)
R.set_rnd_seed(77)
let g29 = R.gauss_rnd(2.9)
R.set_rnd_seed(77)
t("gauss_rnd(2.9) uses table 2", @() g29 == R.gauss_rnd(2))

t("get_rnd_seed steps nothing", @() R.get_rnd_seed() == R.get_rnd_seed())
let s0 = R.get_rnd_seed()
R.uint32_hash(5)
R.uint_noise3D(1, 2, 3, 4)
t("hash steps nothing", @() R.get_rnd_seed() == s0)
R.rnd_int(5, 5)
t("rnd_int steps once", @() R.get_rnd_seed() != s0)

local fives = 0, rev = {lo = 100, hi = -100}, wide = 0, full = 0, bounds = 0
for (local i = 0; i < 2000; i++) {
  if (R.rnd_int(5, 5) == 5 && R.rnd_range(5, 5) == 5)
    fives++
  let v = R.rnd_int(10, 1)
  rev.lo = v < rev.lo ? v : rev.lo
  rev.hi = v > rev.hi ? v : rev.hi
}
t("rnd_int(5, 5), rnd_range(5, 5)", @() fives)
t("rnd_int(10, 1) range", @() $"{rev.lo}..{rev.hi}")
for (local i = 0; i < 10000; i++) {
  let a = R.rnd_int(0, 2147483647)
  let b = R.rnd_int(-2147483648, 2147483647)
  if (a < 0 || a > 2147483647)
    wide++
  if (b < -2147483648 || b > 2147483647)
    full++
  let r = R.rnd(), f = R.frnd(), s = R.srnd()
  if (r > 65535 || r < 0 || f >= 1.0 || f < 0 || s >= 1.0 || s < -1.0)
    bounds++
}
t("wide rnd_int out of range", @() wide)
t("full rnd_int out of range", @() full)
t("rnd/frnd/srnd out of bounds", @() bounds)

R.set_rnd_seed(7)
let seq = []
for (local i = 0; i < 20; i++)
  seq.append(R.rnd_int(0, 99))
println("seed 7 rnd_int(0, 99): ", ",".join(seq))
R.set_rnd_seed(3)
t("rnd_float(2, 4)", @() R.rnd_float(2, 4))
t("rnd_float(4, 2)", @() R.rnd_float(4, 2))
t("rnd_range(0, 10)", @() R.rnd_range(0, 10))

t("uint32_hash(0)", @() R.uint32_hash(0))
t("uint32_hash(1)", @() R.uint32_hash(1))
t("uint_noise1D(1, 0)", @() R.uint_noise1D(1, 0))
t("uint_noise1D(0, 1)", @() R.uint_noise1D(0, 1))
t("uint_noise2D(123, 0, 9) == uint_noise1D(123, 9)", @() R.uint_noise2D(123, 0, 9) == R.uint_noise1D(123, 9))
t("uint_noise3D(12, 34, 0, 9) == uint_noise2D(12, 34, 9)", @() R.uint_noise3D(12, 34, 0, 9) == R.uint_noise2D(12, 34, 9))
t("uint_noise2D(-5, 7, 3)", @() R.uint_noise2D(-5, 7, 3))
t("uint_noise3D(-5, 7, -9, 3)", @() R.uint_noise3D(-5, 7, -9, 3))
t("uint32_hash(-1)", @() R.uint32_hash(-1))
t("uint32_hash(2.9)", @() R.uint32_hash(2.9) == R.uint32_hash(2))
t("uint32_hash('a')", @() R.uint32_hash("a"))
t("rnd_float('a', 1)", @() R.rnd_float("a", 1))
t("rnd(1)", @() R.rnd(1))
t("set_rnd_seed result", @() R.set_rnd_seed(1))
