// The "base64" module: the RFC 4648 vectors, the lenient decoding rules, JSON, blocks, blobs and argument errors.
let base64 = require("base64")
let DataBlock = require("DataBlock")
let {blob} = require("iostream")

let show = @(v) typeof v == "string" ? $"'{v}'" : $"{v}"

println("-- RFC 4648 vectors")
foreach (t in ["", "f", "fo", "foo", "foob", "fooba", "foobar"]) {
  let e = base64.encodeString(t)
  let u = base64.encodeUrlString(t)
  println($"{show(t)} {show(e)} {show(u)} {show(base64.decodeString(e))} {show(base64.decodeUrlString(u))}")
}

println("-- alphabets")
println(base64.encodeString("\xFB\xFF\xBF"))
println(base64.encodeUrlString("\xFB\xFF\xBF"))
println(base64.decodeUrlString("-_-_") == base64.decodeString("+/+/"))
println(base64.decodeUrlString("+/+/") == base64.decodeString("+/+/"))

println("-- lenient decoding")
foreach (t in ["", "=", "=YWJj", "YW Jj", "YW\nJj", "YWJj=YWJj", "YWJ", "YW", "Y", "YWJjZ", "YW*j", "AW*j", "AWAj", "YW-j",
               "YW_j", "YQBi", "AGJj", "\x01\x02\x03\x04", "YWJj\r"])
  println($"{show(t)} {show(base64.decodeString(t))} {show(base64.decodeUrlString(t))}")

println("-- zero bytes")
println(show(base64.encodeString("ab\x00cd")))
let b = blob()
foreach (c in [0x61, 0, 0x62, 0]) b.writen(c, 'b')
println(base64.encodeBlob(b))
println(base64.encodeBlob(blob()))

println("-- JSON and blocks")
println(base64.encodeJson(null))
println(base64.encodeJson({b = 1, a = [true, "x"]}))
println(base64.decodeString(base64.encodeJson({z = 1.5, y = null, x = "q"})))
println(base64.encodeBlk(DataBlock()))
let blk = DataBlock()
blk.a <- 1
println(base64.encodeBlk(blk))

println("-- arguments")
foreach (fn in [@() base64.encodeString(5), @() base64.decodeString(null), @() base64.encodeUrlString([]),
                @() base64.decodeUrlString(1.5), @() base64.encodeBlk(null), @() base64.encodeBlk({}),
                @() base64.encodeBlob(blk), @() base64.encodeBlob("x"), @() base64.encodeString(), @() base64.encodeJson(1, 2)])
  try { println(fn()) } catch (e) println(e)
