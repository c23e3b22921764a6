// The module "json": parse and write texts and zstd blobs, and the errors scripts see.
let { parse_json, parse_json_from_zstd_stream, object_to_json_string, object_to_zstd_json } = require("json")
let { blob } = require("iostream")

let function attempt(f) {
  try
    return f()
  catch (e)
    return $"error: {e}"
}

println(parse_json("5"), parse_json("null"), parse_json("[1, 2,]").len())
println(attempt(@() parse_json("")))
println(attempt(@() parse_json("{\"a\" 1}")))
let t = { b = 1, a = [1, 2] }
println(object_to_json_string(t))
println(object_to_json_string(t, true))
println(attempt(@() object_to_json_string(t, 1)))
let z = object_to_zstd_json({ s = "x\x00y", n = [1, 2.5, true, null], k = { d = "é" } })
let back = parse_json_from_zstd_stream(z)
println(back.s.len(), back.n[1], back.n[2], back.k.d)
println(attempt(@() parse_json_from_zstd_stream(blob())))
println(attempt(@() parse_json_from_zstd_stream(class {}())))
