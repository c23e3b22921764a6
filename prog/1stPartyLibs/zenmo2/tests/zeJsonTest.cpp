// Tests of the JSON reader and writer against their rules, python3's json module and jq.
#include "testUtil.h"

#include <zenmo2/zeFs.h>
#include <zenmo2/zeJson.h>

#include <cstdio>

namespace
{
// Two lower-case digits per byte, the same form as python's bytes.hex(), so NULs, control bytes
// and non-ASCII text compare exactly and can be read in a failure message.
std::string hex(const std::string &bytes)
{
  std::string out;
  char b[3];
  // The byte has to be unsigned: where char is signed, 0xC3 would be extended to ffffffc3 and cut
  // by the buffer to "ff".
  for (unsigned char c : bytes)
  {
    snprintf(b, sizeof(b), "%02x", c);
    out += b;
  }
  return out;
}

// A text form that tells every kind apart, the same that the python script below prints.
std::string canon(const ZeParserVal &v)
{
  // A bool also answers true to isInt(), so this test must come before the one for integers. The
  // python function keeps the same order because its bool is a kind of int too.
  if (v.isBool()) return v.b() ? "b1" : "b0";
  if (v.isInt()) return "i" + v.s();
  if (v.isFloat())
  {
    char text[32];
    // Nine significant digits are enough to tell any two floats apart. Python's side narrows its
    // double to a float before printing, so both round alike.
    snprintf(text, sizeof(text), "f%.9g", double(v.f()));
    return text;
  }
  if (v.isString()) return "s" + hex(v.s());
  if (v.isArray())
  {
    std::string out = "[";
    // A size above 1 means that an element already follows the bracket, so a comma is due. This
    // works because no value has an empty canonical form.
    for (const ZeParserVal &e : v.a()) out += (out.size() > 1 ? "," : "") + canon(e);
    return out + "]";
  }
  if (v.isDict())
  {
    std::string out = "{";
    // Entries come out in the byte order of their keys, which the script imitates by sorting on
    // the UTF-8 bytes. Keys are in hex, so a comma or colon inside one can't be taken for a
    // separator.
    for (const auto &e : v.o()) out += (out.size() > 1 ? "," : "") + hex(e.first) + ":" + canon(e.second);
    return out + "}";
  }
  return "n";
}

// Only defines canon(); each test appends the code that calls it. struct.pack raises an error for
// a finite number too large for a float, so the documents must keep to that range.
const char *const PY_CANON = R"(
import json, struct, sys
def canon(v):
    if isinstance(v, bool): return 'b1' if v else 'b0'
    if isinstance(v, int): return 'i%d' % v
    if isinstance(v, float): return 'f%.9g' % struct.unpack('f', struct.pack('f', v))[0]
    if isinstance(v, str): return 's' + v.encode('utf-8').hex()
    if isinstance(v, list): return '[' + ','.join(canon(e) for e in v) + ']'
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode('utf-8'))
        return '{' + ','.join(k.encode('utf-8').hex() + ':' + canon(v[k]) for k in keys) + '}'
    return 'n'
)";

// Reads `text`; the canonical form of the result, or "FAIL".
std::string read(const std::string &text)
{
  // A new reader for each text, so that no root is left over from an earlier one. "FAIL" can't be
  // mistaken for a result, as the canonical forms start with a bracket or a lower-case letter.
  ZeJson json;
  if (!json.decode(text)) return "FAIL";
  return canon(json.root);
}

std::string write(const ZeParserVal &v, bool *ok = nullptr)
{
  ZeJsoner writer;
  std::string out;
  // The text is returned even after a failure, which lets a test check how far the writer got.
  bool done = writer.saveVal(out, v);
  if (ok) *ok = done;
  return out;
}
} // namespace

TEST(ZeJson, Reads)
{
  // The reader is lenient: commas and the colon may be missing, commas may be doubled or trail,
  // and a byte order mark and text after the root value are skipped. Of two equal keys the last
  // one wins, so {"a":1,"a":2} gives 2.
  struct Case
  {
    std::string text, expected;
  } cases[] = {
      {" \n{\"b\":1,\"a\":[true,null,\"x\"]}\t ", "{61:[b1,n,s78],62:i1}"},
      {R"({"a":1,"a":2})", "{61:i2}"},
      {"[1 2,,3,]", "[i1,i2,i3]"},
      {R"({"a" 1})", "{61:i1}"},
      {"[]", "[]"},
      {"{ }", "{}"},
      {"false", "b0"},
      {"null", "n"},
      {"[[],{}]", "[[],{}]"},
      {"\xEF\xBB\xBF{}", "{}"},
      {"[1]trailing", "[i1]"},
  };
  for (const Case &c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(ZeJson, Numbers)
{
  // Integers beyond 64 bits stop at the end of the range, while a fraction or a complete exponent
  // makes a float, even for a whole value such as 1e5. What follows the end of a number at the
  // root is ignored: "1.2.3" is read as 1.2. The odd last digits, as in 1.20000005, are the
  // nearest float shown with nine digits.
  struct Case
  {
    std::string text, expected;
  } cases[] = {
      {"12", "i12"},
      {"-12", "i-12"},
      {"007", "i7"},
      {"-", "i0"},
      {"9999999999999999999", "i9223372036854775807"},
      {"-9999999999999999999", "i-9223372036854775808"},
      {"12.5", "f12.5"},
      {"1.", "f1"},
      {"-.5", "f-0.5"},
      {"1e5", "f100000"},
      {"1E+2", "f100"},
      {"-1.5e-2", "f-0.0149999997"},
      {"1e", "i1"},   // no digit after the 'e': the number ends before it
      {"2e+x", "i2"}, // likewise
      {"1.2.3", "f1.20000005"},
      {"1e400", "finf"},
      {"[1e-400]", "[f0]"},
  };
  for (const Case &c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(ZeJson, Strings)
{
  struct Case
  {
    std::string text, bytes;
  } cases[] = {
      {R"("a\u00e9b")", "61c3a962"},  {R"("\u0041BC")", "414243"},
      {R"("\u20AC")", "e282ac"},      {R"("\ud83d\ude00")", "f09f9880"}, // a surrogate pair is one character
      {R"("\ud83d")", "efbfbd"},                                         // lone halves become U+FFFD
      {R"("\ude00x")", "efbfbd78"},   {R"("\ud83d\u0041")", "efbfbd41"},
      {R"("\ud83dx")", "efbfbd78"},   {R"("\u0000")", "00"},
      {R"("a\qb")", "6162"}, // an unknown escape is dropped
      {R"("a\vb")", "610b62"},        {R"("\"\'\/\\\b\f\n\r\t")", "22272f5c080c0a0d09"},
      {"\"\x01\xC3\xA9\"", "01c3a9"},
  };
  for (const Case &c : cases)
  {
    ZeJson json;
    ASSERT_TRUE(json.decode(c.text)) << c.text;
    EXPECT_EQ(hex(json.root.s()), c.bytes) << c.text;
  }
}

TEST(ZeJson, Failures)
{
  // The leniency has limits. Stray text is an error inside a container, though not after the root;
  // a comma may be doubled later but can't come first; keys need quotes; and a text that stops in
  // the middle of a value fails.
  const char *const texts[] = {
      "abc",      "<h1>502</h1>", "x1",  "[1 x]", "[,1]", "{1:2}",       "{a:1}",
      "{\"a\":}", "{\"a\"",       "[1,", "[",     "{",    "\"ab",        "\"ab\\",
      "\"\\u12",  "\"\\u12G4\"",  "nul", "tru",   "fals", "{\"a\":1 x}",
  };
  for (const char *text : texts) EXPECT_EQ(read(text), "FAIL") << text;

  // Only white space: a success without a value, the root untouched.
  ZeJson json;
  // A value set beforehand shows whether decode() touches the root.
  json.root.assign(int64_t(4));
  EXPECT_TRUE(json.decode(std::string(" \n")));
  EXPECT_EQ(json.root.i(), 4);
}

TEST(ZeJson, NestingIsBounded)
{
  // Input this deep could exhaust the stack of a reader without a bound. These texts are never
  // closed and would fail anyway, so they only show that the reader survives; the exact limit is
  // checked below.
  for (const char *open : {"[", "{\"a\":"})
  {
    std::string deep;
    for (int i = 0; i < 100000; i++) deep += open;
    EXPECT_EQ(read(deep), "FAIL");
  }
  // Exactly MAX_DEPTH nested arrays are accepted, and one more pair around them is refused.
  std::string ok = std::string(ZeParser::MAX_DEPTH, '[') + std::string(ZeParser::MAX_DEPTH, ']');
  EXPECT_NE(read(ok), "FAIL");
  EXPECT_EQ(read("[" + ok + "]"), "FAIL");
}

TEST(ZeJson, Writes)
{
  ZeJson json;
  ASSERT_TRUE(json.decode(std::string(R"({"b":1,"a":"x/y","c":[true,false,-5]})")));
  // Keys are written in byte order, not in the order they were read, and "/" is escaped as "\/".
  EXPECT_EQ(write(json.root), R"({"a":"x\/y","b":1,"c":[true,false,-5]})");

  ZeParserVal v;
  v.assign(true);
  EXPECT_EQ(write(v), "true");
  v.assign(std::string("\x01\xC3\xA9\x7F\t\"\\", 7));
  EXPECT_EQ(write(v), "\"\\u0001\xC3\xA9\\u007f\\t\\\"\\\\\"");

  LogCapture log;
  ZeParserVal::Array items(2);
  items[0].assign(int64_t(1));
  items[1].assign(1.5f);
  v.assign(items);
  bool ok = true;
  // The writer has no form for a float. It stops at the second element, after the 1 and the comma
  // are already in the text.
  EXPECT_EQ(write(v, &ok), "[1,");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log.contains("Value type incompatible with JSON"));
  EXPECT_FALSE(ZeJsoner().save(ZePath(std::string("/nonexistent/never"))));
}

TEST(ZeJson, SavesFilesWhole)
{
  TempDir dir;
  ZeJsoner writer;
  writer.root.at("k").assign(std::string("v"));
  ASSERT_TRUE(writer.save(ZePath(dir / "a.json")));
  EXPECT_EQ(read_file(dir / "a.json"), R"({"k":"v"})");

  LogCapture log;
  // The float makes the save fail, and a failed save must not leave even a partial file under the
  // name.
  writer.root.at("f").assign(1.0f);
  EXPECT_FALSE(writer.save(ZePath(dir / "b.json")));
  EXPECT_FALSE(ZeFs::fileExists(ZePath(dir / "b.json")));
}

TEST(ZeJson, ReadsWhatPythonWrites)
{
  SKIP_WITHOUT_PYTHON();
  // Both forms of every document: with non-ASCII text escaped (astral characters as surrogate pairs) and raw.
  std::string script = std::string(PY_CANON) + R"(
import random
r = random.Random(7)
def text():
    return ''.join(r.choice(['a', 'Z', ' ', '"', '\\', '/', '\n', '\x01', '\x1f', '\x7f', '\u00e9', '\u20ac',
                             '\U0001F600', '\U00010348', '\uffff']) for _ in range(r.randint(0, 12)))
def value(depth):
    k = r.randint(0, 8 if depth < 6 else 4)
    if k == 0: return r.randint(-2**63, 2**63 - 1)
    if k == 1: return r.choice([0.1, -2.5, 3.0, 1e-7, 1.5e+22, 123456.789, -0.0])
    if k == 2: return r.random() < 0.5
    if k == 3: return None
    if k == 4: return text()
    if k <= 6: return [value(depth + 1) for _ in range(r.randint(0, 5))]
    return {text(): value(depth + 1) for _ in range(r.randint(0, 5))}
for i in range(40):
    doc = value(0)
    for ascii in (True, False):
        print(json.dumps(doc, ensure_ascii=ascii).encode('utf-8').hex())
        print(canon(doc))
)";
  // The fixed seed repeats the same documents on each run. From depth 6 on, value() picks only
  // scalars, which ends the nesting. Documents are printed in hex, so their characters don't
  // depend on the encoding of python's output.
  std::string out = run_python(script, "");
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  // 40 documents, each in two forms, with one line for the text and one for its canonical form: 40
  // * 2 * 2 = 160.
  ASSERT_EQ(lines.size(), 160u);
  for (size_t i = 0; i < lines.size(); i += 2)
  {
    std::string doc;
    // Turns each pair of hex digits back into one byte of the document.
    for (size_t k = 0; k + 1 < lines[i].size(); k += 2) doc += char(std::stoi(lines[i].substr(k, 2), nullptr, 16));
    EXPECT_EQ(read(doc), lines[i + 1]) << doc;
  }
}

TEST(ZeJson, WrittenTextPassesJqAndPython)
{
  SKIP_WITHOUT_PYTHON();
  if (!have_program("jq")) GTEST_SKIP() << "jq is not installed";
  ZeParserVal v;
  std::string every;
  // All 128 ASCII characters, NUL included, serve as both key and value, followed by characters of
  // two, three and four bytes.
  for (int c = 0; c < 128; c++) every += char(c);
  every += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  v.at(every).assign(every);
  v.at("list").assign(ZeParserVal::Array(3));
  // a() gives only const access, so the cast is needed to fill the three empty elements in place.
  ZeParserVal::Array &list = const_cast<ZeParserVal::Array &>(v.at("list").a());
  list[0].assign(int64_t(INT64_MIN));
  list[1].assign(false);
  list[2].at("").assign(std::string());
  std::string text = write(v);

  TempDir dir;
  write_file(dir / "out.json", text);
  int status = -1;
  // Errors go into the same output, so that a failure shows jq's message. Only the exit status is
  // checked here; python and the reader compare the content below.
  std::string pretty = run_command("jq . " + shell_quote(dir / "out.json") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << pretty;

  std::string back = run_python(std::string(PY_CANON) + "print(canon(json.loads(sys.stdin.read())), end='')", text);
  EXPECT_EQ(back, canon(v));
  EXPECT_EQ(read(text), canon(v));
}
