// generators: yield, resume, return value and foreach over a generator
function range(n) {
  for (local i = 0; i < n; i++)
    yield i * i
  return null
}
foreach (v in range(4))
  print(v, "")
println()
local g = (function() { yield "a"; yield "b"; return "end" })()
println(resume g, resume g, resume g)

// what a generator yields arrives whole, reference values and scalars alike, and a return ends it
let box = {name = "box"}
let list = ["list"]
class Thing {}
let thing = Thing()
let values = [null, false, 3, 0.5, "str", box, list, thing, Thing, print]
function each(vals) {
  foreach (v in vals)
    yield v
  return "done"
}
let seen = []
foreach (i, v in each(values))
  seen.append($"{i}:{type(v)}{v == values[i] ? "" : " differs"}")
println(" ".join(seen))
let direct = each(values)
let same = values.map(@(v) resume direct == v)
println(same.filter(@(s) s).len(), resume direct, direct.getstatus())
try { resume direct } catch (e) { println(e) }

// free variables and parameters of a generator; yields inside try and loops; a generator driving another
function counter(from, step) {
  local n = from
  while (true) {
    try {
      if (n > from + 3 * step)
        throw $"past {n}"
      yield n
    } catch (err) {
      yield err
      return null
    }
    n += step
  }
}
let c = counter(10, 5)
println(", ".join([0, 1, 2, 3, 4].map(@(_) resume c)))
function pairs(gen) {
  local prev = null
  foreach (v in gen) {
    if (prev != null)
      yield [prev, v]
    prev = v
  }
}
let joined = []
foreach (p in pairs(counter(1, 1)))
  joined.append($"{p[0]}-{p[1]}")
println(" ".join(joined))

// a generator method sees its instance as this while it runs
class Bag {
  items = null
  constructor(items) { this.items = items }
  function walk() {
    foreach (i in this.items)
      yield i * 10
  }
}
let bag = Bag([1, 2, 3])
local total = 0
foreach (v in bag.walk())
  total += v
println(total, typeof bag.walk(), bag.walk().getstatus())
