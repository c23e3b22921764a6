// The JSON text parser: values built straight on a VM's stack from text in memory or from a zstd stream through a
// sliding window; lenient about comments, trailing commas, a byte-order mark and number forms; first error only.
#include <tarsel_json/direct_json.h>
#include <tarsel_json/internCache.h>

#include <debug/kor_assert.h>
#include <eastl/string_view.h>
#include <eastl/vector.h>
#include <fast_float/fast_float.h>
#include <sqarray.h>
#include <sqstate.h>
#include <sqtable.h>
#include <sqvm.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <emmintrin.h>
#include <zstd.h>

namespace
{
constexpr int kMaxDepth = 200;
constexpr size_t kHalf = 128000;
constexpr size_t kWindow = 2 * kHalf;

using RefillFn = bool (*)(const char **begin, const char **end, const char **cur, const char **limit, void *userData);

// Byte classes, a bit each.
enum : uint8_t
{
  kSpace = 1,
  kPunct = 2,  // a token of its own: braces, brackets, ',' and ':'
  kNumber = 4, // digits, '+', '-', '.', 'e' and 'E'
  kWord = 8,   // letters, digits, '+', '-' and '.'
};
constexpr struct ByteClasses
{
  uint8_t of[256] = {};
  constexpr ByteClasses()
  {
    for (unsigned char c : {' ', '\t', '\n', '\r'}) of[c] |= kSpace;
    for (unsigned char c : {'{', '}', '[', ']', ',', ':'}) of[c] |= kPunct;
    for (unsigned char c : {'+', '-', '.', 'e', 'E'}) of[c] |= kNumber;
    for (unsigned char c : {'+', '-', '.'}) of[c] |= kWord;
    for (int c = '0'; c <= '9'; c++) of[c] |= kNumber | kWord;
    for (int c = 'a'; c <= 'z'; c++) of[c] |= kWord;
    for (int c = 'A'; c <= 'Z'; c++) of[c] |= kWord;
  }
} kClasses;

bool has_class(char c, uint8_t cls)
{
  return (kClasses.of[(unsigned char)c] & cls) != 0;
}
bool is_space(char c)
{
  return has_class(c, kSpace);
}
bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}
// The first quote, backslash or byte below 0x20 from p on, found 16 bytes and then 8 bytes at a time, or the point
// where fewer than 8 bytes are left before end.
const char *skip_plain_words(const char *p, const char *end)
{
  const __m128i quotes = _mm_set1_epi8('"'), backslashes = _mm_set1_epi8('\\'), controls = _mm_set1_epi8(0x1F);
  while (end - p >= 16)
  {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    // A byte at most 0x1F saturates to zero when 0x1F is taken off.
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quotes), _mm_cmpeq_epi8(w, backslashes)),
                                   _mm_cmpeq_epi8(_mm_subs_epu8(w, controls), _mm_setzero_si128()));
    if (int mask = _mm_movemask_epi8(special)) return p + __builtin_ctz(unsigned(mask));
    p += 16;
  }
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  while (end - p >= 8)
  {
    uint64_t w;
    memcpy(&w, p, 8);
    uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
    uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w);
    // The lowest flagged byte is exact: a borrow only runs upwards from a byte that is flagged itself.
    if (special & kHigh) return p + __builtin_ctzll(special & kHigh) / 8;
    p += 8;
  }
  return p;
}
int hex_value(char c)
{
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
} // namespace

class DirectJsonParser
{
public:
  DirectJsonParser(HSQUIRRELVM v, const char *b, const char *e, RefillFn r, void *ud)
      : begin(b), end(e), cur(b), limit(e), vm(v), refill(r), refillUserData(ud), strings(v->_sharedstate)
  {
  }

  // Skips the byte-order mark, parses one value and checks what follows; exactly one value is pushed.
  bool parse(eastl::string &outError)
  {
    if (end - cur > 2 && memcmp(cur, "\xEF\xBB\xBF", 3) == 0) cur += 3;
    SQInteger prevTop = sq_gettop(vm);
    nextToken();
    if (parseValue())
    {
      nextToken();
      if (!token.empty()) error("Garbage after end of JSON");
    }
    KOR_ASSERT(values.size() == 1);
    sq_pushobj(vm, values.back());
    values.clear();
    KOR_ASSERT(sq_gettop(vm) == prevTop + 1);
    if (errorMessage.empty()) return true;
    outError = errorMessage;
    return false;
  }

  const char *begin, *end, *cur, *limit;

private:
  // The next token; one right at the position (no whitespace or comment first) is taken without the general scan.
  void nextToken()
  {
    if (cur < limit && has_class(*cur, kPunct))
    {
      token = eastl::string_view(cur, 1);
      cur++;
      return;
    }
    if (cur < limit && !is_space(*cur) && *cur != '/') return lexToken();
    scanToken();
  }
  // Skips whitespace and comments, refilling the window as needed, and lexes the token there.
  void scanToken();
  // The token that starts at cur, which is readable and neither whitespace nor a comment.
  void lexToken();
  // The value whose first token is current, pushed; false (an error recorded) on a malformed one. Strings and the
  // numbers of a short form are taken here, the rest by parseOtherValue.
  bool parseValue()
  {
    if (atEnd || token.empty()) return parseOtherValue();
    char c = token[0];
    if (c == '"')
    {
      pushString();
      return true;
    }
    // Only the number scan makes a token that starts with '-' or a digit.
    if (numberForm == kOtherNumber || (c != '-' && !is_digit(c))) return parseOtherValue();
    if (numberForm == kShortDecimal)
    {
      // Both the digits and the power of ten are exact doubles: their one correctly rounded quotient is strtod's.
      static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                           1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
      double q = double(numberDigits) / kPowers[numberScale];
      values.emplace_back(SQFloat(c == '-' ? -q : q));
      return true;
    }
    if (numberDigits > 9223372036854775807ULL) return parseOtherValue();
    values.emplace_back(c == '-' ? -SQInteger(numberDigits) : SQInteger(numberDigits));
    return true;
  }
  bool parseOtherValue();
  bool parseNumber();
  // The depth check and the container's first token; false (an error recorded, null pushed on a depth error).
  bool enterContainer();
  bool parseObject();
  bool parseArray();
  // The members or elements of the container whose first token is current, pushed above base.
  bool parseMembers();
  bool parseElements();
  // After a member or element: steps over its ',' (a ',' right at the position without a token of its own) or
  // takes the container's `close`, setting `closed`; false (an error recorded) on anything else.
  bool afterItem(char close, bool &closed)
  {
    if (cur < limit && *cur == ',')
    {
      cur++;
      return true;
    }
    nextToken();
    if (atEnd)
    {
      error("Unexpected end of JSON");
      return false;
    }
    closed = single(close);
    if (closed || single(',')) return true;
    error("Expected ','");
    return false;
  }
  // Replaces the values above base by the table of their key and value pairs, or the array of them.
  void finishObject(size_t base);
  void finishArray(size_t base);
  void unescapeString(eastl::string_view &t);
  void error(const char *reason);
  bool single(char c) const { return token.size() == 1 && token[0] == c; }
  void skipSpace(const char *stop)
  {
    while (cur < stop && is_space(*cur)) cur++;
  }
  void endOfInput()
  {
    atEnd = true;
    token = eastl::string_view();
  }
  // Pushes a string token's content. The token's halves are read one by one: a copy of the whole view would load
  // 16 bytes just stored as two 8-byte halves, a stalled store forward.
  void pushString()
  {
    const char *data = token.data();
    size_t size = token.size();
    if (plain && size >= 2)
    {
      values.emplace_back(strings.get(data + 1, size - 2));
      return;
    }
    eastl::string_view content = token;
    unescapeString(content);
    values.emplace_back(strings.get(content.data(), content.size()));
  }
  void pushNull() { values.emplace_back(); }

  int depth = 0;
  bool atEnd = false;
  eastl::string errorMessage;
  const char *errorPos = nullptr;
  HSQUIRRELVM vm;
  eastl::string_view token;
  // The current string token holds neither a backslash nor a byte below 0x20.
  bool plain = false;
  // The current number token's form, set by the number scan: an optional '-' and digits, or digits, a point and
  // digits, at most 19 bytes without the '-' and of at most 2^53 without the point; the digits' value and how many
  // follow the point.
  enum NumberForm : uint8_t
  {
    kOtherNumber,
    kWholeInteger,
    kShortDecimal,
  } numberForm = kOtherNumber;
  uint64_t numberDigits = 0;
  unsigned numberScale = 0;
  eastl::string scratch;
  RefillFn refill;
  void *refillUserData;
  // The values being built: each container's members above those of its container, made into the container at its
  // end, so that tables and arrays are created at their final size; the one value left goes onto the VM's stack.
  eastl::vector<SQObjectPtr> values;
  tarsel_json::InternCache strings;
};

void DirectJsonParser::error(const char *reason)
{
  if (errorPos) return;
  char buf[256];
  if (!refill)
  {
    const char *pos = cur - 1 < begin ? begin : cur - 1;
    int line = 1;
    const char *lineStart = begin;
    for (const char *p = begin; p < pos; p++)
      if (*p == '\n')
      {
        line++;
        lineStart = p + 1;
      }
    snprintf(buf, sizeof buf, "JSON parse error at line %d, col %d: %s", line, int(pos - lineStart) + 1, reason);
    errorPos = pos;
  }
  else
  {
    snprintf(buf, sizeof buf, "JSON parse error at position %d: %s", int(cur - begin), reason);
    errorPos = cur;
  }
  errorMessage = buf;
}

void DirectJsonParser::scanToken()
{
  skipSpace(limit);
  if (cur >= limit)
  {
    if (!refill || cur >= end) return endOfInput();
    if (!refill(&begin, &end, &cur, &limit, refillUserData))
    {
      endOfInput();
      return error("Failed to read JSON stream");
    }
    skipSpace(limit);
    if (cur >= limit)
    {
      endOfInput();
      return error("Too long span without progress in JSON parsing");
    }
  }
  // Comments, each followed by whitespace up to the end of the readable bytes.
  while (*cur == '/' && cur + 1 < end && (cur[1] == '/' || cur[1] == '*'))
  {
    if (cur[1] == '/')
    {
      cur += 2;
      while (cur < end && *cur != '\n' && *cur != '\r') cur++;
    }
    else
    {
      const char *p = cur + 2;
      while (p < end && !(*p == '/' && p[-1] == '*')) p++;
      if (p >= end)
      {
        cur = end;
        endOfInput();
        return error("Unterminated comment");
      }
      cur = p + 1;
    }
    skipSpace(end);
    if (cur >= end) return endOfInput();
  }
  lexToken();
}

void DirectJsonParser::lexToken()
{
  const char *start = cur;
  char c = *cur;
  if (c == '"')
  {
    // Strings without escapes or control bytes need no unescaping: noted on the way.
    const char *p = cur + 1;
    bool clean = true;
    for (;;)
    {
      p = skip_plain_words(p, end);
      if (p >= end || *p == '"') break;
      unsigned char b = (unsigned char)*p;
      clean = clean && b >= 0x20 && b != '\\';
      p += b == '\\' ? 2 : 1;
    }
    plain = clean;
    cur = p;
    if (cur >= end)
    {
      cur = end;
      token = eastl::string_view(start, size_t(end - start));
      atEnd = true;
      return error("Unterminated string");
    }
    cur++;
  }
  else if (has_class(c, kPunct))
    cur++;
  else if (c == '+' || c == '-' || c == '.' || is_digit(c))
  {
    // The digits after an optional '-' are summed on the way, up to 19 bytes of them (no overflow).
    const char *digits = cur + (c == '-');
    const char *p = digits, *stop = end - digits < 19 ? end : digits + 19;
    uint64_t v = 0;
    for (unsigned d; p < stop && (d = unsigned(*p - '0')) < 10; p++) v = v * 10 + d;
    NumberForm form = p > digits ? kWholeInteger : kOtherNumber;
    unsigned scale = 0;
    if (form == kWholeInteger && p < stop && *p == '.')
    {
      const char *q = p + 1;
      for (unsigned d; q < stop && (d = unsigned(*q - '0')) < 10; q++) v = v * 10 + d;
      scale = unsigned(q - p - 1);
      form = scale > 0 && v <= (uint64_t(1) << 53) ? kShortDecimal : kOtherNumber;
      p = q;
    }
    cur = p;
    while (cur < end && has_class(*cur, kNumber)) cur++;
    numberForm = cur == p ? form : kOtherNumber;
    numberDigits = v;
    numberScale = scale;
  }
  else
    while (cur < end && has_class(*cur, kWord)) cur++;
  token = eastl::string_view(start, size_t(cur - start));
}

void DirectJsonParser::unescapeString(eastl::string_view &t)
{
  const char *s = t.data() + 1, *e = t.data() + t.size() - 1;
  const char *p = s;
  while (p < e && *p != '\\' && (unsigned char)*p >= 0x20) p++;
  if (p == e)
  {
    t = eastl::string_view(s, size_t(e - s));
    return;
  }
  scratch.clear();
  scratch.reserve(t.size() + 16);
  const char *tokenEnd = t.data() + t.size();
  for (p = s; p < e; p++)
  {
    unsigned char c = (unsigned char)*p;
    if (c < 0x20)
    {
      if (c == '\t') scratch.push_back('\t');
      continue;
    }
    if (c != '\\')
    {
      scratch.push_back(char(c));
      continue;
    }
    if (++p >= e) break;
    switch (*p)
    {
    case 'b':
      scratch.push_back('\b');
      break;
    case 'f':
      scratch.push_back('\f');
      break;
    case 'n':
      scratch.push_back('\n');
      break;
    case 'r':
      scratch.push_back('\r');
      break;
    case 't':
      scratch.push_back('\t');
      break;
    case 'v':
      scratch.push_back('\v');
      break;
    case 'u':
    {
      if (p + 4 >= tokenEnd)
      {
        error("Incomplete surrogate, expected 4 hex digits after '\\u'");
        break;
      }
      unsigned code = 0;
      bool valid = true;
      for (int i = 1; i <= 4; i++)
      {
        int h = hex_value(p[i]);
        valid = valid && h >= 0;
        code = code * 16 + unsigned(h < 0 ? 0 : h);
      }
      if (!valid) error("Invalid hex char");
      p += 4;
      if (code == 0)
        ;
      else if (code <= 0x7F)
        scratch.push_back(char(code));
      else if (code <= 0x7FF)
      {
        scratch.push_back(char(0xC0 | (code >> 6)));
        scratch.push_back(char(0x80 | (code & 0x3F)));
      }
      else
      {
        scratch.push_back(char(0xE0 | (code >> 12)));
        scratch.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        scratch.push_back(char(0x80 | (code & 0x3F)));
      }
      break;
    }
    case '\0':
      break;
    default:
      scratch.push_back(*p);
    }
  }
  t = eastl::string_view(scratch.data(), scratch.size());
}

bool DirectJsonParser::parseNumber()
{
  eastl::string_view t = token;
  bool minus = !t.empty() && t[0] == '-';
  if (minus) t.remove_prefix(1);
  if (t.empty())
  {
    values.emplace_back(SQInteger(0));
    return true;
  }
  if (!is_digit(t[0]) && t[0] != '.')
  {
    error("Invalid number");
    pushNull();
    return false;
  }
  uint64_t v = 0;
  size_t i = 0;
  for (; i < t.size() && is_digit(t[i]); i++)
  {
    unsigned d = unsigned(t[i] - '0');
    if (v > 1844674407370955161ULL || (v == 1844674407370955161ULL && d > 5)) break;
    v = v * 10 + d;
  }
  if (i == t.size())
  {
    if (v <= 9223372036854775807ULL)
    {
      values.emplace_back(minus ? -SQInteger(v) : SQInteger(v));
      return true;
    }
    if (minus && v == 9223372036854775808ULL)
    {
      values.emplace_back(SQInteger(INT64_MIN));
      return true;
    }
  }
  // Within the token's bounds (it may end at the end of the buffer), correctly rounded as strtod does; the token
  // holds only digits, '+', '-', '.', 'e' and 'E' and starts with a digit or '.'.
  double d = 0;
  fast_float::from_chars_result r = fast_float::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc::invalid_argument || r.ptr != t.data() + t.size())
  {
    error("Invalid number");
    pushNull();
    return false;
  }
  values.emplace_back(SQFloat(minus ? -d : d));
  return true;
}

bool DirectJsonParser::enterContainer()
{
  if (++depth > kMaxDepth)
  {
    error("Too many nested objects");
    pushNull();
    return false;
  }
  nextToken();
  return true;
}

void DirectJsonParser::finishObject(size_t base)
{
  size_t count = (values.size() - base) / 2;
  SQTable *t = SQTable::Create(vm->_sharedstate, SQInteger(count));
  SQObjectPtr table(t);
  for (size_t i = base; i < base + 2 * count; i += 2) t->NewSlotMove(values[i], values[i + 1]);
  values.resize(base);
  values.push_back(std::move(table));
}

void DirectJsonParser::finishArray(size_t base)
{
  size_t count = values.size() - base;
  SQArray *a = SQArray::Create(vm->_sharedstate, 0);
  SQObjectPtr array(a);
  a->_values.reserve(uint32_t(count));
  for (size_t i = base; i < base + count; i++) a->Append(std::move(values[i]));
  values.resize(base);
  values.push_back(std::move(array));
}

bool DirectJsonParser::parseObject()
{
  if (!enterContainer()) return false;
  size_t base = values.size();
  bool ok = parseMembers();
  finishObject(base);
  if (ok) depth--;
  return ok;
}

bool DirectJsonParser::parseMembers()
{
  if (atEnd)
  {
    error("Unexpected end of JSON");
    return false;
  }
  if (single('}')) return true;
  for (;;)
  {
    if (token.empty() || token[0] != '"')
    {
      error("Expected '\"'");
      return false;
    }
    pushString();
    // A ':' or ',' right at the position is passed over without a token of its own: nothing reads that token.
    if (cur < limit && *cur == ':')
      cur++;
    else
    {
      nextToken();
      if (atEnd || !single(':'))
      {
        error(atEnd ? "Unexpected end of JSON" : "Expected ':'");
        values.pop_back();
        return false;
      }
    }
    nextToken();
    if (!parseValue())
    {
      values.resize(values.size() - 2);
      return false;
    }
    bool closed = false;
    if (!afterItem('}', closed)) return false;
    if (closed) return true;
    nextToken();
    if (single('}')) return true;
  }
}

bool DirectJsonParser::parseArray()
{
  if (!enterContainer()) return false;
  size_t base = values.size();
  bool ok = parseElements();
  finishArray(base);
  if (ok) depth--;
  return ok;
}

bool DirectJsonParser::parseElements()
{
  if (atEnd)
  {
    error("Unexpected end of JSON");
    return false;
  }
  while (!single(']'))
  {
    if (!parseValue())
    {
      values.pop_back();
      return false;
    }
    bool closed = false;
    if (!afterItem(']', closed)) return false;
    if (closed) break;
    nextToken();
  }
  return true;
}

bool DirectJsonParser::parseOtherValue()
{
  if (atEnd)
  {
    error("Unexpected end of JSON");
    pushNull();
    return false;
  }
  if (token.empty())
  {
    error("Empty token");
    pushNull();
    return false;
  }
  char c = token[0];
  if (token.size() == 1)
  {
    if (c == '{') return parseObject();
    if (c == '[') return parseArray();
    if (c == '-' || c == '.') return parseNumber();
    error("Invalid number");
    pushNull();
    return false;
  }
  if (numberForm == kWholeInteger && c == '-' && numberDigits == 9223372036854775808ULL)
  {
    values.emplace_back(SQInteger(INT64_MIN));
    return true;
  }
  if (token == "true" || token == "false")
  {
    values.emplace_back(token[0] == 't');
    return true;
  }
  if (token == "null")
  {
    pushNull();
    return true;
  }
  return parseNumber();
}

namespace
{
// The refill callback's state: the decompressor, the whole input, the last output and the sliding window.
struct StreamState
{
  ZSTD_DStream *dstream;
  ZSTD_inBuffer input;
  ZSTD_outBuffer output;
  eastl::vector<char> window;
  eastl::string *error;
};

bool update_stream_cb(const char **begin, const char **end, const char **cur, const char **limit, void *userData)
{
  StreamState &s = *static_cast<StreamState *>(userData);
  char *w = s.window.data();
  if (!*cur)
  {
    *begin = *cur = w;
    *end = w + kWindow;
    *limit = w + kHalf;
    return true;
  }
  memmove(w, w + kHalf, kHalf);
  s.output = ZSTD_outBuffer{w + kHalf, kHalf, 0};
  size_t res = ZSTD_decompressStream(s.dstream, &s.output, &s.input);
  if (ZSTD_isError(res))
  {
    *s.error = "ZSTD decompression error";
    return false;
  }
  *begin -= kHalf;
  *cur -= kHalf;
  *end = w + kWindow;
  *limit = w + kHalf;
  // A frame complete, or input used up before the half was filled: the end is the last byte produced.
  if (res == 0 || s.output.pos < kHalf) *end = *limit = w + kHalf + s.output.pos;
  return true;
}
} // namespace

bool parse_json_directly_to_tarsel(HSQUIRRELVM vm, const char *begin, const char *end, eastl::string &errorMessage)
{
  DirectJsonParser parser(vm, begin, end, nullptr, nullptr);
  return parser.parse(errorMessage);
}

bool parse_json_zstd_stream_directly_to_tarsel(HSQUIRRELVM vm, void *data, size_t size, eastl::string &errorMessage)
{
  StreamState s{ZSTD_createDStream(), ZSTD_inBuffer{data, size, 0}, ZSTD_outBuffer{},
                eastl::vector<char>(kWindow + 16, 0), &errorMessage};
  s.output = ZSTD_outBuffer{s.window.data(), kWindow, 0};
  size_t res = ZSTD_decompressStream(s.dstream, &s.output, &s.input);
  bool ok = false;
  if (ZSTD_isError(res))
    errorMessage = "ZSTD decompression error";
  else if (s.output.pos == 0)
    errorMessage = "ZSTD decompression error: no data";
  else if (res == 0 || s.output.pos < kWindow)
    // The whole frame (or all that the input holds) fits the window: parse it as text.
    ok = parse_json_directly_to_tarsel(vm, s.window.data(), s.window.data() + s.output.pos, errorMessage);
  else
  {
    DirectJsonParser parser(vm, nullptr, nullptr, &update_stream_cb, &s);
    parser.cur = nullptr;
    update_stream_cb(&parser.begin, &parser.end, &parser.cur, &parser.limit, &s);
    // Positions are offsets after a byte-order mark.
    if (memcmp(parser.cur, "\xEF\xBB\xBF", 3) == 0) parser.begin = parser.cur += 3;
    ok = parser.parse(errorMessage);
  }
  ZSTD_freeDStream(s.dstream);
  return ok;
}
