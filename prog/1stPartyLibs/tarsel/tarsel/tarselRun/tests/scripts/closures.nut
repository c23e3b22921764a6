// closures: shared outers, counters, default parameters, recursion by name, classes
function counter() {
  local n = 0
  return { inc = function() { n++; return n }, get = function() { return n } }
}
local c = counter()
c.inc(); c.inc()
println("count", c.get())
local function add(a, b = 10) { return a + b }
println(add(1), add(1, 2))
local function fact(n) { return n <= 1 ? 1 : n * fact(n - 1) }
println(fact(10))
local x = 1
local function outer() {
  local function inner() { x += 5; return x }
  return inner()
}
println(outer(), x)
class Animal {
  name = null
  constructor(n) { this.name = n }
  function speak() { return this.name + " makes a sound" }
}
class Dog (Animal) {
  function speak() { return base.speak() + ": woof" }
}
println(Dog("rex").speak())
enum Color { RED, GREEN = 5 }
const LIMIT = 3
println(Color.RED, Color.GREEN, LIMIT)
local {a, b = 7} = {a = 1}
local [p, q] = [8, 9]
println(a, b, p, q)
// returns while an outer of a caller is open: the callee's own captured local is closed, the caller's stays shared
local function keep(v) { local w = v * 2; return @() w + x }
local k1 = keep(1), k2 = keep(2)
x = 100
local function plain(v) { return v + 1 }
println(plain(plain(1)), k1(), k2(), outer(), k1())
