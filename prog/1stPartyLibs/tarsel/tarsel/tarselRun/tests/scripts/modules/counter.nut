// required twice by baselib.nut: runs once
println("counter runs as", __name__)
return {count = 1, inner = require("sub/inner.nut")}
