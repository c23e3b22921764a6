#!/usr/bin/python3
# Random Tarsel programs for the analyzer: declarations, branches, loops, switches, closures, tables, classes,
# destructuring, requires and near-duplicate code, mostly valid so that the analysis runs over them.
# Usage: randomScripts.py OUTDIR COUNT [SEED]; writes OUTDIR/r00000.nut ... and the modules they require.
import os, random, re, sys

MODULES = 4
MODULE_TEXT = [
    "return {id = 1, name = \"m0\", scale = @(x, k = 2) x * k, list = [1, 2, 3]}\n",
    "return {value = null, get = function() { return 5 }, nested = {a = 1}}\n",
    "local M = class { x = 1; constructor(v = 0) { this.x = v } function get() { return this.x } }\n"
    "return {M = M, inst = M(3)}\n",
    "return null\n",
]

NAMES = ["a", "b", "c", "d", "x", "y", "i", "j", "k", "n", "s", "t", "v", "total", "count", "name", "item",
         "isReady", "hasItems", "getValue", "value", "_tmp", "_p", "res", "list", "opts", "cfg", "obj"]
FUNCS = ["foo", "bar", "helper", "getData", "isValid", "makeCtor", "setCtor", "compute", "hasData", "loadIt"]
FIELDS = ["x", "y", "len", "name", "value", "list", "get", "count", "id", "missing", "isOk", "each", "append",
          "extend", "clear", "filter", "map", "reduce", "tostring", "slice"]
GLOBALS = ["print", "println", "assert", "type", "require", "require_optional", "persist", "logFmt", "min", "max",
           "array", "split", "loc", "mkWatched", "format", "getroottable", "freeze"]
# The names of GLOBALS the bindings lack, declared by each program.
DECLARED_GLOBALS = ["logFmt", "min", "max", "split", "loc", "mkWatched", "format", "isReadyFn", "hasItemsFn"]
BINOPS = ["+", "-", "*", "/", "%", "==", "!=", "<", "<=", ">", ">=", "&&", "||", "??", "&", "|", "^", "<<", ">>",
          "in", "<=>", "instanceof"]
COMPOUND = ["=", "=", "=", "+=", "-=", "*=", "/=", "%="]


class Gen:
    def __init__(self, rng):
        self.r = rng
        self.scopes = [set()]
        self.assignable = set()
        self.loops = 0
        self.switches = 0
        self.funcs = 0
        self.lines = []
        self.indent = 0
        self.counter = 0

    def pick(self, seq):
        return self.r.choice(seq)

    def chance(self, p):
        return self.r.random() < p

    def known(self):
        names = [n for s in self.scopes for n in s]
        return names

    def name(self):
        known = self.known()
        return self.pick(known) if known else self.pick(GLOBALS)

    def fresh(self, pool=NAMES + FUNCS):
        # Declared names are unique: the compiler refuses a name that hides a local of the same function.
        self.counter += 1
        return "%s%d" % (self.pick(pool), self.counter)

    def target(self):
        # A name assignments and increments may change: a local variable or a parameter.
        known = [n for n in self.known() if n in self.assignable]
        return self.pick(known) if known else "acc"

    def emit(self, text):
        self.lines.append("  " * self.indent + text)

    def literal(self):
        k = self.r.randrange(8)
        if k == 0:
            return str(self.r.randrange(-3, 100))
        if k == 1:
            return "%d.%d" % (self.r.randrange(10), self.r.randrange(10))
        if k == 2:
            return self.pick(["\"text\"", "\"%d %s\"", "\"a\"", "\"../x\"", "\"..x\"", "\"100%%\"", "\"%d\"", "\"\""])
        if k == 3:
            return self.pick(["true", "false"])
        if k == 4:
            return "null"
        return str(self.r.randrange(5))

    def expr(self, depth=0):
        if depth > 2 or self.chance(0.3 + 0.2 * depth):
            return self.literal() if self.chance(0.35) else self.name()
        k = self.r.randrange(20)
        e = lambda: self.expr(depth + 1)
        if k < 4:
            return "%s %s %s" % (e(), self.pick(BINOPS), e())
        if k == 4:
            return "(%s)" % e()
        if k == 5:
            return "%s ? %s : %s" % (e(), e(), e())
        if k == 6:
            return "%s(%s)" % (self.pick(["!", "-", "~", "typeof "]), e())
        if k == 7:
            return "%s%s%s" % (self.name(), self.pick([".", "?."]), self.pick(FIELDS))
        if k == 8:
            return "%s%s%s]" % (self.name(), self.pick(["[", "?["]), e())
        if k in (9, 10):
            callee = self.pick([self.name(), self.name(), self.pick(GLOBALS),
                                "%s.%s" % (self.name(), self.pick(FIELDS)), "%s?.%s" % (self.name(), self.pick(FIELDS))])
            args = ", ".join(e() for _ in range(self.r.randrange(4)))
            return "%s%s(%s)" % (callee, self.pick(["", "", "", "?"]), args)
        if k == 11:
            params = [self.fresh(NAMES[:8]) for _ in range(self.r.randrange(3))]
            self.scopes.append(set(params))
            text = "@(%s) %s" % (", ".join(params), e())
            self.scopes.pop()
            return text
        if k == 12:
            return "{%s}" % ", ".join("%s = %s" % (k, e()) for k in self.r.sample(FIELDS, self.r.randrange(4)))
        if k == 13:
            return "[%s]" % ", ".join(e() for _ in range(self.r.randrange(4)))
        if k == 14:
            return "%s%s" % (self.target(), self.pick(["++", "--"])) if self.chance(0.5) else "++%s" % self.target()
        if k == 15:
            return "%s ?? %s" % (e(), self.literal())
        if k == 16 and depth < 2:
            return self.funcExpr(depth + 1)
        if k == 17:
            return "%s && %s || %s" % (e(), e(), e())
        if k == 18:
            return "type(%s) == \"%s\"" % (self.name(), self.pick(["string", "null", "table", "integer"]))
        return "%s == null" % self.name()

    def funcExpr(self, depth):
        params = self.params()
        body = self.sub(lambda: self.body(depth + 1, True), params)
        return "function(%s) {\n%s\n%s}" % (", ".join(params), body, "  " * self.indent)

    def params(self):
        out = [self.fresh() for _ in range(self.r.randrange(4))]
        if out and self.chance(0.3):
            out[-1] = "%s = %s" % (out[-1], self.literal())
        elif self.chance(0.1):
            out.append("...")
        return out

    def sub(self, fn, declared=()):
        saved = self.lines, self.indent, self.loops, self.switches
        self.loops = self.switches = 0
        self.lines = []
        self.indent = saved[1] + 1
        self.scopes.append(set(p.split(" ")[0] for p in declared if p != "..."))
        self.assignable.update(self.scopes[-1])
        fn()
        self.scopes.pop()
        text = "\n".join(self.lines)
        self.lines, self.indent, self.loops, self.switches = saved
        return text

    def block(self, depth, inFunction):
        self.emit("{")
        self.indent += 1
        self.scopes.append(set())
        for _ in range(self.r.randrange(1, 4)):
            self.stmt(depth + 1, inFunction)
        self.scopes.pop()
        self.indent -= 1
        self.emit("}")

    def body(self, depth, inFunction):
        for _ in range(self.r.randrange(1, 6)):
            self.stmt(depth, inFunction)
        if self.chance(0.6):
            self.emit("return %s" % self.expr())

    def branch(self, depth, inFunction):
        if self.chance(0.7):
            self.block(depth, inFunction)
        else:
            self.indent += 1
            self.simple(depth + 1, inFunction)
            self.indent -= 1

    def simple(self, depth, inFunction):
        k = self.r.randrange(8)
        if k < 3:
            self.emit("%s %s %s" % (self.target(), self.pick(COMPOUND), self.expr()))
        elif k < 5:
            self.emit("%s(%s)" % (self.pick(GLOBALS + [self.name()] * 8),
                                  ", ".join(self.expr() for _ in range(self.r.randrange(3)))))
        elif k == 5 and (self.loops or self.switches):
            self.emit(self.pick(["break", "continue"]) if self.loops else "break")
        elif k == 6 and inFunction:
            self.emit("return %s" % (self.expr() if self.chance(0.7) else ""))
        elif k == 7:
            self.emit("throw %s" % self.expr())
        else:
            self.emit("%s.%s(%s)" % (self.name(), self.pick(FIELDS), self.expr()))

    def stmt(self, depth, inFunction):
        if depth > 4:
            return self.simple(depth, inFunction)
        k = self.r.randrange(36)
        if k >= 30:
            return self.rare(depth, inFunction, k - 30)
        if k < 5:
            n = self.fresh()
            kind = self.pick(["local", "let", "local"])
            self.emit("%s %s%s" % (kind, n, "" if kind == "local" and self.chance(0.15) else " = " + self.expr()))
            self.scopes[-1].add(n)
            if kind == "local":
                self.assignable.add(n)
        elif k < 10:
            self.simple(depth, inFunction)
        elif k < 13:
            self.emit("if (%s)" % self.expr())
            self.branch(depth, inFunction)
            while self.chance(0.4):
                self.emit("else if (%s)" % self.expr())
                self.branch(depth, inFunction)
            if self.chance(0.5):
                self.emit("else")
                self.branch(depth, inFunction)
        elif k == 13:
            self.loops += 1
            self.emit("while (%s)" % self.expr())
            self.branch(depth, inFunction)
            self.loops -= 1
        elif k == 14:
            self.loops += 1
            self.emit("do")
            self.block(depth, inFunction)
            self.emit("while (%s)" % self.expr())
            self.loops -= 1
        elif k == 15:
            self.loops += 1
            v = self.fresh(["i", "j", "k"])
            other = self.target()
            self.scopes.append({v})
            self.assignable.add(v)
            self.emit("for (local %s = 0; %s < %s; %s++)" % (v, self.pick([v, v, other]), self.expr(2),
                                                                self.pick([v, v, v, other])))
            self.branch(depth, inFunction)
            self.scopes.pop()
            self.loops -= 1
        elif k == 16:
            self.loops += 1
            names = [self.fresh(["i", "idx", "_i"]), self.fresh(["v", "item"])] if self.chance(0.5) else \
                [self.fresh(["v", "e"])]
            container = self.expr(2)
            self.scopes.append(set(names))
            self.emit("foreach (%s in %s)" % (", ".join(names), container))
            self.branch(depth, inFunction)
            self.scopes.pop()
            self.loops -= 1
        elif k == 17 and self.switchAllowed:
            self.emit("switch (%s) {" % self.expr(2))
            self.indent += 1
            self.switches += 1
            self.scopes.append(set())
            # Now and then more cases than a level gives its copies records one by one for.
            for _ in range(self.r.randrange(1, 5 if self.chance(0.8) else 14)):
                self.emit("case %s:" % self.literal())
                self.indent += 1
                self.scopes.append(set())
                for _ in range(self.r.randrange(0, 3)):
                    self.stmt(depth + 2, inFunction)
                if self.chance(0.6):
                    self.emit("break")
                self.scopes.pop()
                self.indent -= 1
            if self.chance(0.5):
                self.emit("default:")
                self.indent += 1
                self.scopes.append(set())
                self.stmt(depth + 2, inFunction)
                self.scopes.pop()
                self.indent -= 1
            self.switches -= 1
            self.scopes.pop()
            self.indent -= 1
            self.emit("}")
        elif k == 18:
            self.emit("try")
            self.block(depth, inFunction)
            self.emit("catch (%s)" % self.fresh(["e", "err", "_e"]))
            self.block(depth, inFunction)
        elif k in (19, 20):
            self.function(depth, inFunction)
        elif k == 21:
            self.block(depth, inFunction)
        elif k == 22:
            names = [self.fresh(FIELDS) + ("" if self.chance(0.6) else " = %s" % self.literal()) for _ in
                     range(self.r.randrange(1, 4))]
            if True:
                if self.chance(0.6):
                    self.emit("let {%s} = %s" % (", ".join(names), self.expr(2)))
                else:
                    self.emit("let [%s] = %s" % (", ".join(n.split(" ")[0] for n in names), self.expr(2)))
                for n in names:
                    self.scopes[-1].add(n.split(" ")[0])
        elif k == 23:
            n = self.fresh()
            self.emit("%s.%s <- %s" % (self.name(), n, self.expr()) if self.chance(0.5) or not self.rootAllowed else
                      "::%s <- %s" % (n, self.expr()))
        elif k == 24:
            t = self.target()
            self.emit("%s = %s" % (t, self.expr()))
            self.emit("%s = %s" % (self.pick([t, self.target()]), self.expr()))
        elif k == 25:
            e = "%s(%s, %s, %s + %s, %s.%s(%s))" % tuple([self.pick(GLOBALS)] + [self.name() for _ in range(7)])
            for _ in range(self.r.randrange(2, 4)):
                n = self.fresh()
                self.emit("local %s = %s" % (n, e if self.chance(0.6) else e.replace(",", " +", 1)))
                self.scopes[-1].add(n)
        elif k == 26:
            n = "E%d" % self.counter
            self.counter += 1
            self.emit("enum %s { A, B = %s, C }" % (n, self.r.randrange(9)))
            self.emit("%s(%s.A, %s.B)" % (self.pick(GLOBALS), n, n))
        elif k == 27:
            self.classDecl(depth, inFunction)
        elif k == 28:
            self.emit("%s %s%d = %s" % (self.pick(["const", "global const"]) if depth == 0 else "const",
                                        self.pick(["LIMIT", "MAX", "K"]), self.counter, self.literal()))
            self.counter += 1
        else:
            keys = self.r.sample(FUNCS, self.r.randrange(1, 4))
            self.emit("%s = {%s}" % (self.target(), ", ".join("%s = %s" % (k, self.funcExpr(depth + 1)) for k in keys)))

    def rare(self, depth, inFunction, k):
        # Shapes that few random statements hit: empty bodies, values left unused, repeated conditions and
        # branches, arguments in the order of other parameters, persist ids, self assignments.
        c = self.expr(2)
        if k == 0:
            self.emit(self.pick(["if (%s) ;", "while (%s) ;", "if (%s) {}", "while (%s) { acc++; ; }"]) % c)
        elif k == 1:
            self.emit(self.pick(["%s + 1", "%s", "isReady()", "hasItems(%s)", "%s == 1"]).replace("%s", c)
                      .replace("isReady", "isReadyFn").replace("hasItems", "hasItemsFn"))
        elif k == 2:
            self.emit("if (%s) acc = 1" % c)
            self.emit("else if (%s) acc = 2" % self.pick([c, self.expr(2)]))
            self.emit("else acc = 1")
        elif k == 3:
            f, a, b = self.fresh(FUNCS), self.fresh(["a", "b"]), self.fresh(["b", "c"])
            self.emit("local function %s(%s, %s = 0) { return %s + %s }" % (f, a, b, a, b))
            self.emit("local %s = 1, %s = 2" % (b, a))
            self.emit("acc = %s(%s, %s) + %s(%s)" % (f, b, a, f, self.expr(2)))
            self.scopes[-1].update((f, a, b))
        elif k == 4:
            self.emit("persist(\"%s\", @() %s)" % (self.pick(["id1", "id2"]), c))
        else:
            t = self.target()
            self.emit("%s = %s" % (t, t) if self.chance(0.5) else "local %s" % self.fresh())

    def classDecl(self, depth, inFunction):
        n = "C%d" % self.counter
        self.counter += 1
        self.emit("local %s = class {" % n)
        self.indent += 1
        self.emit("x = %s" % self.literal())
        self.emit("constructor(%s) { this.x = %s }" % (self.pick(["v", "v = 0", ""]) or "", self.pick(["1", "null"])))
        self.emit("function get() { return this.x }")
        self.indent -= 1
        self.emit("}")
        self.scopes[-1].add(n)

    def function(self, depth, inFunction, twin=True):
        n = self.fresh(FUNCS)
        params = self.params()
        start = len(self.lines)
        self.emit("%sfunction %s(%s) {" % (self.pick(["", "local "]) if depth else "", n, ", ".join(params)))
        self.emit(self.sub(lambda: self.body(depth + 1, True), params))
        self.emit("}")
        self.scopes[-1].add(n)
        # A near twin: the same text with one literal or name changed, for the similarity checks.
        if twin and self.chance(0.3):
            text = self.lines[start:]
            other = "fn%d" % self.counter
            self.counter += 1
            joined = "\n".join(text).replace("function %s(" % n, "function %s(" % other, 1)
            if self.chance(0.5):
                joined = re.sub(r"(?<![\w.])\d+(?![\w.])", "7", joined, count=1)
            self.lines.extend(joined.split("\n"))
            self.scopes[-1].add(other)

    def program(self):
        self.switchAllowed = self.chance(0.5)
        if self.switchAllowed:
            self.emit("#allow-switch-statement")
        self.rootAllowed = True
        if self.chance(0.2):
            directive = self.pick(["#strict", "#relaxed", "#allow-root-table", "#forbid-root-table"])
            self.emit(directive)
            self.rootAllowed = directive not in ("#strict", "#forbid-root-table")
        if self.chance(0.2):
            module, names = self.pick([(0, "id, scale"), (1, "nested"), (2, "M, inst"), (0, "scale as sc")])
            self.emit("from \"mod%d.nut\" import %s" % (module, names))
        # Most names are declared up front, so that the compiler knows them.
        names = NAMES + FUNCS
        self.r.shuffle(names)
        self.emit("local acc = 0")
        self.assignable.add("acc")
        self.scopes[-1].add("acc")
        for n in DECLARED_GLOBALS:
            self.emit("local %s = @(...) vargv.len() ? vargv[0] : null" % n)
        for n in names[:self.r.randrange(len(names) // 2, len(names))]:
            value = self.pick([self.literal(), "{}", "[]", "{x = 1, y = null}", "@(q%s) q%s" % (n, n), "null"])
            kind = self.pick(["local", "local", "let"])
            self.emit("%s %s = %s" % (kind, n, value))
            self.scopes[-1].add(n)
            if kind == "local":
                self.assignable.add(n)
        for m in range(self.r.randrange(3)):
            n = "m%d" % m
            self.emit("let %s = require%s(\"mod%d.nut\")" % (n, self.pick(["", "_optional"]), self.r.randrange(MODULES + 1)))
            self.scopes[-1].add(n)
        for _ in range(self.r.randrange(3, 12)):
            self.stmt(0, False)
        if self.chance(0.5):
            self.emit("return %s" % self.expr())
        return "\n".join(self.lines) + "\n"


def main():
    out, count = sys.argv[1], int(sys.argv[2])
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    os.makedirs(out, exist_ok=True)
    for m, text in enumerate(MODULE_TEXT):
        with open(os.path.join(out, "mod%d.nut" % m), "w") as f:
            f.write(text)
    for i in range(count):
        text = Gen(random.Random(seed * 1000003 + i)).program()
        with open(os.path.join(out, "r%05d.nut" % i), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
