// Declaration strings: parsing into records, printing back, type names, masks and the parser's errors.
#include <sqtypeparser.h>

#include <sqstate.h>
#include <sqstring.h>
#include <sqvm.h>

#include <gtest/gtest.h>

#include <string>

namespace
{
// Declare it before any object pointer or function record in a test: locals are destroyed in
// reverse order, so those release their references before the VM closes.
struct Vm
{
  Vm() : v(sq_open(0)) {}
  ~Vm() { sq_close(v); }
  HSQUIRRELVM v;
};

// Anything that is not a string reads as "<null>", so a message that was never set can still be
// streamed into a failure report.
std::string text(const SQObjectPtr &o)
{
  return sq_type(o) == OT_STRING ? std::string(_stringval(o), size_t(_string(o)->_len)) : std::string("<null>");
}

std::string printed(SQUnsignedInteger32 mask)
{
  // Ample for the longest list tested here, which stays under 100 characters.
  char buf[256];
  sq_stringify_type_mask(buf, int(sizeof(buf)), mask);
  return buf;
}

TEST(TypeParser, PureSqrtFillsEveryField)
{
  Vm vm;
  SQFunctionType ft(_ss(vm.v));
  SQInteger pos = 0;
  SQObjectPtr msg;
  ASSERT_TRUE(sq_parse_function_type_string(vm.v, "pure sqrt(x: number): number", ft, pos, msg)) << text(msg);
  EXPECT_TRUE(ft.pure);
  EXPECT_FALSE(ft.nodiscard);
  EXPECT_EQ(text(ft.functionName), "sqrt");
  // Without an object type before the name, every bit is set, meaning any object.
  EXPECT_EQ(ft.objectTypeMask, 0xFFFFFFFFu);
  ASSERT_EQ(ft.argNames.size(), 1u);
  EXPECT_EQ(text(ft.argNames[0]), "x");
  // The name number covers two bits, int 0x2 and float 0x4.
  EXPECT_EQ(ft.argTypeMask[0], 0x6u);
  // A null default marks an argument that has none; the array still gets an entry, so it stays
  // parallel to argNames.
  EXPECT_TRUE(sq_isnull(ft.defaultValues[0]));
  EXPECT_EQ(ft.requiredArgs, 1);
  EXPECT_EQ(ft.ellipsisArgTypeMask, 0u);
  EXPECT_EQ(ft.returnTypeMask, 0x6u);
  EXPECT_EQ(text(sq_stringify_function_type(vm.v, ft)), "pure sqrt(x: number): number");
}

TEST(TypeParser, OptionalBlockKeepsDefaultsAsSourceText)
{
  Vm vm;
  SQFunctionType ft(_ss(vm.v));
  SQInteger pos = 0;
  SQObjectPtr msg;
  // The default of c holds a bracket inside each kind of quotes. Those must not count towards
  // nesting, or the value would end at the first quoted one. The text is kept unevaluated, quotes
  // included.
  ASSERT_TRUE(sq_parse_function_type_string(vm.v, "f(a, [b: string = \"x\", c = {\"]\": [1, ')']}])", ft, pos, msg))
      << text(msg);
  EXPECT_EQ(ft.requiredArgs, 1);
  ASSERT_EQ(ft.defaultValues.size(), 3u);
  EXPECT_TRUE(sq_isnull(ft.defaultValues[0]));
  EXPECT_EQ(text(ft.defaultValues[1]), "\"x\"");
  EXPECT_EQ(text(ft.defaultValues[2]), "{\"]\": [1, ')']}");
  // An argument with no type accepts everything, so its mask is all ones.
  EXPECT_EQ(ft.argTypeMask[0], 0xFFFFFFFFu);
  EXPECT_EQ(ft.argTypeMask[1], 0x10u);

  // A second parse into the same record starts from empty arrays.
  ASSERT_TRUE(sq_parse_function_type_string(vm.v, "g(...: string)", ft, pos, msg)) << text(msg);
  // The ellipsis is no named argument: it adds nothing to the arrays or to requiredArgs and shows
  // only in its own mask.
  EXPECT_EQ(ft.argNames.size(), 0u);
  EXPECT_EQ(ft.defaultValues.size(), 0u);
  EXPECT_EQ(ft.requiredArgs, 0);
  EXPECT_EQ(ft.ellipsisArgTypeMask, 0x10u);
}

TEST(TypeParser, RoundTrips)
{
  struct Case
  {
    const char *decl, *printed;
    SQUnsignedInteger32 object_mask, result_mask;
    // The number of arguments before the optional part, then the number of named ones; an ellipsis
    // counts in neither.
    SQInteger required, nargs;
  };
  // Printing normalizes: int|float becomes number, an argument typed any loses its type, "b = 1"
  // moves into brackets, and types follow a fixed order, so class|instance comes out as
  // instance|class. A missing return type is stored as null, 0x1, and printed as nothing, while an
  // explicit any is kept. Text inside a default keeps its spacing, as in (1, 2).
  const Case cases[] = {
      {"pure sqrt(x: number): number", "pure sqrt(x: number): number", ~0u, 0x6, 1, 1},
      {"f(a, [b: string = \"x\", c])", "f(a, [b: string = \"x\", c])", ~0u, 0x1, 1, 3},
      {"(table|array).len(): int", "(table|array).len(): int", 0x60, 0x2, 0, 0},
      {"table.len()", "table.len()", 0x20, 0x1, 0, 0},
      {"f(...: string)", "f(...: string)", ~0u, 0x1, 0, 0},
      {"print(...)", "print(...)", ~0u, 0x1, 0, 0},
      {"array(size: int, [default_value]): array", "array(size: int, [default_value]): array", ~0u, 0x40, 1, 2},
      {"instance.match(str: string): bool", "instance.match(str: string): bool", 0x8000, 0x8, 1, 1},
      {"nodiscard g(a: int|float): any", "nodiscard g(a: number): any", ~0u, ~0u, 1, 1},
      {"  pure  nodiscard  f ( a : int , [ b = (1, 2)] ) : null | int ",
       "pure nodiscard f(a: int, [b = (1, 2)]): int|null", ~0u, 0x3, 1, 2},
      {"nodiscard pure h()", "pure nodiscard h()", ~0u, 0x1, 0, 0},
      {"f(a, b = 1)", "f(a, [b = 1])", ~0u, 0x1, 1, 2},
      {"f([a], ...: int|null)", "f([a], ...: int|null)", ~0u, 0x1, 0, 1},
      {"f([a, ...])", "f([a], ...)", ~0u, 0x1, 0, 1},
      {"(int|float).abs(): number", "number.abs(): number", 0x6, 0x6, 0, 0},
      {"(class|instance).f(x: function|generator|thread|weakref|userpointer|userdata)",
       "(instance|class).f(x: userdata|function|generator|userpointer|thread|weakref)", 0xC000, 0x1, 1, 1},
      {"any.f(x: any)", "f(x)", ~0u, 0x1, 1, 1},
  };
  Vm vm;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.decl);
    SQFunctionType ft(_ss(vm.v));
    SQInteger pos = 0;
    SQObjectPtr msg;
    ASSERT_TRUE(sq_parse_function_type_string(vm.v, c.decl, ft, pos, msg)) << text(msg) << " at " << pos;
    EXPECT_EQ(ft.objectTypeMask, c.object_mask);
    EXPECT_EQ(ft.returnTypeMask, c.result_mask);
    EXPECT_EQ(ft.requiredArgs, c.required);
    EXPECT_EQ(SQInteger(ft.argNames.size()), c.nargs);
    std::string out = text(sq_stringify_function_type(vm.v, ft));
    EXPECT_EQ(out, c.printed);

    // The printed form is a fixed point.
    SQFunctionType again(_ss(vm.v));
    // At this point pos still holds what the first parse left, so the parser must start at the
    // beginning of the string whatever pos contains.
    ASSERT_TRUE(sq_parse_function_type_string(vm.v, out.c_str(), again, pos, msg)) << text(msg);
    EXPECT_EQ(text(sq_stringify_function_type(vm.v, again)), out);
  }
}

TEST(TypeParser, ErrorsGiveMessageAndPosition)
{
  struct Case
  {
    const char *decl, *msg;
    // Counted from 1. For a bad type name it is the start of the name, as 10 for foo in "f(x:
    // int|foo)"; when the input ends too early it is one past the last character, as 4 for "f(a".
    SQInteger pos;
  };
  // Six characters precede the brackets, so the 39th bracket sits at position 45, where the error
  // is expected. The string must outlive the table below, which keeps only a pointer to its
  // characters.
  const std::string deep = "f(a = " + std::string(39, '(') + ")";
  const Case cases[] = {
      {"", "Empty function type string", 1},
      {"   ", "Expected function name", 4},
      {"1f()", "Expected function name", 1},
      {"f", "Expected '(' after function name", 2},
      {"f(a", "Unterminated argument list", 4},
      {"f(a: int", "Unterminated argument list", 9},
      {"f(...", "Unterminated argument list", 6},
      {"f(a = 1, b)", "Default value expected after optional argument", 10},
      {"f(x: Integer)", "Invalid type name 'Integer', did you mean 'int'?", 6},
      {"f(x: Boolean)", "Invalid type name 'Boolean', did you mean 'bool'?", 6},
      {"f(x: object)", "Invalid type name 'object', did you mean 'instance'?", 6},
      {"f(x: closure)", "Invalid type name 'closure', did you mean 'function'?", 6},
      {"f(x: int|foo)", "Invalid type name 'foo'", 10},
      {"f(x: int|)", "Expected type name", 10},
      {"f(): ", "Expected type name", 6},
      {"f(): (int", "Expected ')' after type list", 10},
      {"f([...], ...)", "Multiple ellipsis arguments", 10},
      {"f(..., a)", "Expected ')' after ellipsis argument", 6},
      {"f(...: int, a)", "Expected ')' after ellipsis argument", 11},
      {"f([a, [b]])", "Nested optional blocks are not allowed", 7},
      {"f([a], [b])", "Optional block must be the last argument", 8},
      {"f([a], b)", "Argument after optional block", 8},
      {"f(a])", "Unmatched ']'", 4},
      {"f(, a)", "Argument expected before ','", 3},
      {"f([a)", "Unmatched '['", 5},
      {"f(a b)", "Expected ':' after argument name", 5},
      {"f(a: int b)", "Expected ',' or ')'", 10},
      {"f(1)", "Expected argument name", 3},
      {"f(a = )", "Expected default value after '='", 7},
      {"f(a = \"x\\", "Unterminated string in default value", 10},
      {"f(a = \"x", "Unterminated function type string", 9},
      {"f(a = (1]", "Unmatched ']' in default value", 9},
      {"f(a = }", "Unmatched '}' in default value", 7},
      {"f(a = [)", "Unmatched ')' in default value", 8},
      {"f(a = (", "Unfinished default value, unmatched brackets", 8},
      {"f(a = 1", "Unterminated function type string", 8},
      {deep.c_str(), "Default value too complex. Too many nested structures", 45},
      {"f() x", "Unexpected characters after function type string", 5},
      {"(int.f()", "Expected ')' after type list", 5},
      {"(int) f()", "Expected '.' after object type", 7},
      {"(int).()", "Expected function name after '.'", 7},
      {"int.()", "Expected function name after '.'", 5},
      {"foo.f()", "Invalid type name 'foo'", 1},
      {"pure  Str.f()", "Invalid type name 'Str', did you mean 'string'?", 7},
  };
  Vm vm;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.decl);
    SQFunctionType ft(_ss(vm.v));
    // No case expects 0, so a parser that failed without setting the position would be caught.
    SQInteger pos = 0;
    SQObjectPtr msg;
    EXPECT_FALSE(sq_parse_function_type_string(vm.v, c.decl, ft, pos, msg));
    EXPECT_EQ(text(msg), c.msg);
    EXPECT_EQ(pos, c.pos);
  }
  SQFunctionType ft(_ss(vm.v));
  SQInteger pos = 0;
  SQObjectPtr msg;
  // A null pointer is reported like an empty string instead of being read.
  EXPECT_FALSE(sq_parse_function_type_string(vm.v, nullptr, ft, pos, msg));
  EXPECT_EQ(text(msg), "Empty function type string");
  // 38 nested brackets are still accepted.
  std::string ok = "f(a = " + std::string(38, '(') + std::string(38, ')') + ")";
  EXPECT_TRUE(sq_parse_function_type_string(vm.v, ok.c_str(), ft, pos, msg)) << text(msg);
}

TEST(TypeParser, TypeNamesAndSuggestions)
{
  struct Case
  {
    const char *name;
    bool ok;
    // A failed lookup sets the mask to 0 rather than leaving the old value.
    SQUnsignedInteger32 mask;
    // Names match exactly, but suggestions ignore case and know some aliases: Int fails and
    // suggests int, and nil suggests null. It is null after a success, and also when nothing comes
    // close.
    const char *suggestion;
  };
  const Case cases[] = {
      {"int", true, 0x2, nullptr},
      {"number", true, 0x6, nullptr},
      {"any", true, 0xFFFFFFFF, nullptr},
      {"function", true, 0x300, nullptr},
      {"null", true, 0x1, nullptr},
      {"Int", false, 0, "int"},
      {"INTEGER", false, 0, "int"},
      {"object", false, 0, "instance"},
      {"Real", false, 0, "float"},
      {"nil", false, 0, "null"},
      {"Class", false, 0, "class"},
      {"xyz", false, 0, nullptr},
      {"", false, 0, nullptr},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    // This value and the one below are junk on purpose: both outputs must be overwritten on
    // success and on failure alike.
    SQUnsignedInteger32 mask = 123;
    const char *suggestion = "stale";
    EXPECT_EQ(sq_type_string_to_mask(c.name, mask, suggestion), c.ok);
    EXPECT_EQ(mask, c.mask);
    // This comparison treats two null pointers as equal, which the cases without a suggestion
    // need.
    EXPECT_STREQ(suggestion, c.suggestion);
  }
}

TEST(TypeParser, MaskPrinting)
{
  // Both number bits together print as one name; with only one of them set, as in 0x3 below, the
  // single type is printed.
  EXPECT_EQ(printed(0x6), "number");
  EXPECT_EQ(printed(0x2 | 0x4 | 0x10), "number|string");
  // Either of the two function bits is enough to print the name, though parsing "function" sets
  // both, 0x300.
  EXPECT_EQ(printed(0x100), "function");
  EXPECT_EQ(printed(0x200), "function");
  EXPECT_EQ(printed(0xFFFFFFFF), "any");
  EXPECT_EQ(printed(0xFFFFFEFF), "any"); // one function bit brings in the other
  EXPECT_EQ(printed(0x3), "int|null");
  EXPECT_EQ(printed(0xC000), "instance|class");
  EXPECT_EQ(printed(0x2000), ""); // no row covers a prototype
  // With the prototype bit and both function bits cleared the mask no longer prints as any, so the
  // names are listed one by one. Their order is that of the printer and not of the bits: null is
  // 0x1 yet comes last.
  EXPECT_EQ(printed(0xFFFFDFFF & ~0x300u),
            "bool|number|string|table|array|userdata|generator|userpointer|thread|instance|class|weakref|null");
}

TEST(TypeParser, PrintingRecordsBuiltByHand)
{
  Vm vm;
  SQFunctionType ft(_ss(vm.v));
  // A record without a function name has no printed form and gives a null object, not an empty
  // string.
  EXPECT_TRUE(sq_isnull(sq_stringify_function_type(vm.v, ft)));
  ft.functionName = SQObjectPtr(vm.v, "f", -1);
  // The three arrays are parallel, so an argument built by hand needs a push into each of them.
  ft.argNames.push_back(SQObjectPtr(vm.v, "a", -1));
  ft.argTypeMask.push_back(0x100);
  // The parser stores defaults as source text, which can be printed back. A value that is no
  // string has no such text and prints as a placeholder.
  ft.defaultValues.push_back(SQObjectPtr(SQInteger(5)));
  ft.objectTypeMask = 0x100;
  // No type name covers this bit, so the colon is printed with nothing after it.
  ft.returnTypeMask = 0x2000;
  EXPECT_EQ(text(sq_stringify_function_type(vm.v, ft)), "(function).f([a: function = <default value>]): ");

  // A long declaration is cut at 2047 characters.
  SQFunctionType big(_ss(vm.v));
  // The name alone is longer than the limit, so the cut falls inside it and the argument list is
  // lost.
  big.functionName = SQObjectPtr(vm.v, std::string(3000, 'n').c_str(), -1);
  EXPECT_EQ(_string(sq_stringify_function_type(vm.v, big))->_len, 2047);
}
} // namespace
