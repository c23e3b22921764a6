// class metamethods: each result arrives whole, reference values and scalars alike, through literal and computed keys,
// as an operand, a local's initializer, an argument and a return value, in the main function and in nested ones
#allow-delete-operator

let vals = { i = 5, s = "str", t = {a = 1}, a = [1, 2] }
class G { function _get(k) { if (k in vals) return vals[k]; throw null } }
let g = G()
println(g.i)
println(g.s)
println(typeof g.t)
println(typeof g["a"])
class V { x = 0; constructor(a) { this.x = a }
  function _unm() { return this.getclass()(-this.x) }
  function _tostring() { return "V" + this.x } }
println(-V(3))
class D { store = null; constructor() { this.store = {} }
  function _get(k) { if (k in this.store) return this.store[k]; throw null }
  function _newslot(k, v) { this.store[k] <- "new:" + v } }
let d = D(); d.beta <- 2
println(d.beta)

// a value of every kind, and a text that tells which one arrived
class Tag {
  name = null
  constructor(n) { this.name = n }
}
let box = {name = "box"}
let pair = ["pair", 2]
let tag = Tag("tag")
let fn = @() "fn"
let kinds = [null, false, 7, 2.5, "str", box, pair, tag, Tag, fn, print]

function describe(v) {
  let t = type(v)
  if (t == "table")
    return $"table:{v.name}"
  if (t == "array")
    return $"array:{v[0]}"
  if (t == "instance")
    return $"instance:{v.name}"
  if (t == "class")
    return v == Tag ? "class:Tag" : "class"
  if (t == "function")
    return v == fn ? "function:fn" : v == print ? "function:print" : "function"
  return $"{t}:{v}"
}

// every metamethod returns the value the instance holds
class Meta {
  v = null
  constructor(v) { this.v = v }
  function _get(_k) { return this.v }
  function _set(_k, _val) { return this.v }
  function _newslot(_k, _val) { return this.v }
  function _delslot(_k) { return this.v }
  function _add(_o) { return this.v }
  function _sub(_o) { return this.v }
  function _mul(_o) { return this.v }
  function _div(_o) { return this.v }
  function _modulo(_o) { return this.v }
  function _unm() { return this.v }
  function _typeof() { return this.v }
  function _call(_env, ...) { return this.v }
  function _cmp(_o) { return this.v }
  function _tostring() { return this.v }
}
// the metamethods reach a derived class unchanged
class SubMeta (Meta) {}

function id(x) { return x }
function viaReturn(m) { return m.missing }
function viaReturnComputed(m, key) { return m[key] }

// the values of the member, operator, call and type metamethods at several sites of a nested frame
function nested(m, key) {
  let lit = m.missing
  let comp = m[key]
  let del = delete m.missing
  let delComp = delete m[key]
  let neg = -m
  return [lit, comp, del, delComp, neg, id(m.missing), id(m[key]), id(-m), viaReturn(m), viaReturnComputed(m, key),
    true ? m.missing : null, m + 1, m - 1, m * 1, m / 1, m % 1, typeof m, m(), m(1, 2), id(m + 1), id(typeof m)]
}

// the names of the sites whose value differs from v, or how many sites agree
function judge(v, got) {
  let differ = []
  foreach (i, x in got)
    if (type(x) != type(v) || x != v)
      differ.append($"{i}={describe(x)}")
  return differ.len() == 0 ? $"{got.len()} sites alike" : " ".join(differ)
}

foreach (v in kinds) {
  let m = Meta(v)
  let key = "k"
  let top = [m.missing, m[key], delete m.missing, -m, m + 1, m - 1, m * 1, m / 1, m % 1, typeof m, m(), id(m.missing),
    id(-m), viaReturn(m)]
  println(describe(v), "main:", judge(v, top), "nested:", judge(v, nested(m, key)), "derived:",
    judge(v, nested(SubMeta(v), key)))
}

// _set and _newslot: the assignment's value is the value assigned, whatever the metamethod returns
let log = []
class Store {
  function _set(k, val) { log.append($"set {k}={describe(val)}"); return "ignored" }
  function _newslot(k, val) { log.append($"newslot {k}={describe(val)}"); return "ignored" }
  function _delslot(k) { log.append($"delslot {k}"); return box }
}
let st = Store()
let stKey = "computed"
foreach (v in [7, "str", box, pair, tag]) {
  let a = (st.field = v)
  let b = (st[stKey] = v)
  let c = (st.slot <- v)
  let e = (st[stKey] <- v)
  println(describe(a), describe(b), describe(c), describe(e))
}
println(", ".join(log.slice(0, 4)), "...", log.len())
println(describe(delete st.gone), describe(delete st[stKey]), log.top())

// _cmp: an integer result is the three-way value itself and orders the operands; anything else is refused
class Order {
  r = null
  constructor(r) { this.r = r }
  function _cmp(_o) { return this.r }
}
foreach (r in [-3, 0, 7]) {
  let a = Order(r), b = Order(r)
  println(r, a <=> b, a < b, a <= b, a > b, a >= b)
}
foreach (r in [null, 1.5, "1", box]) {
  try { println(Order(r) < Order(r)) } catch (e) { println(describe(r), e) }
}
let same = Order(9)
println(same <=> same, same == same, Order(9) == Order(9))

// _tostring: a string result is the text; any other result gives the default rendering of the instance (Meta's _get
// would answer the method name tostring before the default methods)
class Shown {
  v = null
  constructor(v) { this.v = v }
  function _tostring() { return this.v }
}
foreach (v in ["text", "", 5, null, box]) {
  let m = Shown(v)
  let s = m.tostring()
  let rendered = s.startswith("(instance : 0x")
  println(describe(v), rendered ? "rendered" : $"'{s}'", rendered || ("<" + m + ">") == $"<{v}>")
}

// _nexti: each key it returns, of any kind, reaches the loop, and the value comes through _get
class Walk {
  keys = null
  constructor(k) { this.keys = k }
  function _nexti(prev) {
    let i = prev == null ? 0 : this.keys.indexof(prev) + 1
    return i < this.keys.len() ? this.keys[i] : null
  }
  function _get(k) { return [k] }
}
foreach (k, v in Walk([false, 7, 2.5, "str", box, pair, tag, Tag, fn]))
  println("nexti", describe(k), describe(v[0]), v[0] == k)
foreach (_k, _v in Walk([]))
  println("never")
class BadWalk {
  function _nexti(_prev) { return "nokey" }
  function _get(_k) { throw null }
}
try { foreach (k in BadWalk()) println(k) } catch (e) { println(e) }

// _cloned: the copy is the result, whatever the metamethod returns; it sees the copy as this and the original
class Sheep {
  wool = null
  copies = 0
  constructor(w) { this.wool = w }
  function _cloned(orig) {
    this.copies = orig.copies + 1
    log.append(this != orig && this.wool == orig.wool ? "cloned" : "wrong")
    return box
  }
}
let dolly = Sheep(pair)
let copy = clone dolly
println(type(copy), copy.getclass() == Sheep, copy.copies, copy.wool == pair, log.top(), (clone copy).copies)

// _lock: called once, with the class as this, when the class is first instantiated or inherited from
let locks = []
class Lockable {
  function _lock() { locks.append(type(this)); return tag }
}
println(locks.len(), Lockable() instanceof Lockable, locks.len(), type(Lockable()), ", ".join(locks))
class Later {
  function _lock() { locks.append("Later"); return null }
}
class LaterChild (Later) {}
println(", ".join(locks), LaterChild.getbase() == Later, Later.lock() == Later, locks.len())

// _call: the metamethod gets the call's this value first, then the arguments
class Callable {
  function _call(env, a = null, b = null) { return [env, a, b] }
}
let callable = Callable()
let holder = {c = callable}
let callres = holder.c("x", pair)
println(callres[0] == holder, callres[1], describe(callres[2]), describe(callable(box)[1]))

// _typeof: any value, while the base function type() ignores it
class Typed {
  t = null
  constructor(t) { this.t = t }
  function _typeof() { return this.t }
}
println(typeof Typed("custom"), describe(typeof Typed(box)), describe(typeof Typed(7)), type(Typed("custom")))

// compound assignment, increments and arithmetic through metamethods on a missing member
class Counter {
  store = null
  constructor() { this.store = {n = 1} }
  function _get(k) { if (k in this.store) return this.store[k]; throw null }
  function _set(k, v) { if (k in this.store) { this.store[k] = v; return null } throw null }
}
let ctr = Counter()
ctr.n += 4
ctr.n++
let before = ctr.n++
let after = ++ctr.n
println(ctr.n, before, after, ctr.store.n)
try { ctr.other += 1 } catch (e) { println(e) }
class Vec {
  x = 0
  constructor(x) { this.x = x }
  function _add(o) { return this.getclass()(this.x + (o instanceof this.getclass() ? o.x : o)) }
  function _tostring() { return $"Vec({this.x})" }
}
local acc = Vec(1)
acc += Vec(2)
acc += 3
println(acc, acc + 0.5, Vec(1) + Vec(2) + Vec(3))
// the operands keep their order next to a literal too: the metamethod is looked for on the left operand only
let one = 1
println(Vec(1) + 1, Vec(1) + one)
try { println(1 + Vec(1)) } catch (e) { println(e) }
try { println(one + Vec(1)) } catch (e) { println(e) }
try { println(Vec(1) - 1) } catch (e) { println(e) }
try { println(-Vec(1)) } catch (e) { println(e) }
