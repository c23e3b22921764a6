// korvo.iso8601: rejected text gives null, seconds truncate toward zero, formatting and the argument checks.
let iso = require("korvo.iso8601")
let tryCall = function(f) {
  try
    return f()
  catch (e)
    return $"error: {e}"
}

foreach (text in ["1970-01-01T00:00:00Z", "1970-01-01T00:00:00.001Z", "2000-02-29", "2100-02-29",
                  "2024-05-17T10:20:30.9999Z", "2024-05-17T10:20:60Z", "2024-05-17 10:20:30Z",
                  "1970-01-01T00:30:00+01:00", "1970-01-01T00:00:00.999+00:00", "20240517T102030,5-0430"])
  println(text, " ", iso.parse_msec(text), " ", iso.parse_unix_time(text))

foreach (ms in [0, -5, 1500, 86400000, 1715941230123])
  println(ms, " ", iso.format_msec(ms))
foreach (s in [0, -5, 86400, 1715941230, 1 << 62, -(1 << 62)])
  println(s, " ", $"'{iso.format_unix_time(s)}'")

let t = iso.parse_msec("2024-05-17T10:20:30.123+03:00")
println(iso.format_msec(t), " ", iso.format_unix_time(iso.parse_unix_time("2024-05-17T10:20:30.123+03:00")))
println(tryCall(@() iso.parse_msec(5)))
println(tryCall(@() iso.format_msec("5")))
println(tryCall(@() iso.format_unix_time(1.5)))
println(tryCall(@() iso.parse_msec()))
