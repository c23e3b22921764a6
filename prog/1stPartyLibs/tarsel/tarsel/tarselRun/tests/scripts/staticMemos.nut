// Static memos: a function's cached value never comes from a binding whose contents change, and the memos that
// stay right still give the values they cache.
let log = []
let joined = @() ", ".join(log)
log.append("a")
println(joined())
log.append("b")
println(joined())

// A call at the top level may give a new container each time it runs.
let parts = "a,b".split(",")
let joinedParts = @() "+".join(parts)
println(joinedParts())
parts.append("c")
println(joinedParts())

// A frozen reference still sees what the array it names is given.
let snapshot = freeze(log)
let joinedSnapshot = @() ", ".join(snapshot)
println(joinedSnapshot())
log.append("c")
println(joinedSnapshot())

// A frozen literal and a constant cannot change: their memos stay.
const WORDS = ["x", "y"]
let frozen = freeze(["p", "q"])
let joinedFixed = @() $"{", ".join(WORDS)} {", ".join(frozen)} {"abc".len()}"
println(joinedFixed())
println(joinedFixed())
