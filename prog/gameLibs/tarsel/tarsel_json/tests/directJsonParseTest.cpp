// The JSON text parser in a real VM: values, leniency, every reason with its position, nesting, and the zstd stream
// with tokens across the window's halves, checked with the zstd tool and python3's json.
#include <tarsel_json/direct_json.h>
#include <tarsel_json/internCache.h>
#include <tarsel_json/tarsel_json.h>

#include "blobVmTest.h"

#include <kor_testSupport.h>
#include <sqmodules.h>
#include <sqvm.h>
#include <zstd.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
class DirectJsonParse : public json_test::BlobVmTest
{
protected:
  // Parses text; on success the value's JSON text as our writer gives it, else "error: " and the message.
  std::string parse(const std::string &text)
  {
    SQInteger top = sq_gettop(v);
    eastl::string message;
    bool ok = parse_json_directly_to_tarsel(v, text.data(), text.data() + text.size(), message);
    EXPECT_EQ(sq_gettop(v), top + 1) << text;
    std::string result = ok ? directly_convert_tarsel_val_to_json_string(v, -1, false).c_str()
                            : "error: " + std::string(message.c_str());
    sq_settop(v, top);
    return result;
  }
  std::string parse_zstd(const std::string &frame, bool *pushed = nullptr)
  {
    SQInteger top = sq_gettop(v);
    eastl::string message;
    std::string copy = frame;
    bool ok = parse_json_zstd_stream_directly_to_tarsel(v, copy.data(), copy.size(), message);
    if (pushed) *pushed = sq_gettop(v) == top + 1;
    std::string result = ok ? directly_convert_tarsel_val_to_json_string(v, -1, false).c_str()
                            : "error: " + std::string(message.c_str());
    sq_settop(v, top);
    return result;
  }
  static std::string compress(const std::string &text, int level = 1)
  {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), level));
    return out;
  }
};
} // namespace

TEST_F(DirectJsonParse, ValuesAndLeniency)
{
  const struct
  {
    std::string text, result;
  } cases[] = {
      {"{\"b\":[1,2.5,\"x\",true,false,null],\"a\":{}}", "{\"a\":{},\"b\":[1,2.5,\"x\",true,false,null]}"},
      {"\xEF\xBB\xBF[1]", "[1]"},
      {"// line\n[1, /* block */ 2,]  // end", "[1,2]"},
      {"{\"a\":1,}", "{\"a\":1}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"-", "0"},
      {"[-]", "[0]"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9.2233720368547758e+18"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"007", "7"},
      {".5", "0.5"},
      {"1.", "1.0"},
      {"1.e5", "100000.0"},
      {"-.0", "-0.0"},
      {"4.9e-324", "0.0"},
      {"1e400", "null"}, // inf in 32 bits, written as null
      {"\"\\u00e9\\ud83d\\ude00\\u0000\\v\\q\\/\"", "\"\xc3\xa9\xed\xa0\xbd\xed\xb8\x80\\u000Bq/\""},
      {"\"a\nb\tc\"", "\"ab\\tc\""},
      {"{\"a\":1}#junk", "{\"a\":1}"},
      {"{\"a\":1} 2", "error: JSON parse error at line 1, col 9: Garbage after end of JSON"},
      {"[1] ]", "error: JSON parse error at line 1, col 5: Garbage after end of JSON"},
      {"", "error: JSON parse error at line 1, col 1: Unexpected end of JSON"},
      {"  /* c */ ", "error: JSON parse error at line 1, col 10: Unexpected end of JSON"},
      {"[,]", "error: JSON parse error at line 1, col 2: Invalid number"},
      {"[1 2]", "error: JSON parse error at line 1, col 4: Expected ','"},
      {"{\"a\" 1}", "error: JSON parse error at line 1, col 6: Expected ':'"},
      {"{1:2}", "error: JSON parse error at line 1, col 2: Expected '\"'"},
      {"\"abc", "error: JSON parse error at line 1, col 4: Unterminated string"},
      // Keys cut short: a lone quote, and bytes up to the end.
      {"{\"a\":1,\"", "error: JSON parse error at line 1, col 8: Unterminated string"},
      {"{\"a\":1,\"b\x01", "error: JSON parse error at line 1, col 10: Unterminated string"},
      {"[1] /* x", "error: JSON parse error at line 1, col 8: Unterminated comment"},
      {"\"\\u12\"",
       "error: JSON parse error at line 1, col 6: Incomplete surrogate, expected 4 hex digits after '\\u'"},
      {"\"\\u12zz\"", "error: JSON parse error at line 1, col 8: Invalid hex char"},
      {"[True]", "error: JSON parse error at line 1, col 5: Invalid number"},
      {"1e", "error: JSON parse error at line 1, col 2: Invalid number"},
      {"[#]", "error: JSON parse error at line 1, col 1: Empty token"},
      {"[1,\r\n2,\r\n  x]", "error: JSON parse error at line 3, col 3: Invalid number"},
      {std::string(200, '[') + std::string(200, ']'), std::string(200, '[') + std::string(200, ']')},
      {std::string(201, '['), "error: JSON parse error at line 1, col 201: Too many nested objects"},
  };
  for (const auto &c : cases) EXPECT_EQ(parse(c.text), c.result) << c.text;
  // A number token at the very end of a buffer is converted within its bounds.
  std::string exact = "1.25";
  EXPECT_EQ(parse(exact.substr(0, 3)), "1.2000000476837158");
}

// Short decimals and integers, summed while the number is scanned, against libc's strtod narrowed to 32 bits and
// strtoll, bit for bit; the forms just past the short ones (longer, larger, with an exponent) as well.
TEST_F(DirectJsonParse, NumbersAgreeWithStrtod)
{
  std::vector<std::string> numbers = {"0.5",
                                      "-0.0",
                                      "00.25",
                                      "1.",
                                      "0.1",
                                      "9007199254740993",
                                      "90071992547409.93",
                                      "900719925474099.3",
                                      "9007199254740992.5",
                                      "12345678901234567.8",
                                      "123456789012345678",
                                      "1234567890123456789",
                                      "9223372036854775807",
                                      "-9223372036854775808",
                                      "9223372036854775808",
                                      "-9223372036854775809",
                                      "18446744073709551616",
                                      "1.5e3",
                                      "-2.5E-3",
                                      "16777217.0",
                                      "0.000000000000000001"};
  uint64_t seed = 12345;
  auto next = [&seed](unsigned n)
  {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return unsigned((seed >> 33) % n);
  };
  for (int i = 0; i < 20000; i++)
  {
    unsigned whole = 1 + next(18), fraction = next(20 - whole);
    std::string n = next(2) ? "-" : "";
    for (unsigned d = 0; d < whole; d++) n += char('0' + next(10));
    if (fraction) n += '.';
    for (unsigned d = 1; d < fraction; d++) n += char('0' + next(10));
    numbers.push_back(n);
  }
  // Exact halfways between two neighbouring 32-bit floats (25-bit odd mantissas over 2^k), where a double off by a
  // unit in the last place would round the other way.
  for (int i = 0; i < 5000; i++)
  {
    uint64_t mantissa = (uint64_t(1) << 24) + 2 * next(1u << 23) + 1;
    unsigned k = 1 + next(10);
    uint64_t fraction = mantissa & ((uint64_t(1) << k) - 1);
    for (unsigned d = 0; d < k; d++) fraction *= 5;
    std::string digits = std::to_string(fraction);
    numbers.push_back(std::to_string(mantissa >> k) + "." + std::string(k - digits.size(), '0') + digits);
  }
  std::string text = "[";
  for (const std::string &n : numbers) text += n + ",";
  text.back() = ']';
  SQInteger top = sq_gettop(v);
  eastl::string message;
  ASSERT_TRUE(parse_json_directly_to_tarsel(v, text.data(), text.data() + text.size(), message)) << message.c_str();
  for (size_t i = 0; i < numbers.size(); i++)
  {
    const std::string &n = numbers[i];
    sq_pushinteger(v, SQInteger(i));
    ASSERT_TRUE(SQ_SUCCEEDED(sq_get(v, -2)));
    errno = 0;
    long long whole = strtoll(n.c_str(), nullptr, 10);
    if (n.find_first_of(".eE") == std::string::npos && errno == 0)
    {
      SQInteger got = 0;
      EXPECT_EQ(sq_gettype(v, -1), OT_INTEGER) << n;
      sq_getinteger(v, -1, &got);
      EXPECT_EQ(got, whole) << n;
    }
    else
    {
      SQFloat got = 0;
      EXPECT_EQ(sq_gettype(v, -1), OT_FLOAT) << n;
      sq_getfloat(v, -1, &got);
      float want = float(strtod(n.c_str(), nullptr));
      EXPECT_EQ(memcmp(&got, &want, sizeof want), 0) << n << " " << got << " " << want;
    }
    sq_pop(v, 1);
  }
  sq_settop(v, top);
}

// Strings are scanned 16 and then 8 bytes at a time: the byte that ends the plain run (the closing quote, an escape,
// a control byte) at every place in and across the blocks, and strings that end at the buffer's end, unterminated.
TEST_F(DirectJsonParse, StringScanAtEveryOffset)
{
  for (size_t n = 0; n < 40; n++)
  {
    std::string run(n, 'a');
    EXPECT_EQ(parse("\"" + run + "\""), "\"" + run + "\"") << n;
    EXPECT_EQ(parse("[\"" + run + "\\n" + run + "\",1]"), "[\"" + run + "\\n" + run + "\",1]") << n;
    EXPECT_EQ(parse("\"" + run + "\\\"" + run + "\""), "\"" + run + "\\\"" + run + "\"") << n;
    EXPECT_EQ(parse("\"" + run + "\x01" + run + "\""), "\"" + run + run + "\"") << n;
    EXPECT_EQ(parse("\"" + run + "\t\""), "\"" + run + "\\t\"") << n;
    EXPECT_EQ(parse("\"" + run + "\xC3\xA9\""), "\"" + run + "\xC3\xA9\"") << n;
    std::string col = std::to_string(n + 1);
    EXPECT_EQ(parse("\"" + run), "error: JSON parse error at line 1, col " + col + ": Unterminated string") << n;
  }
}

// Every length the cache holds, with one byte changed at each position in turn, asked for often enough to enter it:
// a hit is the interned string of exactly those bytes.
TEST_F(DirectJsonParse, InternCacheGivesTheInternedString)
{
  tarsel_json::InternCache cache(v->_sharedstate);
  for (size_t len = 0; len <= 50; len++)
  {
    std::string base;
    for (size_t i = 0; i < len; i++) base += char('a' + i % 26);
    for (size_t pos = 0; pos < (len ? len : 1); pos++)
    {
      std::string other = base, shorter = base.substr(0, len ? len - 1 : 0);
      if (len) other[pos] = '#';
      for (int round = 0; round < 3; round++)
        for (const std::string *s : {&base, &other, &shorter})
        {
          // Held as references, as the parser holds them, so that strings dropped are freed.
          SQObjectPtr got(cache.get(s->data(), s->size()));
          SQObjectPtr want(SQString::Create(v->_sharedstate, s->data(), SQInteger(s->size())));
          ASSERT_EQ(_string(got), _string(want)) << len << " " << pos;
        }
    }
  }
}

TEST_F(DirectJsonParse, RoundTripsWhatTheWriterWrites)
{
  Sqrat::Object value =
      eval("{s = \"q\\\"\\\\\\n\\t\\x01\", n = [1, -2, 0.1, 1e20, true, null], t = {x = {}}, e = []}");
  sq_pushobj(v, value.GetObject());
  for (bool pretty : {false, true})
  {
    std::string text = directly_convert_tarsel_val_to_json_string(v, -1, pretty).c_str();
    EXPECT_EQ(parse(text), std::string(directly_convert_tarsel_val_to_json_string(v, -1, false).c_str()));
  }
  sq_poptop(v);
}

TEST_F(DirectJsonParse, ZstdStream)
{
  bool pushed = true;
  EXPECT_EQ(parse_zstd("not a frame", &pushed), "error: ZSTD decompression error");
  EXPECT_FALSE(pushed);
  EXPECT_EQ(parse_zstd(compress("[1,\n x]")), "error: JSON parse error at line 2, col 2: Invalid number");

  // Documents around and across the window: tokens of up to 128000 bytes placed on every boundary.
  for (size_t size : {size_t(100000), size_t(255999), size_t(256000), size_t(256001), size_t(1) << 20, size_t(4) << 20})
  {
    std::string doc = "[";
    size_t i = 0;
    while (doc.size() + 200 < size)
    {
      size_t len = (i % 7 == 0) ? std::min<size_t>(127000, size - doc.size() - 100) : 1 + (i * 37) % 300;
      doc += (i ? "," : "") + std::string("\"") + std::string(len, char('a' + i % 26)) + "\"";
      i++;
    }
    doc += std::string(size - doc.size() - 1, ' ') + "]";
    ASSERT_EQ(doc.size(), size);
    EXPECT_EQ(parse_zstd(compress(doc, 1 + int(size % 3))), parse(doc)) << size;
  }
  std::string big = "[" + std::string(300000, ' ') + "1,\n x]";
  std::string error = parse_zstd(compress(big));
  EXPECT_EQ(error, "error: JSON parse error at position 300006: Invalid number");

  // Frames of the zstd tool, with and without checksum and content size, at levels 1 and 19.
  TempDir dir;
  std::string doc = "{\"list\":[";
  for (int i = 0; i < 100000; i++) doc += "1, ";
  doc += "2],\"s\":\"x\"}";
  std::string expected = parse(doc);
  std::string path = dir.write("doc.json", doc);
  for (const char *flags : {"-1", "-19", "-1 --no-check", "-19 --no-check"})
  {
    int status = -1;
    run_command(std::string("zstd -q -f ") + flags + " -o " + shell_quote(path + ".zst") + " " + shell_quote(path),
                &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(parse_zstd(read_file(path + ".zst")), expected) << flags;
    run_command("cat " + shell_quote(path) + " | zstd -q -c " + flags + " > " + shell_quote(path + ".pipe.zst"),
                &status);
    EXPECT_EQ(parse_zstd(read_file(path + ".pipe.zst")), expected) << flags << " (no size)";
  }
  // Cut and corrupted frames fail without a crash.
  std::string frame = compress("[" + std::string(600000, '1') + "]");
  EXPECT_EQ(parse_zstd(frame.substr(0, frame.size() / 2)).rfind("error: ", 0), 0u);
  std::string bad = frame;
  bad[bad.size() / 2] ^= 0x55;
  EXPECT_EQ(parse_zstd(bad).rfind("error: ", 0), 0u);
}

TEST_F(DirectJsonParse, AgreesWithPythonOnGeneratedDocuments)
{
  // Documents written by python's json (nesting up to 200, escapes, integers near the 64-bit limits, floats of
  // every exponent, a byte-order mark, CRLF line ends), one per line as a JSON string of the text.
  const char *generator = R"PY(
import json, random
random.seed(7)
def text():
    return ''.join(random.choice(['a', 'Z', ' ', '"', '\\', '/', '\n', '\t', '\x01', '\x1f', '\u00e9', '\u4e2d', '\U0001F600'[:0] or 'q'])
                   for _ in range(random.randint(0, 10)))
def value(d, maxd):
    r = random.random()
    if d >= maxd or r < 0.3:
        k = random.randint(0, 6)
        if k == 0: return random.choice([None, True, False])
        if k == 1: return random.randint(-2**63, 2**63 - 1)
        if k == 2: return random.choice([2**63 - 1, -2**63, 2**63, 2**64, -2**63 - 1, 0, -1])
        if k == 3: return random.uniform(-1, 1) * 10 ** random.randint(-38, 38)
        return text()
    if r < 0.65: return [value(d + 1, maxd) for _ in range(random.randint(0, 4))]
    return {text(): value(d + 1, maxd) for _ in range(random.randint(0, 4))}
out = []
for i in range(10000):
    deep = i % 200 == 0
    maxd = 1 if deep else random.randint(1, 5)
    v = value(0, maxd)
    if deep:
        for _ in range(199): v = [v]
    t = json.dumps(v, ensure_ascii=random.random() < 0.5, indent=random.choice([None, 1, 2]))
    if random.random() < 0.2: t = t.replace('\n', '\r\n')
    if random.random() < 0.1: t = '\ufeff' + t
    print(json.dumps(t))
)PY";
  const char *comparer = R"PY(
import json, struct, sys
f32 = lambda x: struct.unpack('f', struct.pack('f', x))[0]
def norm(v):
    if isinstance(v, bool) or v is None or isinstance(v, str): return v
    if isinstance(v, int): return v if -2**63 <= v < 2**63 else f32(float(v))
    if isinstance(v, float): return f32(v)
    if isinstance(v, list): return [norm(x) for x in v]
    return {k: norm(x) for k, x in v.items()}
lines = sys.stdin.buffer.read().split(b'\n')
bad = 0
for i in range(0, len(lines) - 1, 2):
    src = json.loads(lines[i].decode())
    want = norm(json.loads(src.lstrip('\ufeff')))
    got = norm(json.loads(lines[i + 1].decode('utf-8')))
    if want != got:
        bad += 1
        if bad < 4: print('mismatch', lines[i][:200], lines[i + 1][:200])
print(bad)
)PY";
  std::istringstream lines(run_python(generator));
  std::string line, pairs;
  int count = 0, failed = 0;
  while (std::getline(lines, line))
  {
    SQInteger top = sq_gettop(v);
    eastl::string quoted(line.c_str()), message;
    ASSERT_TRUE(parse_json_directly_to_tarsel(v, quoted.data(), quoted.data() + quoted.size(), message))
        << message.c_str();
    std::string text = Sqrat::Var<eastl::string>(v, -1).value.c_str();
    sq_settop(v, top);
    if (!parse_json_directly_to_tarsel(v, text.data(), text.data() + text.size(), message))
    {
      failed++;
      ADD_FAILURE() << message.c_str() << "\n" << text.substr(0, 200);
    }
    else
      pairs += line + "\n" + directly_convert_tarsel_val_to_json_string(v, -1, false).c_str() + "\n";
    sq_settop(v, top);
    count++;
  }
  EXPECT_EQ(count, 10000);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(run_python(comparer, pairs), "0\n");
}

TEST_F(DirectJsonParse, ModuleAndNativeEntries)
{
  SqModulesFolderAccess access({"."});
  SqModules modules(v, &access);
  bindtarsel::bind_json_api(&modules);
  for (const auto &m : modules.nativeModules)
    if (m.first == "json") Sqrat::RootTable(v).SetValue("json", m.second);
  ASSERT_TRUE(
      run("println(::json.parse_json(\"[1,{\\\"a\\\":2}]\")[1].a, ::json.object_to_json_string({b = 1, a = [1, 2]}))"))
      << err;
  EXPECT_EQ(sqrat_test::out, "2 {\"a\":[1,2],\"b\":1}\n");
  // A text that fails is not written to the log: it may carry tokens or personal data.
  EXPECT_FALSE(run("::json.parse_json(\"{\\\"token\\\": secret-abc}\")"));
  EXPECT_EQ(err.rfind("Failed to parse json: JSON parse error at line 1, col ", 0), 0u) << err;
  ASSERT_FALSE(sqrat_test::logArgs.empty());
  EXPECT_EQ(sqrat_test::logArgs.back().find("secret"), std::string::npos) << sqrat_test::logArgs.back();

  SQInteger top = sq_gettop(v);
  std::optional<eastl::string> error;
  Sqrat::Object ok = parse_json_to_sqrat(v, "{\"k\": [true]}", error);
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(ok.GetType(), OT_TABLE);
  Sqrat::Object bad = parse_json_to_sqrat(v, "[1,", error);
  EXPECT_TRUE(bad.IsNull());
  EXPECT_EQ(bad.GetVM(), nullptr);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "JSON parse error at line 1, col 3: Unexpected end of JSON");
  EXPECT_EQ(sq_gettop(v), top);
}
