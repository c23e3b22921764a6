// korvo.time under TZ=UTC: clocks, UTC and local time tables, formatting, argument checks; values from date -u -d @T
let t = require("korvo.time")
let fields = ["year", "month", "day", "hour", "min", "sec", "dayOfWeek"]
let show = @(tbl) tbl == null ? "null" : $"{tbl.len()}: " + " ".join(fields.map(@(k) tbl[k]))
let tryCall = function(f) {
  try
    return f()
  catch (e)
    return $"error: {e}"
}

let t0 = t.ref_time_ticks()
let us = t.get_time_usec(t0)
println(us >= 0 && us < 60000000, typeof t.get_time_msec(), t.get_local_unixtime() - ::time() <= 1)

foreach (u in [0, 1709210096, 1711846800, -1])
  println(u, " utc ", show(t.unixtime_to_utc_timetbl(u)), " local ", show(t.unixtime_to_local_timetbl(u)))

foreach (tbl in [{}, {year = 2000, month = 1, day = 29}, {year = 2021, month = 12, day = 1}, {year = "2000"},
                 {sec = 59.9}, {day = 0}, {sec = 60}, {year = 0x1_0000_07B2, dayOfWeek = 3, other = 1},
                 {year = -2147483648}, {year = 2147483647}, t.unixtime_to_utc_timetbl(1709210096)])
  println(t.utc_timetbl_to_unixtime(tbl), " ", t.local_timetbl_to_unixtime(tbl))

println(t.format_unixtime("%Y-%m-%d %H:%M:%S", 1709210096), "|", t.format_unixtime("", 0), "|")
let fits = "%Y".join(array(16, "")) + "abc" // 15 years and 3 letters: 63 characters
println(t.format_unixtime(fits, 0).len(), "|", t.format_unixtime(fits + "d", 0), "|")

// A year beyond an int: no table, no text.
println(show(t.unixtime_to_utc_timetbl(1 << 62)), " ", show(t.unixtime_to_local_timetbl(1 << 62)), " |",
        t.format_unixtime("%Y", 1 << 62), "|")

println(tryCall(@() t.format_unixtime(5, 0)))
println(tryCall(@() t.format_unixtime("%Y", "0")))
println(tryCall(@() t.get_time_usec(null)))
println(tryCall(@() t.unixtime_to_utc_timetbl("0")))
println(tryCall(@() t.utc_timetbl_to_unixtime([])))
println(tryCall(@() t.unixtime_to_local_timetbl()))
println(tryCall(@() t.get_time_msec(1)))
