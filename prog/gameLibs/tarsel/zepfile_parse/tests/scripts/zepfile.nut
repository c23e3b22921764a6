// The "zepfile_parse" module: bencode fixtures written to files and read back by key path.
let zep = require("zepfile_parse")
let {create_guid} = require("hash")
let system = require("system")
let {file} = require("io")

let tmp = system.getenv("TMPDIR") ?? "/tmp"
let path = $"{tmp}/zepfile_{create_guid()}.zep"
let function write(bytes) {
  let f = file(path, "wb")
  f.writestring(bytes)
  f.close()
}
let show = @(v) v == null ? "null" : typeof v == "string" ? $"'{v}'" : $"{v}"

// Each fixture, then the lookups on it: [getStr or getInt, key path].
let fixtures = [
  ["d1:ai7e1:bd1:c3:xyzee", [["int", "a"], ["str", "b/c"], ["str", "/b//c/"], ["str", "a"], ["int", "b/c"], ["str", ""],
                             ["int", "z"], ["str", "b"], ["str", "b/c/d"]]],
  ["l1:ae", [["str", "0"], ["str", ""], ["int", "a"]]],
  ["", [["str", "a"]]],
  ["d1:al1:xee", [["str", "a/0"], ["str", "a"]]],
  ["d1:a5:xye", [["str", "a"]]],
  ["d1:ai5xe1:bi2ee", [["int", "a"], ["int", "b"]]],
  ["d1:ale1:bi3ee", [["int", "b"]]],
  ["de", [["str", "a"], ["int", ""]]],
  ["d1:ai-5ee", [["int", "a"]]],
  ["d1:aiee", [["int", "a"]]],
  ["d1:ai99999999999999999999ee", [["int", "a"]]],
  ["d1:ai-99999999999999999999ee", [["int", "a"]]],
  ["d1:ai 12ee", [["int", "a"]]],
  ["d1:a3:x\x00ye", [["str", "a"]]],
  ["d1:a1:x1:a1:ye", [["str", "a"]]],
  ["d:1:x1:bi1ee", [["str", ""], ["int", "b"]]],
  ["d1:a1:xx:1:be", [["str", "a"], ["str", "x"]]],
  ["d1:ad1:bi1ee1:ci2ee", [["int", "a/b"], ["int", "c"]]],
  ["d1:ad1:bi1x1:ci2ee1:di3ee", [["int", "a/b"], ["int", "a/c"], ["int", "c"], ["int", "d"]]],
  ["d1:ai1e", [["int", "a"]]],
  ["d1:a", [["str", "a"]]],
  ["i5e", [["int", ""]]],
  ["x", [["int", "a"]]],
  ["d1:a-1:xe", [["str", "a"]]],
  ["d1:al1:xi2e-3:abce1:bi4ee", [["int", "b"], ["str", "a"]]],
]
foreach (i, fixture in fixtures) {
  write(fixture[0])
  let results = fixture[1].map(@(q) $"{q[0]}({q[1]})={show(q[0] == "str" ? zep.getStr(path, q[1]) : zep.getInt(path, q[1]))}")
  println($"{i}: {" ".join(results)}")
}
system.remove(path)

println("-- files and arguments")
println(show(zep.getStr(path, "a")))
println(show(zep.getStr(tmp, "a")))
write("d1:ai1ee")
println(show(zep.getInt(path, "a" + "/".join(array(300, "")))))
println(show(zep.getInt(path, "/".join(array(300, "a")))))
system.remove(path)
foreach (f in [@() zep.getStr(1, "a"), @() zep.getStr("a"), @() zep.getInt("a", null)])
  try { println(f()) } catch (e) println(e)
