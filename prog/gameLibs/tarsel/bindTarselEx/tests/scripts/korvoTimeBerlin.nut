// korvo.time under TZ=Europe/Berlin: local tables and round trips across both 2024 changes; values from date -d @T
let t = require("korvo.time")
let fields = ["year", "month", "day", "hour", "min", "sec", "dayOfWeek"]
let show = @(tbl) " ".join(fields.map(@(k) tbl[k]))

// Winter, summer, the last second before and the first after each change.
foreach (u in [0, 1709210096, 1711846799, 1711846800, 1720000000, 1729987199, 1729994400]) {
  let tbl = t.unixtime_to_local_timetbl(u)
  println(u, " local ", show(tbl), " utc ", show(t.unixtime_to_utc_timetbl(u)), " back ",
          t.local_timetbl_to_unixtime(tbl) == u, " ", t.format_unixtime("%Y-%m-%d %H:%M:%S %Z", u))
}

// The skipped hour moves forward; in the repeated hour mktime picks one of the two times.
println(t.local_timetbl_to_unixtime({year = 2024, month = 2, day = 31, hour = 2, min = 30}) - 1711846800)
println([1729989000, 1729992600].contains(t.local_timetbl_to_unixtime({year = 2024, month = 9, day = 27, hour = 2, min = 30})))

println(t.local_timetbl_to_unixtime({}), " ", t.utc_timetbl_to_unixtime({}))
println(t.local_timetbl_to_unixtime({year = -2147483648}), " ", t.local_timetbl_to_unixtime({year = 2147483647}))
