// Modules loaded during the analysis: exported fields are checked, failing loads are missing modules, and the
// findings of the modules' compiles come under each module's own name.
let lib = require("lib.nut")
let again = require("lib.nut")
let t = require_optional("throws.nut")
let c = require_optional("circular.nut")
let n = require_optional("absent.nut")
let long = require("warns_under_a_long_name.nut")
let short = require("w.nut")
return [lib.exported, lib.missing, again, t, c, n, long.value, short.value]
