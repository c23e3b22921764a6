// classes and instances: fields with reference defaults, static members, constructors, base classes, member lookup
// through the class and the type methods, the built-in type classes, locking and the errors of the member operations
let types = require("types")

class Point {
  x = 0
  y = 0
  static origin = "static"
  tags = []
  constructor(x, y) {
    this.x = x
    this.y = y
  }
  function len2() { return this.x * this.x + this.y * this.y }
  function _tostring() { return $"({this.x}, {this.y})" }
}
let p = Point(3, 4), q = Point(1, 2)
println(p, q, p.len2(), Point.origin, p.origin, Point.x, Point.len2 == p.len2)
// a field's default is copied by reference: every instance starts with the same array
p.tags.append("shared")
println(q.tags.len(), p.tags == q.tags, Point.tags.len())

class Point3 (Point) {
  z = 0
  constructor(x, y, z) {
    base.constructor(x, y)
    this.z = z
  }
  function len2() { return base.len2() + this.z * this.z }
  function _tostring() { return $"({this.x}, {this.y}, {this.z})" }
}
let r = Point3(1, 2, 2)
println(r, r.len2(), r instanceof Point, r instanceof Point3, p instanceof Point3, r.getclass() == Point3,
  Point3.getbase() == Point, Point.getbase(), Point3.origin, r.tags == p.tags)

// the members of a class and of an instance, by name (an instance gives its own field values)
function members(o) {
  let names = []
  foreach (k, v in o)
    names.append(type(v) == "integer" ? $"{k}={v}" : $"{k}:{type(v)}")
  return " ".join(names.sort())
}
println(members(Point))
println(members(r))

// raw access, swap, a new instance without its constructor, clone
println(p.rawget("x"), p.rawin("x"), p.rawin("nope"), p.hasindex("len2"), Point.rawget("origin"), Point.rawin("z"))
println(p.rawset("x", 10) == p, p.x, p.swap("x", "y") == p, p.x, p.y)
try { p.rawget("nope") } catch (e) { println(e) }
let bare = Point.instance()
println(bare.x, bare.y, bare.tags == p.tags)
let c = clone p
c.x = 99
println(c.x, p.x, c.tags == p.tags, c.getclass() == Point)
try { clone Point } catch (e) { println(e) }
println(p.getmetamethod("_tostring") != null, p.getmetamethod("_add"), Point.getmetamethod("_tostring") != null)
try { p.getmetamethod("_nope") } catch (e) { println(e) }

// what may change once a class is locked: methods and the defaults of its fields, not new fields; instances take no
// new slots
class Open {
  f = 1
}
Open.late <- "before"
Open.method <- function() { return this.f * 2 }
let open = Open()
println(open.late, open.method())
try { Open.latefield <- 2 } catch (e) { println(e) }
Open.latemethod <- @() "added after"
Open.f <- 5
println(open.latemethod(), Open().f, open.f)
try { open.newslot <- 1 } catch (e) { println(e) }
try { println(open.missing) } catch (e) { println(e) }
try { open.missing = 1 } catch (e) { println(e) }
try { open.method = 1 } catch (e) { println(e) }
try { Open.f = 2 } catch (e) { println(e) }

// constructors: the instance is the result whatever the constructor returns; none takes no arguments
class Returns {
  constructor() { return "ignored" }
}
class Empty {}
println(type(Returns()), type(Empty()))
try { Empty(1) } catch (e) { println(e) }
let notAClass = 5
try { class Bad (notAClass) {} } catch (e) { println(e) }
try { class BadInt (types.Integer) {} } catch (e) { println(e) }
try { p instanceof notAClass } catch (e) { println(e) }

// the built-in type classes: constructors, classof and instanceof
println(types.Integer("12"), types.Integer(2.9), types.Integer(true), types.Float("2.5x"), types.Bool(0.0),
  types.String(null), types.Array(2, "x").len(), types.Table().len(), types.Null())
try { types.Instance() } catch (e) { println(e) }
try { types.Integer("abc") } catch (e) { println(e) }
println(types.classof(5) == types.Integer, types.classof(p) == Point, types.classof(print) == types.Function,
  types.classof(@() 1) == types.Function, types.classof("s") == types.String)
println(5 instanceof types.Integer, 5 instanceof types.Float, print instanceof types.Function,
  (@() 1) instanceof types.Function, p instanceof types.Instance, "s" instanceof types.String, null instanceof Point)

// a member of a value comes first, its type's methods after; .$ reads only the type's methods
let withLen = {len = 5, keys = "mine"}
println(withLen.len, withLen.$len(), withLen.keys, withLen.$keys().len(), [1, 2].len(), "abc".len())
try { println(withLen.$missing) } catch (e) { println(e) }
