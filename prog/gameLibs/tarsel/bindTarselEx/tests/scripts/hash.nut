// The "hash" module: digests, CRC-32 with start values, file errors, UUID text and argument checks.
let hash = require("hash")
let system = require("system")
let {file} = require("io")

println("-- digests")
foreach (t in ["", "abc", "a\x00b", "a"])
  println($"{hash.md5(t)} {hash.sha1(t)}\n{hash.sha256(t)}\n{hash.sha3_256(t)}")

println("-- crc32")
let crcs = [
  [@() hash.crc32("abc"), @() hash.crc32_int("abc")],
  [@() hash.crc32("abc", 0), @() hash.crc32_int("abc", 0)],
  [@() hash.crc32(""), @() hash.crc32("", 0)],
  [@() hash.crc32("", -1), @() hash.crc32("abc", -1)],
  [@() hash.crc32("def", ~hash.crc32_int("abc")), @() hash.crc32("abcdef")],
  [@() hash.crc32_int("abc", 0x1FFFFFFFF), @() hash.crc32_int("\xFF\xFF\xFF\xFF")],
  [@() hash.crc32("a\x00b"), @() hash.crc32("a")],
]
foreach (pair in crcs)
  println($"{pair[0]()} {pair[1]()}")

println("-- files")
let tmp = system.getenv("TMPDIR") ?? "/tmp"
let path = $"{tmp}/hash_{hash.create_guid()}.bin"
let f = file(path, "wb")
f.close()
foreach (fn in [@() hash.file_sha256(path), @() hash.file_sha3_256(path), @() hash.file_sha256($"{path}.missing"),
                @() hash.file_sha3_256($"{path}.missing")])
  try { println(fn()) } catch (e) println(e.replace(path, "PATH"))
let g = file(path, "wb")
g.writestring("a\x00b")
g.close()
println(hash.file_sha256(path) == hash.sha256("a\x00b"))
println(hash.file_sha3_256(path) == hash.sha3_256("a\x00b"))
system.remove(path)

println("-- create_guid")
let a = hash.create_guid()
let b = hash.create_guid()
println($"{a.len()} {a != b} {a[8].tochar()}{a[13].tochar()}{a[18].tochar()}{a[23].tochar()} {a[14].tochar()} {"89ab".indexof(a[19].tochar()) != null}")

println("-- arguments")
foreach (fn in [@() hash.md5(5), @() hash.md5(), @() hash.sha1("a", "b"), @() hash.crc32("a", "b"), @() hash.crc32("a", 1.5),
                @() hash.create_guid("x"), @() hash.file_sha256(null)])
  try { println(fn()) } catch (e) println(e)
