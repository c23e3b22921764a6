// sizes an array or a blob cannot hold raise a script error before anything is allocated
from "iostream" import blob

let sizes = [0x100000000, 0x100000001, 0x7FFFFFFFFFFFFFFF, -1]
let makers = [
  ["array", @(n) array(n)],
  ["array resize", @(n) [1, 2].resize(n)],
  ["array resize with fill", @(n) [].resize(n, 0)],
  ["blob", @(n) blob(n)],
  ["blob resize", @(n) blob(4).resize(n)],
]
foreach (m in makers) {
  foreach (n in sizes) {
    try {
      let r = m[1](n)
      println(m[0], n, "made", r.len())
    } catch (e) {
      println(m[0], n, "error:", e)
    }
  }
}
// the VM stays usable, and sizes within the limit still work
println(array(3, 7).len(), [].resize(5).len(), blob(6).len(), [1].extend([2, 3], [4]).len())
