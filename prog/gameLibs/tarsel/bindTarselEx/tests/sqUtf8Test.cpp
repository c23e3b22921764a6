// The "utf8" module against python3's str: the case table, character counts and slices of random texts, the longest
// valid prefix of every short byte sequence, and the log texts for bad arguments.
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"

#include <bindTarselEx/sqUtf8.h>
#include <kor_testSupport.h>
#include <sqmodules.h>

#include <memory>
#include <random>
#include <sstream>

using bindtarsel::Utf8;

namespace
{
class Utf8Module : public sqrat_test::VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    modules = std::make_unique<SqModules>(v, &access);
    bindtarsel::register_utf8(modules.get());
    ASSERT_EQ(modules->nativeModules.back().first, "utf8");
    Sqrat::RootTable(v).SetValue("utf8", modules->nativeModules.back().second);
  }
  void TearDown() override
  {
    modules.reset();
    VmTest::TearDown();
  }

  // Runs EXPR and gives its result as text ("null" for null) with the lines it logged.
  std::string eval(const std::string &expr)
  {
    sqrat_test::logLines.clear();
    if (!run(("::res <- (@(r) r == null ? null : r.tostring())(" + expr + ")").c_str())) return "error: " + err;
    Sqrat::Object res = Sqrat::RootTable(v).GetSlot("res");
    std::string text = res.IsNull() ? "null" : "'" + std::string(res.GetVar<const char *>().value) + "'";
    for (const std::string &line : sqrat_test::logLines) text += " [" + line + "]";
    return text;
  }

  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules;
};

} // namespace

TEST_F(Utf8Module, BadArgumentsLogAndReturnNothing)
{
  const struct
  {
    const char *expr, *expected;
  } cases[] = {
      {"utf8(\"abc\").slice(1.0)", "'' [utf8.slice: expected integer as first param]"},
      {"utf8(\"abc\").slice(\"1\")", "'' [utf8.slice: expected integer as first param]"},
      {"utf8(\"abc\").slice(0, 2.0)", "'' [utf8.slice: expected integer as second param]"},
      {"utf8(\"abc\").slice(0, 2, \"ignored\")", "'ab'"},
      {"utf8(\"abc\").indexof(1)", "null [utf8.indexof expected params: (substring [, startIndex])]"},
      {"utf8(\"abc\").indexof(\"b\", 1.0)", "null [utf8.indexof expected params: (substring [, startIndex])]"},
      {"utf8(\"abc\").indexof(\"b\", -1)", "null"},
      {"utf8(\"abc\").indexof(\"c\", 1, \"ignored\")", "'2'"},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(eval(c.expr), c.expected) << c.expr;
  }

  // Without any argument (only reachable natively: the closure asks for at least one).
  Utf8 u("abc");
  sqrat_test::logLines.clear();
  sq_settop(v, 0);
  sq_pushnull(v);
  EXPECT_STREQ(u.slice(v), "");
  EXPECT_EQ(lastLog(), "utf8.slice: expected one or 2 params");
  EXPECT_EQ(u.indexof(v), -1);
  EXPECT_EQ(lastLog(), "utf8.indexof expected params: (substring [, startIndex])");
  sq_settop(v, 0);
}

// The 641 pairs as the table lists them, checked against python3 except where the table deliberately differs.
TEST(Utf8Case, TableAgreesWithPython)
{
  const char *script = R"PY(
P = []
def r(a, b, d, step=1):
    P.extend((c, c + d) for c in range(a, b + 1, step))
def s(a, b): P.append((a, b))
r(0xC0, 0xD6, 0x20); r(0xD8, 0xDE, 0x20); s(0x178, 0xFF); r(0x100, 0x12E, 1, 2); s(0x49, 0x131)
for a, b in [(0x132, 0x136), (0x139, 0x147), (0x14A, 0x176), (0x179, 0x17D), (0x182, 0x184)]: r(a, b, 1, 2)
for c in [0x187, 0x18B, 0x191, 0x198]: s(c, c + 1)
r(0x1A0, 0x1A4, 1, 2)
for c in [0x1A7, 0x1AC, 0x1AF]: s(c, c + 1)
r(0x1B3, 0x1B5, 1, 2)
for c in [0x1B8, 0x1BC]: s(c, c + 1)
for c in [0x1C4, 0x1C7, 0x1CA]: s(c, c + 2)
r(0x1CD, 0x1DB, 1, 2); r(0x1DE, 0x1EE, 1, 2)
s(0x1F1, 0x1F3); s(0x1F4, 0x1F5); r(0x1FA, 0x216, 1, 2)
for a, b in [(0x181, 0x253), (0x186, 0x254), (0x18A, 0x257), (0x18E, 0x258), (0x18F, 0x259), (0x190, 0x25B),
             (0x193, 0x260), (0x194, 0x263), (0x197, 0x268), (0x196, 0x269), (0x19C, 0x26F), (0x19D, 0x272),
             (0x19F, 0x275), (0x1A9, 0x283), (0x1AE, 0x288), (0x1B1, 0x28A), (0x1B2, 0x28B), (0x1B7, 0x292)]: s(a, b)
s(0x386, 0x3AC); r(0x388, 0x38A, 0x25); r(0x391, 0x3A1, 0x20); s(0x3A3, 0x3C3); s(0x3A3, 0x3C2)
r(0x3A4, 0x3AB, 0x20); s(0x38C, 0x3CC); r(0x38E, 0x38F, 0x3F); r(0x3E2, 0x3EE, 1, 2)
r(0x410, 0x42F, 0x20); r(0x401, 0x40C, 0x50); r(0x40E, 0x40F, 0x50)
for a, b in [(0x460, 0x480), (0x490, 0x4BE), (0x4C1, 0x4C3)]: r(a, b, 1, 2)
for c in [0x4C7, 0x4CB]: s(c, c + 1)
r(0x4D0, 0x4EA, 1, 2); r(0x4EE, 0x4F4, 1, 2); s(0x4F8, 0x4F9)
r(0x531, 0x556, 0x30); r(0x10A0, 0x10C5, 0x30)
r(0x1E00, 0x1E94, 1, 2); r(0x1EA0, 0x1EF8, 1, 2)
for a, b in [(0x1F08, 0x1F0F), (0x1F18, 0x1F1D), (0x1F28, 0x1F2F), (0x1F38, 0x1F3F), (0x1F48, 0x1F4D)]: r(a, b, -8)
r(0x1F59, 0x1F5F, -8, 2)
for a, b in [(0x1F68, 0x1F6F), (0x1F88, 0x1F8F), (0x1F98, 0x1F9F), (0x1FA8, 0x1FAF), (0x1FB8, 0x1FB9), (0x1FD8, 0x1FD9),
             (0x1FE8, 0x1FE9)]: r(a, b, -8)
r(0x24B6, 0x24CF, 0x1A); r(0xFF21, 0xFF3A, 0x20)
assert len(P) == 641, len(P)
U = ''.join(chr(a) for a, b in P); L = ''.join(chr(b) for a, b in P)
assert (len(U.encode()), len(L.encode())) == (1569, 1570)
# The table's own choices: capital sigma to final sigma, I to dotless i, the Georgian capitals to the Mkhedruli
# letters, reversed E to U+0258, and the Greek small letters whose full capital form has two characters.
def deliberate(a, b):
    return (a, b) in [(0x3A3, 0x3C2), (0x49, 0x131), (0x18E, 0x258)] or 0x10A0 <= a <= 0x10C5 or \
        len(chr(b).upper()) == 2
for a, b in P:
    if not deliberate(a, b):
        assert chr(a).lower() == chr(b) and chr(b).upper() == chr(a), (hex(a), hex(b))
lower, upper = {}, {}
for a, b in P:
    lower[a] = b; upper[b] = a
for a, b in lower.items(): print('L', a, b)
for a, b in upper.items(): print('U', a, b)
)PY";
  std::istringstream in(run_python(script));
  std::string kind;
  uint32_t from, to;
  int lowers = 0, uppers = 0;
  auto encode = [](uint32_t cp)
  {
    std::string s;
    if (cp < 0x80)
      s += char(cp);
    else if (cp < 0x800)
      s += {char(0xC0 | cp >> 6), char(0x80 | (cp & 0x3F))};
    else
      s += {char(0xE0 | cp >> 12), char(0x80 | (cp >> 6 & 0x3F)), char(0x80 | (cp & 0x3F))};
    return s;
  };
  while (in >> kind >> from >> to)
  {
    Utf8 u(encode(from).c_str());
    const char *got = kind == "L" ? u.toLower() : u.toUpper();
    if (from == 'I' && kind == "L") // ASCII follows the ASCII rule, never the table
      EXPECT_STREQ(got, "i");
    else
      EXPECT_EQ(got, encode(to)) << kind << " " << std::hex << from;
    (kind == "L" ? lowers : uppers)++;
  }
  EXPECT_EQ(lowers, 640); // capital sigma occurs twice
  EXPECT_EQ(uppers, 641);
}

// charCount and slice of random valid texts agree with python3's len and slicing.
TEST_F(Utf8Module, CountAndSliceAgreeWithPython)
{
  const char *script = R"PY(
import random
rng = random.Random(7)
ranges = [(0x20, 0x7E), (0x80, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF), (0x10000, 0x10FFFF)]
for _ in range(10000):
    n = rng.randrange(0, 12)
    t = ''.join(chr(rng.randint(*rng.choice(ranges))) for _ in range(n))
    a, b = rng.randint(-15, 15), rng.randint(-15, 15)
    print(t.encode().hex() or '-', a, b, len(t), t[a:].encode().hex() or '-', t[a:b].encode().hex() or '-')
)PY";
  std::istringstream in(run_python(script));
  auto unhex = [](const std::string &h)
  {
    std::string s;
    for (size_t i = 0; h != "-" && i + 1 < h.size(); i += 2) s += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
  };
  std::string text, one, two;
  int start, end, count, lines = 0;
  while (in >> text >> start >> end >> count >> one >> two)
  {
    Utf8 u(unhex(text).c_str());
    ASSERT_EQ(u.charCount(), count) << text;
    sq_settop(v, 0);
    sq_pushnull(v);
    sq_pushinteger(v, start);
    ASSERT_EQ(u.slice(v), unhex(one)) << text << " " << start;
    sq_pushinteger(v, end);
    ASSERT_EQ(u.slice(v), unhex(two)) << text << " " << start << " " << end;
    lines++;
  }
  sq_settop(v, 0);
  EXPECT_EQ(lines, 10000);
}

// The longest valid prefix of every sequence of one or two non-NUL bytes, of three that do not start with ASCII
// (and those starting with A), and of a million random four-byte ones,
// agrees with python3's UTF-8 decoder: the records are joined by NUL, python drops each record from its first byte
// that does not decode.
TEST(Utf8Prefix, AgreesWithPythonDecoder)
{
  const char *script = R"PY(
import re, sys
data = open(sys.argv[1], 'rb').read().decode('utf-8', 'surrogateescape')
sys.stdout.buffer.write(re.sub('[\udc80-\udcff][^\x00]*', '', data).encode())
)PY";
  TempDir dir;
  auto check = [&](const std::string &records, const char *what)
  {
    std::string got;
    got.reserve(records.size());
    for (size_t at = 0; at < records.size();)
    {
      // Each record ends at its NUL, which the constructor reads as the end of the text.
      got += Utf8(records.data() + at).str();
      got += '\0';
      at = records.find('\0', at) + 1;
    }
    std::string path = dir.write(what, records);
    std::string expected = run_with_input(std::string(SYSTEM_PYTHON) + " -c " + shell_quote(script) + " " + path, "");
    ASSERT_EQ(expected.size(), got.size()) << what;
    size_t diff = std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
    EXPECT_EQ(diff, got.size()) << what << ": first difference at byte " << diff;
  };

  std::string shortOnes;
  for (int len = 1; len <= 3; len++)
  {
    int total = 1 << (8 * len);
    for (int n = 0; n < total; n++)
    {
      unsigned char b[3] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16)};
      if (!b[0] || (len > 1 && !b[1]) || (len > 2 && !b[2])) continue;
      // Past an ASCII first byte the walk is the two-byte case again: one such first byte stands for all.
      if (len == 3 && b[0] < 0x80 && b[0] != 'A') continue;
      shortOnes.append(reinterpret_cast<char *>(b), len);
      shortOnes += '\0';
    }
  }
  check(shortOnes, "short");

  std::mt19937 rng(11);
  std::string fourByte;
  for (int n = 0; n < 1000000; n++)
  {
    uint32_t r = rng();
    // Lead bytes from 0xF0 up half the time, so that valid and nearly valid four-byte forms are common.
    if (n % 2) r = (r & 0x3F3F3F07) | 0x808080F0;
    for (int i = 0; i < 4; i++) fourByte += char(uint8_t(r >> (8 * i)) ? uint8_t(r >> (8 * i)) : 1);
    fourByte += '\0';
  }
  check(fourByte, "four");
}
