// A module that requires the file that requires it.
let back = require("main.nut")
return back
