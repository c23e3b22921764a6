// python3's json module as the oracle of the converters: random values written by python as script literals come
// back from both document libraries' writers as the values python made; they round-trip script -> document ->
// script to equal values; and rapidjson_parse accepts and reads what json.loads does.
#include <tarsel_json/jsoncpp.h>
#include <tarsel_json/rapidjson.h>

#include "sqratTestVm.h"

#include <json/writer.h>
#include <kor_testSupport.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
// Writes N random values, one per line: the script literal, a tab, the JSON text python reads them as.
const char *generator = R"PY(
import json, random, struct
random.seed(4711)
f32 = lambda x: struct.unpack('f', struct.pack('f', x))[0]
def lit_str(s):
    out = '"'
    for ch in s:
        if ch == '"': out += '\\"'
        elif ch == '\\': out += '\\\\'
        elif ch == '\n': out += '\\n'
        elif ch == '\t': out += '\\t'
        else: out += ch
    return out + '"'
def text():
    return ''.join(random.choice('abcXYZ019 _-"\\\n\t\u00e9\u4e2d') for _ in range(random.randint(0, 8)))
def value(depth):
    k = random.randint(0, 9 if depth < 4 else 5)
    if k == 0: return None, 'null'
    if k == 1: b = random.random() < 0.5; return b, 'true' if b else 'false'
    if k == 2: i = random.randint(-2**62, 2**62); return i, str(i)
    if k == 3:
        x = f32(random.uniform(-1e6, 1e6) * 10 ** random.randint(-20, 20))
        return x, '%.17e' % x
    if k in (4, 5): s = text(); return s, lit_str(s)
    if k in (6, 7):
        items = [value(depth + 1) for _ in range(random.randint(0, 4))]
        return [v for v, _ in items], '[' + ', '.join(l for _, l in items) + ']'
    d, parts = {}, []
    for _ in range(random.randint(0, 4)):
        key = text(); v, l = value(depth + 1)
        if key in d: continue
        d[key] = v; parts.append('[' + lit_str(key) + '] = ' + l)
    return d, '{' + ', '.join(parts) + '}'
for _ in range(1000):
    v, l = value(0)
    print(l + '\t' + json.dumps(v))
)PY";

// Reads pairs of lines (expected JSON, ours) and prints the number of mismatches, each with its line.
const char *comparer = R"PY(
import json, struct, sys
f32 = lambda x: struct.unpack('f', struct.pack('f', x))[0]
def norm(v):
    if isinstance(v, float): return f32(v)
    if isinstance(v, list): return [norm(x) for x in v]
    if isinstance(v, dict): return {k: norm(x) for k, x in v.items()}
    return v
lines = sys.stdin.read().split('\n')
bad = 0
for i in range(0, len(lines) - 1, 2):
    want, got = json.loads(lines[i]), json.loads(lines[i + 1])
    if norm(want) != norm(got):
        bad += 1
        if bad < 5: print('mismatch', lines[i], '|', lines[i + 1])
print(bad)
)PY";

// The comparers read one document per line, so the text must hold no raw newline. Writer adds no
// layout and escapes newlines inside strings.
std::string rapid_text(const rapidjson::Value &j)
{
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  j.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

std::string jsoncpp_text(const Json::Value &j)
{
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, j);
}

using PythonOracle = sqrat_test::VmTest;
} // namespace

// Each generated line feeds three checks. The literal becomes a script value, which is written
// through rapidjson and through jsoncpp, and each text is paired with python's own JSON for one
// comparer run at the end. The rapidjson document is also converted back and compared with the
// script value inside the VM. The generator's fixed seed gives the same choices on each run, and
// its floats are rounded to 32 bits first, so the script can hold them exactly.
TEST_F(PythonOracle, DocumentsLoadInPythonAsTheValuesMadeAndRoundTrip)
{
  std::istringstream lines(run_python(generator));
  std::string line, rapidPairs, jsoncppPairs;
  int count = 0, unequal = 0;
  while (std::getline(lines, line))
  {
    // Tabs and newlines inside strings are escaped in both the literal and the JSON, so a line is
    // one record and its only raw tab is the separator.
    size_t tab = line.rfind('\t');
    ASSERT_NE(tab, std::string::npos);
    std::string literal = line.substr(0, tab), expected = line.substr(tab + 1);
    ASSERT_TRUE(run(("::value <- " + literal).c_str())) << literal << ": " << err;
    Sqrat::Object value = Sqrat::RootTable(v).GetSlot("value");
    rapidjson::Document doc = tarsel_to_rapidjson(value);
    // The comparer walks the lines two at a time, expected first, so each value must add exactly
    // two lines.
    rapidPairs += expected + "\n" + rapid_text(doc) + "\n";
    jsoncppPairs += expected + "\n" + jsoncpp_text(tarsel_to_jsoncpp(value)) + "\n";
    Sqrat::Object back = rapidjson_to_tarsel(v, doc);
    // The depth limit of 100 is far above the data: the generator makes containers only at depths
    // 0 to 3.
    if (!sq_fast_equal_by_value_deep(&value.GetObject(), &back.GetObject(), 100)) unequal++;
    count++;
  }
  // If python failed and printed nothing, the loop would not run and no mismatch would be found;
  // the count catches that.
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(unequal, 0);
  // The comparer prints mismatching pairs before the total, so an output of just "0" means every
  // pair agreed.
  EXPECT_EQ(run_python(comparer, rapidPairs), "0\n");
  EXPECT_EQ(run_python(comparer, jsoncppPairs), "0\n");
}

// Python gives a verdict on each text and rapidjson_parse must give the same one. Texts that both
// accept are written out again and compared by value in a single python run afterwards.
TEST_F(PythonOracle, RapidjsonParseAgreesWithJsonLoads)
{
  // Valid and broken texts, one per line (escaped by python as JSON strings), with json.loads's verdict.
  const char *corpus = R"PY(
import json, random
random.seed(99)
atoms = ['0', '-0', '1', '-1', '4294967295', '4294967296', '-2147483649', '9223372036854775807', '1.5', '-2.5e-3',
         '1e10', '"a"', '"\\u00e9\\n\\\\"', 'true', 'false', 'null', '[]', '{}', '""']
broken = ['[1,]', '{"a":1,}', '01', '.5', '1.', '"\\x"', "'a'", '[1 2]', '{"a" 1}', '[', '{', 'tru', 'nul', '-',
          '+1', 'NaN', 'Infinity', '/*c*/1', '"a', '[1]]', '{"a":}']
def gen(d):
    r = random.random()
    if d > 3 or r < 0.4: return random.choice(atoms)
    if r < 0.7: return '[' + ','.join(gen(d + 1) for _ in range(random.randint(0, 3))) + ']'
    return '{' + ','.join('"k%d":%s' % (i, gen(d + 1)) for i in range(random.randint(0, 3))) + '}'
texts = [gen(0) for _ in range(400)] + broken
for t in list(texts[:100]):
    texts.append(t[:random.randint(0, len(t))])
def refuse(x): raise ValueError(x)
for t in texts:
    try: json.loads(t, parse_constant=refuse); ok = 1
    except Exception: ok = 0
    print(json.dumps(t), ok)
)PY";
  std::istringstream lines(run_python(corpus));
  std::string line, pairs;
  int mismatched = 0, count = 0;
  while (std::getline(lines, line))
  {
    // The text itself may contain spaces, as "[1 2]" does, so the verdict is found from the last
    // one.
    size_t space = line.rfind(' ');
    // Each text comes wrapped as a JSON string, which lets broken or empty texts travel on one
    // line. This plain rapidjson parse only unwraps it; the parser under test gets the result.
    rapidjson::Document quoted;
    quoted.Parse(line.substr(0, space).c_str());
    ASSERT_TRUE(quoted.IsString()) << line;
    std::string text(quoted.GetString(), quoted.GetStringLength());
    bool pythonOk = line.substr(space + 1) == "1";
    SQInteger top = sq_gettop(v);
    // rapidjson_parse returns an optional that is empty on success, and the value is then on top
    // of the stack.
    bool ours = !rapidjson_parse(v, text).has_value();
    if (ours != pythonOk)
      mismatched++;
    else if (ours)
    {
      Sqrat::Object value = Sqrat::Var<Sqrat::Object>(v, -1).value;
      // Integers above 4294967295 arrive as float32, as the reader pushes them.
      pairs += text + "\n" + rapid_text(tarsel_to_rapidjson(value)) + "\n";
    }
    // Restoring the saved height drops a parsed value if there is one, so the stack does not grow
    // over the corpus.
    sq_settop(v, top);
    count++;
  }
  // The corpus has 400 generated texts, 21 broken ones and 100 cut at a random place, 521 in all.
  // An empty or shortened run would otherwise pass with no mismatches.
  EXPECT_GT(count, 400);
  EXPECT_EQ(mismatched, 0);
  // Both sides are narrowed the way the reader does it: 9223372036854775807 is compared as the
  // float 2^63, while -2147483649 and 4294967295 are still compared as integers.
  const char *narrowedComparer = R"PY(
import json, struct, sys
f32 = lambda x: struct.unpack('f', struct.pack('f', x))[0]
def norm(v):
    if isinstance(v, bool) or v is None or isinstance(v, str): return v
    if isinstance(v, int): return v if -2**63 <= v <= 4294967295 else f32(float(v))
    if isinstance(v, float): return f32(v)
    if isinstance(v, list): return [norm(x) for x in v]
    return {k: norm(x) for k, x in v.items()}
lines = sys.stdin.read().split('\n')
bad = 0
for i in range(0, len(lines) - 1, 2):
    if norm(json.loads(lines[i])) != norm(json.loads(lines[i + 1])):
        bad += 1
        if bad < 5: print('mismatch', lines[i], '|', lines[i + 1])
print(bad)
)PY";
  EXPECT_EQ(run_python(narrowedComparer, pairs), "0\n");
}

// In each of these cases the verdict is the opposite of python's: json.loads refuses the invalid
// bytes and the data after the zero byte, but accepts the lone surrogate and reads 1e400 as
// infinity.
TEST_F(PythonOracle, KnownDifferencesFromJsonLoads)
{
  const struct
  {
    // A std::string with an explicit length of 7 carries the zero byte and the "[2]" after it to
    // the parser; a plain C string would end at "[1]".
    std::string text;
    bool accepted;
  } cases[] = {
      {"\"\xff\xfe\"", true},             // raw invalid UTF-8: no encoding validation
      {"\"\\ud800\"", false},             // a lone surrogate escape
      {std::string("[1]\0[2]", 7), true}, // a raw zero byte ends the text
      {"1e400", false},                   // beyond a double
  };
  for (const auto &c : cases)
  {
    SQInteger top = sq_gettop(v);
    EXPECT_EQ(!rapidjson_parse(v, c.text).has_value(), c.accepted) << c.text;
    // Accepted texts leave a value on the stack, so the height is reset before the next case.
    sq_settop(v, top);
  }
}
