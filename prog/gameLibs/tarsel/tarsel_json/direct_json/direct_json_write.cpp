// The JSON writer: placeholders for values without a JSON form, escaped strings, tables sorted by key bytes when
// every key is a string, the pretty layout with short one-line arrays, and the zstd sink.
#include "direct_json_write.h"

#include <tarsel_json/direct_json.h>
#include <tarsel_json/jsonDepth.h>

#include <debug/kor_assert.h>
#include <sqarray.h>
#include <sqtable.h>
#include <sqvm.h>

#include <algorithm>
#include <charconv>
#include <math.h>
#include <stdio.h>
#include <string.h>

namespace
{
// An empty table or array counts as flat, because it prints as just two brackets and needs no
// lines of its own.
bool is_nonempty_container(const SQObjectPtr &o)
{
  return (sq_type(o) == OT_ARRAY && _array(o)->Size() > 0) || (sq_type(o) == OT_TABLE && _table(o)->CountUsed() > 0);
}

// Pretty arrays stay on one line when they hold at most 5 elements, no non-empty container, and weigh at most 50.
bool fits_one_line(SQArray *a)
{
  SQInteger n = a->Size();
  if (n > 5) return false;
  // The weight only estimates the width. A string counts its raw bytes without quotes or escapes,
  // and any other element counts 6. Strings of 20, 20 and 10 bytes weigh exactly 50 and stay on
  // one line, while one byte more breaks the array up.
  int weight = 0;
  for (SQInteger i = 0; i < n; i++)
  {
    const SQObjectPtr &e = a->_values[uint32_t(i)];
    if (is_nonempty_container(e)) return false;
    weight += sq_type(e) == OT_STRING ? int(_string(e)->_len) : 6;
    if (weight > 50) return false;
  }
  return true;
}
} // namespace

// The text goes out between quotes unescaped, so it must hold no quote, backslash or control byte.
void DirectJsonWriter::placeholder(const char *text)
{
  put('"');
  put(text, strlen(text));
  put('"');
}

void DirectJsonWriter::putEscaped(const char *text, int length)
{
  // Read as unsigned, so that bytes from 0x80 up, as in UTF-8 text, pass through unchanged. As
  // negative chars they would compare below 0x20 and index hex out of range.
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  int i = 0;
  while (i < length && s[i] >= 0x20 && s[i] != '"' && s[i] != '\\') i++;
  put('"');
  // Nothing to escape, so the text goes out in one piece. An empty string also ends here and gives
  // just the two quotes.
  if (i == length)
  {
    put(text, size_t(length));
    put('"');
    return;
  }
  // The clean prefix is copied whole, and the byte-by-byte loop carries on from the first byte
  // that needs an escape.
  put(text, size_t(i));
  static const char hex[] = "0123456789ABCDEF";
  for (; i < length; i++)
  {
    unsigned char c = s[i];
    switch (c)
    {
    case '\b':
      put("\\b", 2);
      break;
    case '\t':
      put("\\t", 2);
      break;
    case '\n':
      put("\\n", 2);
      break;
    case '\f':
      put("\\f", 2);
      break;
    case '\r':
      put("\\r", 2);
      break;
    case '"':
      put("\\\"", 2);
      break;
    case '\\':
      put("\\\\", 2);
      break;
    default:
      if (c < 0x20)
      {
        // 0x0B too: "\v" is no JSON escape.
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        put(esc, 6);
      }
      else
        put(char(c));
    }
  }
  put('"');
}

// Every key in the run must be a string, and order must already reach base + count, since its
// entries are overwritten in place.
void DirectJsonWriter::sortKeys(size_t base, size_t count)
{
  // Tables of one shape come in runs: the same keys in the same iteration order sort to the same order. Interned
  // keys compare by identity, and the sort depends on nothing but the keys.
  bool same = lastKeys.size() == count;
  for (size_t i = 0; same && i < count; i++) same = lastKeys[i]._unVal.pString == entries[base + i].key._unVal.pString;
  if (same)
  {
    // lastOrder is relative to the table's start, so it can be reused at any base. Keys b, a, c
    // give 1, 0, 2, which at base 10 becomes 11, 10, 12.
    for (size_t i = 0; i < count; i++) order[base + i] = uint32_t(base + lastOrder[i]);
    return;
  }
  sorting.resize(count);
  for (size_t i = 0; i < count; i++) sorting[i] = SortKey{_stringval(entries[base + i].key), uint32_t(base + i)};
  std::sort(sorting.begin(), sorting.end(),
            [](const SortKey &a, const SortKey &b) { return strcmp(a.text, b.text) < 0; });
  lastKeys.resize(count);
  lastOrder.resize(count);
  for (size_t i = 0; i < count; i++)
  {
    order[base + i] = sorting[i].index;
    lastKeys[i] = entries[base + i].key;
    lastOrder[i] = uint32_t(sorting[i].index - base);
  }
}

void DirectJsonWriter::convertTable(const SQObjectPtr &value)
{
  SQTable *t = _table(value);
  // The slots go on the writer's scratch stacks, shared by the nested tables; recursion may move them, so they are
  // addressed by index.
  const size_t base = entries.size();
  const size_t count = size_t(t->CountUsed());
  // The loop below writes straight into these slots. Its counter test comes first, so no slot past
  // the run is ever addressed.
  entries.resize(base + count);
  order.reserve(base + count);
  size_t counter = 0;
  bool allStrings = true;
  SQInteger idx = 0;
  while (counter < count &&
         (idx = t->Next(false, SQObjectPtr(idx), entries[base + counter].key, entries[base + counter].val)) != -1)
  {
    allStrings = allStrings && sq_type(entries[base + counter].key) == OT_STRING;
    order.push_back(uint32_t(base + counter++));
  }
  // Nested tables take their base from entries but append to order, so both stacks must have the
  // same length before any value is written.
  KOR_ASSERT(counter == count);
  if (allStrings) sortKeys(base, counter);
  put('{');
  bool first = true;
  for (size_t o = base; o < base + counter; o++)
  {
    uint32_t i = order[o];
    if (first && pretty)
    {
      // The depth rises before the indent is written, so the entries sit one level deeper than the
      // braces.
      put('\n');
      depth++;
      writeIndent();
    }
    else if (!first)
    {
      put(',');
      if (pretty)
      {
        put('\n');
        writeIndent();
      }
    }
    first = false;
    // This reference is valid only until putValue runs, as a nested table may reallocate entries.
    // It is not used after that.
    const SQObjectPtr &k = entries[i].key;
    if (sq_type(k) == OT_STRING)
    {
      putEscaped(_stringval(k), int(_string(k)->_len));
      pretty ? put(": ", 2) : put(':');
    }
    else
    {
      SQObjectPtr text;
      if (vm->ToString(k, text) && sq_type(text) == OT_STRING)
        putEscaped(_stringval(text), int(_string(text)->_len));
      else
        placeholder("<type conversion error>");
      put(": ", 2);
    }
    // A copy: the scratch stack may move while the value is written.
    SQObjectPtr v = entries[i].val;
    putValue(v);
  }
  // Popping this table's run releases its keys and values and puts the enclosing table's run back
  // on top of both stacks.
  entries.resize(base);
  order.resize(base);
  if (!first && pretty)
  {
    depth--;
    put('\n');
    writeIndent();
  }
  put('}');
}

void DirectJsonWriter::convertArray(const SQObjectPtr &value)
{
  SQArray *a = _array(value);
  put('[');
  // The length is fixed here. If the array shrinks from 3 to 1 during the first element, the other
  // two are written as null; elements added meanwhile are left out.
  SQInteger n = a->Size();
  if (n == 0)
  {
    put(']');
    return;
  }
  if (!pretty || fits_one_line(a))
  {
    for (SQInteger i = 0; i < n; i++)
    {
      if (i) pretty ? put(", ", 2) : put(',');
      // A copy: writing an element may run a metamethod that changes the array.
      SQObjectPtr e = i < a->Size() ? a->_values[uint32_t(i)] : SQObjectPtr();
      putValue(e);
    }
    put(']');
    return;
  }
  put('\n');
  depth++;
  for (SQInteger i = 0; i < n; i++)
  {
    if (i)
    {
      put(',');
      put('\n');
    }
    writeIndent();
    SQObjectPtr e = i < a->Size() ? a->_values[uint32_t(i)] : SQObjectPtr();
    putValue(e);
  }
  depth--;
  put('\n');
  writeIndent();
  put(']');
}

void DirectJsonWriter::putValue(const SQObjectPtr &value)
{
  switch (sq_type(value))
  {
  case OT_NULL:
    put("null", 4);
    return;
  case OT_BOOL:
    _integer(value) != 0 ? put("true", 4) : put("false", 5);
    return;
  case OT_INTEGER:
  {
    char buf[24];
    // The longest 64-bit value takes 20 characters with its sign, so the conversion always fits.
    put(buf, size_t(std::to_chars(buf, buf + sizeof buf, (long long)_integer(value)).ptr - buf));
    return;
  }
  case OT_FLOAT:
  {
    double d = double(_float(value));
    // Infinities and NaN have no JSON form.
    if (!isfinite(d))
    {
      put("null", 4);
      return;
    }
    // The text of "%.17g", with no locale.
    char buf[30];
    size_t n = size_t(std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17).ptr - buf);
    put(buf, n);
    // Keeps a whole float recognisable as a float: 3 becomes 3.0, while text with an exponent,
    // such as 1e+20, is left alone.
    if (!memchr(buf, '.', n) && !memchr(buf, 'e', n)) put(".0", 2);
    return;
  }
  case OT_STRING:
    putEscaped(_stringval(value), int(_string(value)->_len));
    return;
  case OT_TABLE:
  case OT_ARRAY:
  {
    // The pointer bits serve as the container's identity on the chain.
    SQRawObjectVal raw = value._unVal.raw;
    // A container met again on its own chain, or too deep, is not written again.
    if (chain.size() >= size_t(TARSEL_JSON_MAX_DEPTH) || std::find(chain.begin(), chain.end(), raw) != chain.end())
    {
      placeholder("<recursion>");
      return;
    }
    chain.push_back(raw);
    if (sq_type(value) == OT_TABLE)
    {
      if (_table(value)->CountUsed() == 0)
        put("{}", 2);
      else
        convertTable(value);
    }
    else
      convertArray(value);
    // Only open containers stay on the chain, so one that appears twice side by side is written in
    // full both times.
    chain.pop_back();
    return;
  }
  case OT_CLOSURE:
    placeholder("<closure>");
    return;
  case OT_NATIVECLOSURE:
    placeholder("<native closure>");
    return;
  case OT_GENERATOR:
    placeholder("<generator>");
    return;
  case OT_USERPOINTER:
    placeholder("<userpointer>");
    return;
  case OT_THREAD:
    placeholder("<thread>");
    return;
  case OT_CLASS:
    placeholder("<class>");
    return;
  case OT_INSTANCE:
    placeholder("<instance>");
    return;
  case OT_WEAKREF:
    placeholder("<weakref>");
    return;
  case OT_USERDATA:
    placeholder("<userdata>");
    return;
  default:
    placeholder("<unknown>");
    return;
  }
}

void DirectJsonWriter::convertObject(const SQObjectPtr &value)
{
  putValue(value);
  // Short output may still sit entirely in the buffer, and the string writer has no destructor
  // that would flush it.
  flush();
}

void DirectJsonWriter::writeEscapedString(const char *text, int length)
{
  putEscaped(text, length);
  flush();
}

// Called by put when the text does not fit in the space left. Flushing first keeps the output in
// order: with 16000 bytes buffered, a 500-byte piece sends those out and then starts the empty
// buffer. Text larger than the whole buffer bypasses it.
void DirectJsonWriter::spill(const char *text, size_t count)
{
  flush();
  if (count > sizeof pending)
    write(text, int(count));
  else
  {
    memcpy(pending, text, count);
    used = count;
  }
}

void DirectJsonWriter::putSpaces(size_t count)
{
  while (count > 0)
  {
    if (used == sizeof pending) flush();
    // Takes what fits and leaves the rest for the next round: 24 spaces with 10 bytes free are
    // written as 10, a flush, then 14.
    size_t n = count < sizeof pending - used ? count : sizeof pending - used;
    memset(pending + used, ' ', n);
    used += n;
    count -= n;
  }
}

DirectJsonZstdWriter::DirectJsonZstdWriter(HSQUIRRELVM v, Sink s, void *userData)
    : DirectJsonWriter(v, false), cctx(ZSTD_createCCtx()), buffer(2048, 0), sink(s), sinkUserData(userData)
{
  // Set in the body because outBuffer is declared before buffer and so would be initialised before
  // the storage exists. It keeps a raw pointer, so buffer must not be resized afterwards.
  outBuffer = ZSTD_outBuffer{buffer.data(), buffer.size(), 0};
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
}

void DirectJsonZstdWriter::writeCompressed(const char *bytes, size_t count)
{
  KOR_ASSERT(outBuffer.pos == 0);
  ZSTD_inBuffer in{bytes, count, 0};
  while (in.pos < in.size)
  {
    // zstd may take in the input and produce nothing yet, so the sink is not called on every
    // round. Each call hands over at most 2048 bytes, and resetting pos restores the state
    // asserted above.
    size_t res = ZSTD_compressStream2(cctx, &outBuffer, &in, ZSTD_e_continue);
    if (!KOR_VERIFY(!ZSTD_isError(res))) return;
    if (outBuffer.pos > 0)
    {
      sink(outBuffer.dst, outBuffer.pos, sinkUserData);
      outBuffer.pos = 0;
    }
  }
}

// The flush has to happen in this class, while the virtual write still resolves here; in the base
// it is pure. The sink and its user data must therefore stay usable until destruction ends.
DirectJsonZstdWriter::~DirectJsonZstdWriter()
{
  // flushRemainingData: the buffered text, then the end of the frame, every byte handed to the sink.
  flush();
  for (;;)
  {
    ZSTD_inBuffer none{nullptr, 0, 0};
    // The result is the number of bytes zstd still holds, so the loop runs until it is 0. If 5000
    // bytes are left, the sink gets 2048, 2048 and 904.
    size_t remaining = ZSTD_compressStream2(cctx, &outBuffer, &none, ZSTD_e_end);
    if (!KOR_VERIFY(!ZSTD_isError(remaining))) break;
    if (outBuffer.pos > 0)
    {
      sink(outBuffer.dst, outBuffer.pos, sinkUserData);
      outBuffer.pos = 0;
    }
    if (remaining == 0) break;
  }
  ZSTD_freeCCtx(cctx);
}

eastl::string directly_convert_tarsel_val_to_json_string(HSQUIRRELVM vm, int index, bool pretty)
{
  eastl::string result;
  result.reserve(240);
  DirectJsonStringWriter writer(vm, pretty, &result);
  // Positive indices count from 1 at the base of the current frame, so 1 reads the slot at
  // _stackbase; negative ones count down from the top. The local copy keeps the value referenced
  // while it is written.
  SQObjectPtr value = index >= 0 ? vm->GetAt(vm->_stackbase + index - 1) : vm->GetUp(index);
  writer.convertObject(value);
  return result;
}

void directly_convert_tarsel_val_to_zstd_json(HSQUIRRELVM vm, int index, void (*sink)(const void *, size_t, void *),
                                              void *userData)
{
  SQObjectPtr value = index >= 0 ? vm->GetAt(vm->_stackbase + index - 1) : vm->GetUp(index);
  // The frame is finished by the writer's destructor at the end of this function, so the last sink
  // calls come before the return and userData need only outlive this call.
  DirectJsonZstdWriter writer(vm, sink, userData);
  writer.convertObject(value);
}
