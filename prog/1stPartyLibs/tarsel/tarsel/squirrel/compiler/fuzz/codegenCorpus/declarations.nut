@@"module doc"
import "m" as M
from "n" import a, b as c, *
enum E { A, B = 10, C = -1.5, D = "s" }
global const G = 1
const function [pure] k() { return 1 }
function [nodiscard] f(a: int|float, b = 1, ...): string { @@"doc" return a }
local t = { a, "k": 1, [k] = 2, function g() {} }
local C = class (Base) { static x = 1; constructor(a) { base.constructor(a) } function m() { return this.x } }
local l = @(x) x + 1
