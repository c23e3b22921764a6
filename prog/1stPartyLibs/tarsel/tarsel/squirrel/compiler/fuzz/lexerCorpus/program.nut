function f(a, ...) { return ::g(a, vargv) }
class C (B) { static x = 1; constructor() {} }
