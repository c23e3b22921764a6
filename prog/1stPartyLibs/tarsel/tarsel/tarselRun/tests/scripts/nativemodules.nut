// the native modules tarselRun registers as the launcher does, reached by require and by import statements
import "math"
from "datetime" import date
from "io" import file, stdout
from "iostream" import blob
println(", ".join(require("tarsel.native_modules")))
println(math.PI == ::PI, date(0, 'u').year, stdout instanceof file, typeof blob(2), typeof require("string").format)
println(typeof ::getenv, typeof ::stdout, typeof ::file, require("system").getenv("TARSEL_SURELY_UNSET") == null)
