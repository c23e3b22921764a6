// The JSON writer in a real VM: the type table, escapes, key order, the pretty layout, self-containing values and
// non-finite floats, checked against jq, python3's json and the zstd tool.
#include <tarsel_json/direct_json.h>
#include <tarsel_json/tarsel_json.h>

#include "blobVmTest.h"

#include <kor_testSupport.h>
#include <sqstdblob.h>

#include <string>

namespace
{
// Evaluates script expressions in a VM and compares the JSON written for them with fixed strings,
// or with what outside programs read from it. A value reaches the writer through the VM stack: it
// is pushed, converted at index -1, then popped. The zstd form hands its bytes to a callback that
// gathers them in a string, and that frame must unpack to the same text as the plain form.
class DirectJsonWrite : public json_test::BlobVmTest
{
protected:
  // The JSON text of a script expression's value.
  std::string json(const std::string &expr, bool pretty = false)
  {
    // The stack slot keeps the value alive after the temporary returned by eval is gone, so the
    // pop must come after the conversion.
    sq_pushobj(v, eval(expr).GetObject());
    eastl::string text = directly_convert_tarsel_val_to_json_string(v, -1, pretty);
    sq_poptop(v);
    return text;
  }
  static void collect(const void *bytes, size_t count, void *out)
  {
    // Appending keeps the frame whole however many pieces it arrives in.
    static_cast<std::string *>(out)->append(static_cast<const char *>(bytes), count);
  }
};
} // namespace

TEST_F(DirectJsonWrite, TypesEscapesAndKeys)
{
  const struct
  {
    const char *expr, *compact;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"1", "1"},
      {"1.0", "1.0"},
      {"0.1", "0.10000000149011612"},
      {"1e20", "1.0000000200408773e+20"},
      {"-9223372036854775807 - 1", "-9223372036854775808"},
      {"[null, true, false]", "[null,true,false]"},
      {"\"a\\tb\\x00_\\xc3\\xa9\\x0b\\\"\\\\/\"", "\"a\\tb\\u0000_\xc3\xa9\\u000B\\\"\\\\/\""},
      {"function() {}", "\"<closure>\""},
      {"print", "\"<native closure>\""},
      {"blob(2)", "\"<instance>\""},
      {"class {}", "\"<class>\""},
      {"{b = 1, a = {d = 2, c = 3}}", "{\"a\":{\"c\":3,\"d\":2},\"b\":1}"},
      {"{[5] = \"x\"}", "{\"5\": \"x\"}"},
      // Runs of tables of one shape, broken by other key sets and by the same keys met in another order.
      {"[{b = 1, a = 2}, {b = 3, a = 4}, {a = 5, b = 6}, {c = 7, a = 8}, {b = 9, c = 0}, {b = 1, a = 2}]",
       "[{\"a\":2,\"b\":1},{\"a\":4,\"b\":3},{\"a\":5,\"b\":6},{\"a\":8,\"c\":7},{\"b\":9,\"c\":0},"
       "{\"a\":2,\"b\":1}]"},
      {"[{x = 1, y = 2, z = 3}, (function() { local t = {z = 3, y = 2, w = 0}; t.x <- 1; t.rawdelete(\"w\"); return t "
       "})()]",
       "[{\"x\":1,\"y\":2,\"z\":3},{\"x\":1,\"y\":2,\"z\":3}]"},
      // Non-finite floats have no JSON form.
      {"[1e30 * 1e30, -1e30 * 1e30, (1e30 * 1e30) - (1e30 * 1e30)]", "[null,null,null]"},
  };
  for (const auto &c : cases) EXPECT_EQ(json(c.expr), c.compact) << c.expr;
  EXPECT_EQ(json("(function() { local t = {x = 1}; t.self <- t; return t })()"), "{\"self\":\"<recursion>\",\"x\":1}");
  // The cycle closes through b, two levels down, so checking a value against its direct parent
  // alone would not end the walk.
  EXPECT_EQ(json("(function() { local a = [1], b = [a]; a.append(b); return a })()"), "[1,[\"<recursion>\"]]");
}

TEST_F(DirectJsonWrite, PrettyLayout)
{
  // Five numbers stay on one line and six are split. Length counts too: two strings of 30 letters
  // are split, while an array holding just empty containers stays on one line.
  const struct
  {
    const char *expr, *pretty;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"[1, 2, 3, 4, 5]", "[1, 2, 3, 4, 5]"},
      {"[1, 2, 3, 4, 5, 6]", "[\n  1,\n  2,\n  3,\n  4,\n  5,\n  6\n]"},
      {"[{a = 1}]", "[\n  {\n    \"a\": 1\n  }\n]"},
      {"[\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", \"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\"]",
       "[\n  \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n  \"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\"\n]"},
      {"{k = [[], {}], s = \"x\"}", "{\n  \"k\": [[], {}],\n  \"s\": \"x\"\n}"},
  };
  for (const auto &c : cases) EXPECT_EQ(json(c.expr, true), c.pretty) << c.expr;
  // tarsel_to_jsonstr takes an object instead of a stack index, so the stack height must be the
  // same after both calls.
  SQInteger top = sq_gettop(v);
  EXPECT_EQ(tarsel_to_jsonstr(eval("{b = [1, 2], a = \"x\"}"), false), "{\"a\":\"x\",\"b\":[1,2]}");
  EXPECT_EQ(tarsel_to_jsonstr(eval("{a = 1}"), true), "{\n  \"a\": 1\n}");
  EXPECT_EQ(sq_gettop(v), top);
}

TEST_F(DirectJsonWrite, OutsideReadersAgree)
{
  const char *value =
      "{name = \"x\\ty\", list = [1, -2, 3.5, true, null, {deep = [\"\\u00e9\", {}]}], n = 9007199254740991,"
      " e = [], z = {b = 2, a = 1}}";
  std::string compact = json(value);
  if (have_program("jq"))
  {
    // With -S and -c jq prints sorted keys and no spaces, so its output must repeat the compact
    // text exactly, plus a newline. The integer 9007199254740991 is 2^53 - 1, which a double still
    // holds exactly.
    EXPECT_EQ(run_with_input("jq -S -c .", compact), compact + "\n");
  }
  // The script splits at the first newline only, because the pretty text that follows the compact
  // one has newlines of its own.
  std::string check =
      run_python("import json, sys\n"
                 "first, rest = sys.stdin.read().split('\\n', 1)\na, b = json.loads(first), json.loads(rest)\n"
                 "print(a == b and a['list'][2] == 3.5 and a['name'] == 'x\\ty')",
                 compact + "\n" + json(value, true) + "\n");
  EXPECT_EQ(check, "True\n");

  ASSERT_TRUE(run("::big <- []\nfor (local i = 0; i < 20000; i++) ::big.append({id = i, s = \"item\" + i})")) << err;
  sq_pushobj(v, Sqrat::RootTable(v).GetSlot("big").GetObject());
  std::string frame, text = directly_convert_tarsel_val_to_json_string(v, -1, false).c_str();
  // Both conversions read the same stack slot, so the value is popped only after the second.
  directly_convert_tarsel_val_to_zstd_json(v, -1, &collect, &frame);
  sq_poptop(v);
  TempDir dir;
  std::string path = dir.write("frame.zst", frame);
  // Starting at -1 keeps an unset status from passing as success.
  int status = -1;
  run_command("zstd -q -t " + shell_quote(path), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run_command("zstd -q -dc " + shell_quote(path)), text);
}
