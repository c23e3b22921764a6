// Modules loaded during the analysis: exported fields are checked, failing loads are missing modules.
let lib = require("lib.nut")
let again = require("lib.nut")
let t = require_optional("throws.nut")
let c = require_optional("circular.nut")
let n = require_optional("absent.nut")
return [lib.exported, lib.missing, again, t, c, n]
