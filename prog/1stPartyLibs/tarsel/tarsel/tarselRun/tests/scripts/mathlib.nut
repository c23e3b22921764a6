// math, hashing and the generator through the root table and the math module
let math = require("math")
println(math.sqrt(4), type(math.PI), math.clamp(3, 0, 2))
::srand(1)
println(::rand(), ::rand())
math.srand(1)
println(math.rand(), ::RAND_MAX)
println(::min(3, 2.5), ::max(2, 2.0), type(::max(2, 2.0)), ::min(1, 5, -3, 7), ::max(4, 9, 9.0))
try { ::min(1, "a") } catch (e) { println(e) }
try { ::max(1, 2, "a") } catch (e) { println(e) }
try { ::clamp(5, 10, 0) } catch (e) { println(e) }
println(::clamp(-1, 0, 10), ::clamp(11, 0, 10), ::clamp(5.5, 0, 10))
println(::asin(2), ::asin(-2), ::acos(-3), ::acos(3))
println(::round(-2.5), ::floor(-0.5), ::ceil(0.2), type(::floor(1)))
println(::abs(-9223372036854775807 - 1), ::abs(-5), ::abs(-2.5), ::fabs(-3))
println(::PI, ::FLT_MAX, ::FLT_MIN)
println(::hash([1, 2]) == ::hash([3, 4]), ::deep_hash([1, 2]) == ::deep_hash([1, 3]), ::deep_hash([1, 2]) == ::deep_hash([1, 2]))
println(::hash("abc") == ::hash("abc"), ::hash("abc") == ::hash("abd"), ::hash(1) >= 0, ::hash(1.5) == ::hash(1.5))
println(::deep_hash({a = [1, {b = 2}]}, 4) == ::deep_hash({a = [1, {b = 3}]}, 4), ::deep_hash({a = [1, {b = 2}]}, 3) == ::deep_hash({a = [1, {b = 3}]}, 3))
try { ::deep_hash([], 0) } catch (e) { println(e) }
try { ::hash(@() 1) } catch (e) { println(e) }
try { ::deep_hash([1, @() 1]) } catch (e) { println(e) }
println(::sqrt(16), ::pow(2, 10), ::exp(0), ::log(1), ::atan2(1, 1))
