// Spectral norm: the square root of the largest eigenvalue of AᵀA, for the n x n corner of the infinite matrix
// A(i, j) = 1 / ((i + j)(i + j + 1) / 2 + i + 1), by power iteration. Every matrix entry, row and column product
// and dot product is a small function called from the loops.
from "math" import sqrt
from "string" import format

let function entry(i, j) {
  return 1.0 / ((i + j) * (i + j + 1) / 2 + i + 1)
}

// Row i of A times v.
let function rowTimes(i, v, n) {
  local s = 0.0
  for (local j = 0; j < n; j++)
    s += entry(i, j) * v[j]
  return s
}

// Column i of A times v: row i of Aᵀ.
let function columnTimes(i, v, n) {
  local s = 0.0
  for (local j = 0; j < n; j++)
    s += entry(j, i) * v[j]
  return s
}

// out = AᵀA v, through tmp = A v.
let function timesAtA(v, out, tmp, n) {
  for (local i = 0; i < n; i++)
    tmp[i] = rowTimes(i, v, n)
  for (local i = 0; i < n; i++)
    out[i] = columnTimes(i, tmp, n)
}

let function dot(a, b, n) {
  local s = 0.0
  for (local i = 0; i < n; i++)
    s += a[i] * b[i]
  return s
}

let n = 450
let u = array(n, 1.0), v = array(n, 0.0), tmp = array(n, 0.0)
for (local k = 0; k < 10; k++) {
  timesAtA(u, v, tmp, n)
  timesAtA(v, u, tmp, n)
}
println(format("%.5f", sqrt(dot(u, v, n) / dot(v, v, n))))
