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
