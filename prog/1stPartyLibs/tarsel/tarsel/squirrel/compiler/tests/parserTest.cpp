// The parser: golden tree dumps for grouping and every construct, its errors, layout warnings and directives.
#include "compilerTestSupport.h"
#include "treePrinter.h"

#include <parser.h>

#include <gtest/gtest.h>

using namespace SQCompilation;

namespace
{

// Feeds short sources to the parser and compares the resulting tree, printed as text, with an
// expected string, along with error texts and warning ids. Most tests call parse, which makes a
// fresh VM for each source and hands it to parseWith; the tables of trees go through checkGoldens.
// Tests about settings that outlast one compilation pass the same VM to parseWith several times,
// in an order that matters. Tests about node positions build the parser themselves, since the
// nodes live in an arena that parseWith destroys on return.
struct Parsed
{
  std::string tree; // the root's statements joined by " ; ", empty after an error
  std::string error;
  // Ids in the order reported, repeats included; filled even when the parse fails.
  std::vector<int> warnings;
};

// Takes the VM from the caller so that changed language defaults carry over from one call to the
// next. The tree becomes text before the return, because its nodes go away with the arenas.
Parsed parseWith(CompilerVm &vm, const std::string &src, const char *name = "main.nut")
{
  Arena ast(vm.ss->_allocctx, "AST");
  Arena stage(vm.ss->_allocctx, "Parser");
  SQCompilationContext ctx(vm.v, &stage, name, src.data(), src.size(), nullptr, true);
  SQParser parser(vm.v, src.data(), src.size(), name, &ast, ctx, nullptr);
  RootBlock *root = parser.parse();
  Parsed out;
  for (const SeenHookCall &h : vm.hooks)
    if (!h.isError) out.warnings.push_back(h.id);
  // Done before the check for failure, so a VM used again does not bring the warnings of a failed
  // source into the next result.
  vm.hooks.clear();
  if (!root)
  {
    // A null root is the only sign of a syntax error here; the text itself comes from the VM.
    out.error = vm.lastError();
    return out;
  }
  for (uint32_t i = 0; i < root->_statements.size(); i++)
  {
    if (i) out.tree += " ; ";
    out.tree += printTree(root->_statements[i]);
  }
  return out;
}

// The new VM keeps a "#default:" directive in one case from affecting the next.
Parsed parse(const std::string &src, const char *name = "main.nut")
{
  CompilerVm vm;
  return parseWith(vm, src, name);
}

struct Golden
{
  const char *src;
  const char *tree;
};

// Compares the error as well as the tree, because a failed parse also leaves the tree empty and
// would otherwise pass for the empty program. It goes on after a mismatch, so one run shows all
// the rows that differ.
void checkGoldens(const Golden *begin, const Golden *end)
{
  for (const Golden *g = begin; g != end; g++)
  {
    SCOPED_TRACE(g->src);
    Parsed p = parse(g->src);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.tree, g->tree);
  }
}

} // namespace

TEST(Parser, PrecedenceAndGrouping)
{
  const Golden cases[] = {
      {"a - b - c", "(- (- a b) c)"},
      {"a ?? b ?? c", "(?? a (?? b c))"},
      {"a || b && c", "(|| a (&& b c))"},
      {"a && b || c", "(|| (&& a b) c)"},
      {"a + b * c - d % e", "(- (+ a (* b c)) (% d e))"},
      {"a | b ^ c & d", "(| a (^ b (& c d)))"},
      {"a | b | c", "(| a (| b c))"},
      {"a ^ b ^ c", "(^ (^ a b) c)"},
      {"a == b < c << d + e", "(== a (< b (<< c (+ d e))))"},
      {"a <=> b != c", "(!= (<=> a b) c)"},
      {"a >>> b >> c", "(>> (>>> a b) c)"},
      {"a ?? b || c", "(?? a (|| b c))"},
      {"a = b ? c : d", "(= a (?: b c d))"},
      {"a ? b : c ? d : e", "(?: a b (?: c d e))"},
      {"a += b += 1", "(+= a (+= b 1))"},
      {"x <- y <- 1", "(<- x (<- y 1))"},
      {"a in b instanceof c", "(INSTANCEOF (IN a b) c)"},
      {"a not in b", "(NOT (IN a b))"},
      {"-a.b()", "(NEG (CALL (. a b)))"},
      {"!a == b", "(== (NOT a) b)"},
      {"typeof a.b + 1", "(+ (TYPEOF (. a b)) 1)"},
      {"(a + b) * c", "(* (PAREN (+ a b)) c)"},
      {"a++ + ++b - c--", "(- (+ (++post a) (++pre b)) (--post c))"},
      {"-5 + ~5 + - 5.0 + -x + ~x", "(+ (+ (+ (+ -5 -6) -5f) (NEG x)) (BNOT x))"},
      {"-9223372036854775807", "-9223372036854775807"},
      {"clone a + resume b", "(+ (CLONE a) (RESUME b))"},
      {"static [] + const x", "(+ (STATIC_MEMO (ARRAY)) (INLINE_CONST x))"},
  };
  checkGoldens(std::begin(cases), std::end(cases));
}

// A line break does not end a postfix chain before '(', so "a\n(b)" is a call, but "a\n++b" is two
// statements. Commas between arguments or elements may be left out, and a trailing one is allowed.
// A template with arguments turns into a call of subst on a text with numbered slots; a nested
// template starts again at {0}.
TEST(Parser, PostfixChainsCallsArraysAndTemplates)
{
  const Golden cases[] = {
      {"a?.b.c", "(?. (?. a b) c)"}, // once null-safe, the rest of the chain is too
      {"a.b?.c()", "(?CALL (?. (. a b) c))"},
      {"a?[0].x", "(?. (?[] a 0) x)"},
      {"a?(1)", "(?CALL a 1)"},
      {"a.$len()", "(CALL (.$ a len))"},
      {"a?.$len", "(?.$ a len)"},
      {"::x.y", "(. (. :: x) y)"},
      {"a.constructor", "(. a constructor)"},
      {"foo(a b)", "(CALL foo a b)"},
      {"foo(a,)", "(CALL foo a)"},
      {"foo()()", "(CALL (CALL foo))"},
      {"[1 2, 3]", "(ARRAY 1 2 3)"},
      {"[1, 2,]", "(ARRAY 1 2)"},
      {"a\n(b)", "(CALL a b)"},
      {"a\n++b", "a ; (++pre b)"},
      {"$\"plain\"", "\"plain\""},
      {"$\"a{x}b{y}c\"", "(CALL (.$ \"a{0}b{1}c\" subst) x y)"},
      {"$\"{a}{b}\"", "(CALL (.$ \"{0}{1}\" subst) a b)"},
      {"$\"{f(1, $\"{g}\")}!\"", "(CALL (.$ \"{0}!\" subst) (CALL f 1 (CALL (.$ \"{0}\" subst) g)))"},
      // Escaped braces stay text: without arguments as they are, with arguments through an argument holding "{".
      {"$\"\\{x\\}\"", "\"{x}\""},
      {"$\"\\{x\\} {y}\"", "(CALL (.$ \"{0}x} {1}\" subst) \"{\" y)"},
      {"__LINE__ + 0\n__LINE__", "(+ 1 0) ; 2"},
      {"__FILE__", "\"main.nut\""},
      {"this.x = base.y", "(= (. this x) (. base y))"},
      {"null == true || false", "(|| (== null true) false)"},
      {"x = 1.5 * 'a'", "(= x (* 1.5f 97))"},
  };
  // In the row with escaped braces, slot 0 receives "{" and slot 1 receives y, so the text "{0}x}
  // {1}" becomes "{x} " followed by y. The closing brace needs no slot.
  checkGoldens(std::begin(cases), std::end(cases));
}

// An underscore in a tree marks an absent part, such as a missing else or foreach key. The bodies
// of if and loops are wrapped in a BLOCK even without braces, but the single statement after catch
// is not. A line break after return ends the statement, so the 1 on the next line is separate. A
// #pos directive leaves no node, unlike the other directives here.
TEST(Parser, Statements)
{
  const Golden cases[] = {
      {"", ""},
      {"a = 1; b = 2\nc = 3", "(= a 1) ; (= b 2) ; (= c 3)"},
      {"if (a) b; else c", "(IF a (BLOCK b) (BLOCK c))"},
      {"if (a) { b } else if (c) d", "(IF a (BLOCK b) (BLOCK (IF c (BLOCK d) _)))"},
      {"if (a) {} f()", "(IF a (BLOCK) _) ; (CALL f)"},
      {"while (a) { b() }", "(WHILE a (BLOCK (CALL b)))"},
      {"do { x++ } while (y)", "(DOWHILE (BLOCK (++post x)) y)"},
      {"for (local i = 0, j = 1; i < 3; i++, j++) {}",
       "(FOR (GROUP (LOCAL i 0) (LOCAL j 1)) (< i 3) (, (++post i) (++post j)) (BLOCK))"},
      {"for (;;) break", "(FOR _ _ _ (BLOCK (BREAK)))"},
      {"foreach (k, v in t) continue", "(FOREACH (LET k _) (LET v _) t (BLOCK (CONTINUE)))"},
      {"foreach (v in t) {}", "(FOREACH _ (LET v _) t (BLOCK))"},
      {"switch(x)", "(CALL switch x)"}, // a plain name under the default flags
      {"#allow-switch-statement\nswitch (a) { case 1: b; case 2: default: c }",
       "(DIRECTIVE set=0 clear=10) ; (SWITCH a (CASE 1 (BLOCK b)) (CASE 2 (BLOCK)) (DEFAULT (BLOCK c)))"},
      {"try { a() } catch (e) b(e)", "(TRY (BLOCK (CALL a)) e (CALL b e))"},
      {"function f() {\nreturn\n1\n}", "(LET f (FUNCTION f () (BLOCK (RETURN _) 1)))"},
      {"function f() { return 1 }", "(LET f (FUNCTION f () (BLOCK (RETURN 1))))"},
      {"function g() { yield; throw \"x\" }", "(LET g (FUNCTION g () (BLOCK (YIELD _) (THROW \"x\"))))"},
      {";", "(EMPTY)"},
      {"{ a; { b } }", "(BLOCK a (BLOCK b))"},
      {"@@\"module\"\nx", "(EMPTY) ; x"},
      {"#pos:10:5 a\nb", "a ; b"},
  };
  checkGoldens(std::begin(cases), std::end(cases));
}

// Several variables in one declaration give a GROUP, a single one stands alone. An unnamed
// function takes its name from a let, but under local it is named by file and line. Enum members
// without a value use their own counter, so after A=0 and B=10 comes C=1. Type masks add up: int
// is 2 and int|float is 6.
TEST(Parser, Declarations)
{
  const Golden cases[] = {
      {"local a = 1, b = 2", "(GROUP (LOCAL a 1) (LOCAL b 2))"},
      {"local a = 1", "(LOCAL a 1)"},
      {"local x", "(LOCAL x _)"},
      {"local x = y = 2", "(LOCAL x (= y 2))"},
      {"let {x} = t", "(DESTRUCTURE{} (LET x destructured _) = t)"},
      {"local [a b,] = arr", "(DESTRUCTURE[] (LOCAL a destructured _) (LOCAL b destructured _) = arr)"},
      {"local {a = 1, b: int} = t", "(DESTRUCTURE{} (LOCAL a destructured 1) (LOCAL b destructured:2 _) = t)"},
      {"let f = function() {}", "(LET f (FUNCTION f () (BLOCK)))"},
      {"local f = function() {}", "(LOCAL f (FUNCTION (main.nut:1) () (BLOCK)))"},
      {"local x: int|float = 1", "(LOCAL x:6 1)"},
      {"local x: (int\n|float) = 1", "(LOCAL x:6 1)"},
      {"local x: null|function|class = 1", "(LOCAL x:4301 1)"},
      {"enum E { A, B = 10, C }", "(ENUM E A=0 B=10 C=1)"},
      {"enum E { A = -1.5 B = \"s\" C = null }", "(ENUM E A=-1.5f B=\"s\" C=null)"},
      {"global enum G { X }", "(GLOBAL ENUM G X=0)"},
      {"const X = 5", "(CONST X 5)"},
      {"global const Y = 1;", "(GLOBAL CONST Y 1)"},
      {"const function [pure] f() { return 1 }", "(CONST f (INLINE_CONST (FUNCTION f pure () (BLOCK (RETURN 1)))))"},
      {"function [pure, nodiscard] f(a: int|float, b = 1): string {}",
       "(LET f (FUNCTION f pure nodiscard:10 (a:6 b=1) (BLOCK)))"},
      {"function f(a, ...: int) {}", "(LET f (FUNCTION f (a vargv...:2) (BLOCK)))"},
      {"local function f() {}", "(LOCAL f (FUNCTION f () (BLOCK)))"},
      {"@(x) x + 1", "(FUNCTION (main.nut:1) lambda (x) (BLOCK (RETURN (+ x 1))))"},
      {"\n\nlocal l = @() {a = 1}", "(LOCAL l (FUNCTION (main.nut:3) lambda () (BLOCK (RETURN (TABLE [\"a\" 1])))))"},
      {"local t = {a, b}", "(LOCAL t (TABLE [\"a\" a] [\"b\" b]))"},
      {"local t = {\"k\": 1, [k] = 2, f = 3 function g() {}}",
       "(LOCAL t (TABLE [4 \"k\" 1] [2 k 2] [\"f\" 3] [\"g\" (FUNCTION g () (BLOCK))]))"},
      {"local C = class (Base) { static x = 1; function f() {} constructor(a) {} }",
       "(LOCAL C (CLASS Base [1 \"x\" 1] [\"f\" (FUNCTION f () (BLOCK))] [\"constructor\" (CONSTRUCTOR constructor (a) "
       "(BLOCK))]))"},
      {"class A { @@\"about A\" }", "(LET A (CLASS _ doc=\"about A\"))"},
      {"function f() { @@\"doc\" }", "(LET f (FUNCTION f doc=\"doc\" () (BLOCK (EMPTY))))"},
      {"local t = { @@\"t\" x = 1 }", "(LOCAL t (TABLE doc=\"t\" [\"x\" 1]))"},
      {"#forbid-clone-operator\nclone(x)", "(DIRECTIVE set=8 clear=0) ; (CALL clone x)"},
      {"#allow-compiler-internals\nlocal x = $${ return 1 }",
       "(DIRECTIVE set=2000 clear=0) ; (LOCAL x (CODEBLOCK (BLOCK (RETURN 1))))"},
      {"import \"m\" as M\nfrom \"n\" import a, b as c, *\nx", "(IMPORT \"m\" as M) ; (IMPORT \"n\" a b as c *) ; x"},
      {"#strict\nimport \"m\"", "(DIRECTIVE set=5 clear=0) ; (IMPORT \"m\")"},
  };
  // The number printed before some table and class keys tells the forms apart: 4 for a quoted key
  // with a colon, 2 for a computed key, 1 for a static member.
  checkGoldens(std::begin(cases), std::end(cases));
}

// Messages are compared in full, so rewording one in the parser means changing it here too. Extra
// parentheses do not make '=' acceptable in a condition. The rows on import show that it is
// special only at the top of the source; after another statement, even an empty one, it is an
// ordinary name and the string after it is the error.
TEST(Parser, SyntaxErrors)
{
  struct Case
  {
    const char *src;
    const char *error;
  } cases[] = {
      {"a = 1 b = 2", "ERROR: end of statement expected (; or lf)"},
      {"if (a) b else c", "ERROR: end of statement expected (; or lf)"},
      {"x = (y = 1)", "ERROR: '=' inside 'expression' is forbidden"},
      {"a = b = 1", "ERROR: '=' inside 'expression' is forbidden"},
      {"if ((a = b)) {}", "ERROR: '=' inside 'if' is forbidden"},
      {"while (a = 1) {}", "ERROR: '=' inside 'loop condition' is forbidden"},
      {"f(a = 1)", "ERROR: '=' inside 'function argument' is forbidden"},
      {"[a = 1]", "ERROR: '=' inside 'array element' is forbidden"},
      {"let x", "ERROR: Binding 'x' must be initialized"},
      {"enum E { A, A }", "ERROR: duplicate key 'A'"},
      {"enum E { A = x }", "ERROR: scalar expected : integer, float, or string"},
      {"enum E { A = -x }", "ERROR: scalar expected : integer, float"},
      {"function f(a, b = 1, c) {}", "ERROR: expected '='"},
      {"function f(a = 1, ...) {}",
       "ERROR: function with default parameters cannot have variable number of parameters"},
      {"function f(a b) {}", "ERROR: expected ') or ,'"},
      {"function f(..., a) {}", "ERROR: expected ')'"},
      {"function f() return 1", "ERROR: expected '{'"},
      {"function [pure, pure] f() {}", "ERROR: duplicate attribute 'pure'"},
      {"function [fast] f() {}", "ERROR: expected 'valid attribute name'"},
      {"function [1] f() {}", "ERROR: expected 'attribute name'"},
      {"foreach (a, a in t) {}", "ERROR: foreach() key and value names are the same: 'a'"},
      {"#whatever", "ERROR: unsupported directive 'whatever'"},
      {"#default:whatever", "ERROR: unsupported directive 'whatever'"},
      {"# strict", "ERROR: unsupported directive ' strict'"},
      {"#pos:x", "ERROR: expected line number after #pos:"},
      {"#pos:1x", "ERROR: expected ':'"},
      {"#pos:1:", "ERROR: expected column number after #pos:<line>:"},
      {"{", "ERROR: expected 'expression'"},
      {"x = 1 +", "ERROR: expected 'expression'"},
      {"a not b", "ERROR: expected 'in'"},
      {"a.\nb", "ERROR: Separate access operator '.' with it's following name is forbidden"},
      {":: x", "ERROR: Separate access operator '.' with it's following name is forbidden"},
      {"a ?. b", "ERROR: Separate access operator '?.' with it's following name is forbidden"},
      {"a\n[1]", "ERROR: cannot break deref/or comma needed after [exp]=exp slot declaration"},
      {"delete a.b", "ERROR: Usage of 'delete' operator is forbidden. Use 'o.rawdelete(\"key\")' instead"},
      {"#strict\n::x", "ERROR: Access to root table is forbidden"},
      {"global local x = 1", "ERROR: global can be applied to const and enum only"},
      {"from \"m\" import * as x", "ERROR: cannot rename *"},
      {"import m", "ERROR: expected 'module name string'"},
      {"from m import x", "ERROR: expected 'module name'"},
      {"from \"m\" x", "ERROR: expected 'import'"},
      {"from \"m\" import 1", "ERROR: expected 'identifier or *'"},
      {"import \"m\" as 1", "ERROR: expected 'identifier'"},
      {"x\nimport \"m\"", "ERROR: end of statement expected (; or lf)"}, // past the top it is a plain name
      {";\nimport \"m\"", "ERROR: end of statement expected (; or lf)"},
      {"local x: foo = 1", "ERROR: Invalid type name 'foo'"},
      {"local x: Int = 1", "ERROR: Invalid type name 'Int', did your mean 'int'?"},
      {"local x: int\n| float = 1", "ERROR: expected 'expression'"}, // the line break ended the annotation
      {"local x: 1 = 1", "ERROR: expected 'TYPE_NAME'"},
      {"function f() {\n@@\"a\"\n@@\"b\"\n}", "ERROR: multiple docstrings in a single block"},
      {"local x = $${ }", "ERROR: Access to compiler internals is forbidden"},
      {"const X = 1 2", "ERROR: end of statement expected (; or lf)"},
      {"$\"{a b}\"", "ERROR: expected '}'"},
      {"local t = {a = 1; b = 2}", "ERROR: expected 'IDENTIFIER'"}, // ';' separates class members only
      {"class A { a = 1, b = 2 }", "ERROR: expected 'IDENTIFIER'"},
      {"switch", ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.src);
    // An empty expected error means the source must parse, as the lone name "switch" does.
    EXPECT_EQ(parse(c.src).error, c.error);
  }
}

// The limit concerns the depth of the tree, not just nested brackets: "a + a + a" groups to the
// left, so each further operator adds a level, and so does each "()" after f.
TEST(Parser, NestingLimitStopsDeepInputWithItsMessage)
{
  const std::string tooBig = "ERROR: AST too big. Consider simplifying it";
  std::string parens = "x = " + std::string(600, '(') + "1" + std::string(600, ')');
  std::string chain = "x = a";
  for (int i = 0; i < 600; i++) chain += " + a";
  std::string blocks = std::string(600, '{') + std::string(600, '}');
  std::string tables = "x = ";
  for (int i = 0; i < 600; i++) tables += "{a = ";
  tables += "1" + std::string(600, '}');
  // With 100000 levels the parser has to give up early; recursing through all of them could
  // exhaust the native stack before any message is made.
  std::string arrays = "x = " + std::string(100000, '[') + std::string(100000, ']');
  std::string calls = "f";
  for (int i = 0; i < 600; i++) calls += "()";
  std::string unary = "x = " + std::string(100000, '!') + "a";
  // The list holds pointers because an initializer list of strings would copy these long sources.
  // The failure text shows only the first 40 characters.
  for (const std::string *src : {&parens, &chain, &blocks, &tables, &arrays, &calls, &unary})
    EXPECT_EQ(parse(*src).error, tooBig) << src->substr(0, 40);
  // Shallow programs are far from the limit.
  std::string ok = "x = a";
  // Together with the chain of 600 above, this places the limit for operator chains somewhere
  // between 100 and 600.
  for (int i = 0; i < 100; i++) ok += " + a";
  EXPECT_EQ(parse(ok).error, "");
  EXPECT_EQ(parse("x = " + std::string(20, '(') + "1" + std::string(20, ')')).error, "");
}

// Warnings depend on layout, so the line breaks and spaces in the rows are significant. "a -b" is
// reported inside an argument list or array, where a missing comma is possible, but not as a
// statement. The opening brace on its own line is reported after if and function, not after "local
// t =". The array with two missing commas still yields one warning.
TEST(Parser, LayoutAndArgumentWarnings)
{
  struct Case
  {
    const char *src;
    std::vector<int> warnings;
  } cases[] = {
      {"if (a)\n{\n}", {263}},
      {"function f()\n{\n}", {263}},
      {"local t =\n{\n}", {}},
      {"{\n}", {}},
      {"if (a) b(); c()", {192}},
      {"if (a) { b() }\nc()", {}},
      {"while (a) b(); c()", {192}},
      {"foo(a -b)", {272}},
      {"foo(a - b)", {}},
      {"foo(a, -b)", {}},
      {"a -b", {}},
      {"[a +b]", {272}},
      {"foo(a (b))", {267}},
      {"foo(a [0])", {267}},
      {"foo(a, (b))", {}},
      {"[1 2, 3]", {269}},
      {"[1 2, 3 4, 5]", {269}},
      {"a\n(b)", {190}},
      {"if (a)\n  b()\n  c()", {262}},
      {"if (a)\n  b()\nc()", {}},
      {"if (a)\n  b()\n  else\n  c()", {262}},
      {"if (a) b()\nelse c()", {}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.src);
    Parsed p = parse(c.src);
    // Warnings do not stop the parse, so each of these sources must also be free of errors.
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.warnings, c.warnings);
  }
}

// The steps share one VM and depend on their order, as _langfeatures keeps what earlier ones set.
// It starts at 0x14; strict adds 5 and gives 0x15; relaxed clears 5 and, once allowed, leaves
// 0x10.
TEST(Parser, DirectivesScopeAndSharedDefault)
{
  CompilerVm vm;
  // Without the prefix a directive holds until the end of the enclosing block or function.
  EXPECT_EQ(parseWith(vm, "{\n#strict\n}\n::x").error, "");
  EXPECT_EQ(parseWith(vm, "function f() {\n#strict\n}\n::x").error, "");
  // The braces of an if body do not end the directive's reach, unlike those of a bare block or a
  // function, so the access after it is rejected.
  EXPECT_EQ(parseWith(vm, "if (a) {\n#strict\n}\n::x").error, "ERROR: Access to root table is forbidden");
  // The three strict directives above had no "default:" prefix, so the shared value is unchanged.
  EXPECT_EQ(vm.ss->_langfeatures, SQUnsignedInteger(0x14));

  // A tightening "default:" directive changes the family's default for later compilations.
  Parsed strict = parseWith(vm, "#default:strict");
  EXPECT_EQ(strict.tree, "(DIRECTIVE set=5 clear=0 default)");
  EXPECT_EQ(vm.ss->_langfeatures, SQUnsignedInteger(0x15));
  // This source has no directive of its own; the error comes from the default changed by the
  // previous compilation.
  EXPECT_EQ(parseWith(vm, "::x").error, "ERROR: Access to root table is forbidden");

  // A loosening one acts on its own compilation only unless the host allows it.
  Parsed relaxed = parseWith(vm, "#default:relaxed\n::x");
  // The tree lacks the word "default" since the change was not shared, yet ::x parses because it
  // applies within this source.
  EXPECT_EQ(relaxed.tree, "(DIRECTIVE set=0 clear=5) ; (. :: x)");
  EXPECT_EQ(vm.ss->_langfeatures, SQUnsignedInteger(0x15));
  // Counts as loosening although it sets a bit instead of clearing one, so it is not shared
  // either.
  EXPECT_EQ(parseWith(vm, "#default:allow-compiler-internals").tree, "(DIRECTIVE set=2000 clear=0)");
  EXPECT_EQ(vm.ss->_langfeatures, SQUnsignedInteger(0x15));
  // Must come after the checks above, which rely on loosening being refused.
  sq_allowlooseningdefaultdirectives(vm.v, SQTrue);
  EXPECT_EQ(parseWith(vm, "#default:relaxed").tree, "(DIRECTIVE set=0 clear=5 default)");
  EXPECT_EQ(vm.ss->_langfeatures, SQUnsignedInteger(0x10));
  // Under the initial 0x14 this is an error; it parses now because bit 4 was cleared along with
  // bit 1.
  EXPECT_EQ(parseWith(vm, "delete a.b").error, "");
}

// The directive gives the position of the character right after it: the space is at 10:5, so a is
// at column 6. The following line is 11 and its columns start at 0 again.
TEST(Parser, PositionsOfNodesAndDirectives)
{
  CompilerVm vm;
  Arena ast(vm.ss->_allocctx, "AST");
  Arena stage(vm.ss->_allocctx, "Parser");
  std::string src = "#pos:10:5 a\nb + cc\n";
  SQCompilationContext ctx(vm.v, &stage, "p.nut", src.data(), src.size(), nullptr, true);
  SQParser parser(vm.v, src.data(), src.size(), "p.nut", &ast, ctx, nullptr);
  RootBlock *root = parser.parse();
  ASSERT_TRUE(root);
  // Two statements, not three, as #pos itself adds none.
  ASSERT_EQ(root->_statements.size(), 2u);
  Node *a = root->_statements[0];
  EXPECT_EQ(a->lineStart, 10);
  EXPECT_EQ(a->columnStart, 6);
  // The cast relies on the second statement being a bare expression, which the parser wraps in an
  // ExprStatement.
  BinExpr *sum = static_cast<ExprStatement *>(root->_statements[1])->expression()->asBinExpr();
  EXPECT_EQ(sum->lineStart, 11);
  EXPECT_EQ(sum->columnStart, 0);
  EXPECT_EQ(sum->lineEnd, 11);
  // End columns are exclusive: in "b + cc" the last c is at 5, so the sum ends at 6.
  EXPECT_EQ(sum->columnEnd, 6);
  EXPECT_EQ(root->_statements[1]->lineStart, 11);
}

// A line number too large for 32 bits is held at INT32_MAX; it neither wraps round nor raises an
// error.
TEST(Parser, HugePositionDirectiveSaturates)
{
  CompilerVm vm;
  Arena ast(vm.ss->_allocctx, "AST");
  Arena stage(vm.ss->_allocctx, "Parser");
  std::string src = "#pos:99999999999999999999999:99999999999999999999 a";
  SQCompilationContext ctx(vm.v, &stage, "p.nut", src.data(), src.size(), nullptr, true);
  SQParser parser(vm.v, src.data(), src.size(), "p.nut", &ast, ctx, nullptr);
  RootBlock *root = parser.parse();
  ASSERT_TRUE(root);
  ASSERT_EQ(root->_statements.size(), 1u);
  EXPECT_EQ(root->_statements[0]->lineStart, INT32_MAX);
}

// The position is that of the token that cannot start an expression: in "local b = a +* 2" the '+'
// is at column 12 and the '*' at 13. The caret in the excerpt stands under it.
TEST(Parser, ErrorPositionAndMessageReachTheHandler)
{
  CompilerVm vm;
  Parsed p = parseWith(vm, "local a = 1\nlocal b = a +* 2\n");
  EXPECT_EQ(p.error, "ERROR: expected 'expression'");
  // parseWith clears vm.hooks but not vm.seen, so the handler's record is still there, and its
  // size shows that the error was reported once.
  ASSERT_EQ(vm.seen.size(), 1u);
  EXPECT_EQ(vm.seen[0].line, 2);
  EXPECT_EQ(vm.seen[0].column, 13);
  EXPECT_EQ(vm.seen[0].excerpt, "\nlocal a = 1\nlocal b = a +* 2\n             ^\n\n");
}
