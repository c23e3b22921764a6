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

// free variables holding reference values: closures of one call share them and see each other's changes
function makeStack() {
  local items = []
  local last = null
  return {
    push = function(v) { items.append(v); last = v; return items.len() }
    peek = @() last
    all = @() items
    reset = function() { items = []; last = null }
  }
}
let s1 = makeStack(), s2 = makeStack()
let shared = {n = 1}
s1.push(shared)
s1.push("two")
s2.push([3])
println(s1.all().len(), s2.all().len(), s1.peek(), type(s2.peek()), s1.all()[0] == shared)
let kept = s1.all()
s1.reset()
println(kept.len(), s1.all().len(), s1.peek(), kept[0] == shared)

// a loop's own variables are one slot for the whole loop; a local of the body is new in each round
let fromForeach = [], fromFor = [], fromBody = []
foreach (v in ["x", "y", "z"])
  fromForeach.append(@() v)
for (local i = 0; i < 3; i++)
  fromFor.append(@() i)
foreach (v in ["x", "y", "z"]) {
  let copy = v
  fromBody.append(@() copy)
}
let callAll = @(fns) " ".join(fns.map(@(f) f()))
println(callAll(fromForeach), callAll(fromFor), callAll(fromBody))

// a default parameter value is made once, with the closure
function withDefault(x, acc = []) {
  acc.append(x)
  return acc.len()
}
println(withDefault(1), withDefault(2), withDefault(3, []), withDefault(4))

// an outer variable two functions out, changed through the inner closure
function level1() {
  local a = "a"
  return function() {
    let b = "b"
    return function() {
      a += "!"
      return a + b
    }
  }
}
let innermost = level1()()
println(innermost(), innermost())

// this: a method taken from an instance is unbound; bindenv fixes it, weakly
class Greeter {
  name = null
  constructor(n) { this.name = n }
  function greet() { return "hi " + this.name }
}
let greet = Greeter("ann").greet
println(greet.bindenv(Greeter("bob"))(), greet.call(Greeter("cy")), greet.pcall({name = "table"}))
let named = @() this?.name ?? "gone"
let alive = {name = "alive"}
function boundToTemporary() {
  let temporary = {name = "temporary"}
  return named.bindenv(temporary)
}
println(named.bindenv(alive)(), boundToTemporary()())
let outerTable = {k = 1}
function usesTable() { return outerTable.k }
let fv = usesTable.getfreevar(0)
println(fv.name, fv.value == outerTable)
