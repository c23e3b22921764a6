// Nothing to report.
let t = {a = 1}
return t.a
