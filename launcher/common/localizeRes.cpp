// Replacing "@loc:key@" markers in UI resources by localized texts.
#include "localizeRes.h"

#include <debug/kor_assert.h>
#include <generic/kor_vector.h>
#include <ioSys/kor_genIo.h>
#include <ioSys/kor_memIo.h>
#include <localization/kor_localization.h>
#include <util/kor_string.h>

#include <string.h>
#include <utility>

namespace
{
constexpr char MARKER[] = "@loc:";
constexpr size_t MARKER_LEN = sizeof(MARKER) - 1;
constexpr int STREAM_FIRST_READ = 5120;
constexpr int STREAM_MAX_BUFFER = 20 << 20;

using Bytes = kor::Vector<char>;

Bytes &localized_buffer()
{
  static Bytes localizedMem{kor::MemPtrAllocator(tmpmem)};
  return localizedMem;
}

// A reader that owns the result it reads, so a later localization cannot pull its bytes away. (The shared buffer
// alone would leave an earlier reader pointing at freed memory once the buffer is rebuilt.)
class LocalizedReader final : public InPlaceMemLoadCB
{
public:
  explicit LocalizedReader(Bytes &&result) : InPlaceMemLoadCB(nullptr, 0), bytes(std::move(result))
  {
    dataptr = bytes.data();
    datasize = int32_t(bytes.size());
  }

private:
  Bytes bytes;
};

// Hands the latest result over to a new reader.
InPlaceMemLoadCB *take_result()
{
  Bytes result{kor::MemPtrAllocator(tmpmem)};
  result.swap(localized_buffer());
  return new LocalizedReader(std::move(result));
}

// The next "@loc:" in [from, end): memchr finds each '@' at memory speed, then the four bytes after it are compared.
const char *find_marker(const char *from, const char *end)
{
  for (const char *p = from; end - p >= ptrdiff_t(MARKER_LEN); p++)
  {
    p = (const char *)memchr(p, '@', size_t(end - p) - (MARKER_LEN - 1));
    if (!p) return nullptr;
    if (memcmp(p + 1, MARKER + 1, MARKER_LEN - 1) == 0) return p;
  }
  return nullptr;
}

// The key's text, or the key itself when the table lacks it.
const char *lookup(const char *key)
{
  if (LocalizedTextEntry *entry = get_localized_text_id(key, false)) return get_localized_text(entry);
  return get_fake_loc_for_missing_key(key);
}

// A NUL-terminated copy of a key: in place for the usual short keys, in `longKey` otherwise.
const char *key_text(const char *start, size_t len, char (&small)[256], String &longKey)
{
  if (len < sizeof small)
  {
    memcpy(small, start, len);
    small[len] = 0;
    return small;
  }
  longKey.setStr(nullptr);
  longKey.append(start, int(len));
  return longKey.str();
}
} // namespace

void localizeString(String &text, bool keyForQuotedText)
{
  Bytes &out = localized_buffer();
  const char *begin = text.str();
  const char *end = begin + text.length();
  // Marker searches stop at the first zero byte, as a C string search does; the tail is copied whole.
  const char *searchEnd = begin + strnlen(begin, size_t(end - begin));
  const char *marker = find_marker(begin, searchEnd);
  if (!marker)
  {
    out.clear();
    out.append(begin, size_t(end - begin));
    return;
  }

  out.clear_and_shrink();
  out.reserve(size_t(end - begin)); // texts and keys are of a like length: one block, seldom grown
  char smallKey[256];
  String longKey(strmem);
  const char *pos = begin;
  for (; marker; marker = find_marker(pos, searchEnd))
  {
    const char *keyStart = marker + MARKER_LEN;
    const char *close = (const char *)memchr(keyStart, '@', size_t(searchEnd - keyStart));
    if (!close) break;
    out.append(pos, size_t(marker - pos));
    const char *key = key_text(keyStart, size_t(close - keyStart), smallKey, longKey);
    const char *loc = lookup(key);
    if (keyForQuotedText && strpbrk(loc, "'\"")) loc = key;
    out.append(loc, strlen(loc));
    pos = close + 1;
  }
  out.append(pos, size_t(end - pos));
}

kor::Span<const char> localized_mem()
{
  const Bytes &b = localized_buffer();
  return {b.data(), b.size()};
}

InPlaceMemLoadCB *localize_mem(MemGeneralLoadCB *source, bool keyForQuotedText)
{
  String text(strmem);
  if (source && source->size() > 0 && source->data() && source->data()[0] != 0)
    text.append(source->data(), source->size());
  localizeString(text, keyForQuotedText);
  return take_result();
}

InPlaceMemLoadCB *localize_stream(IGenLoad *stream, String *out)
{
  Bytes buf{kor::MemPtrAllocator(tmpmem)};
  size_t done = 0;
  bool doneReading = false;
  if (stream)
  {
    for (size_t cap = STREAM_FIRST_READ; cap <= size_t(STREAM_MAX_BUFFER); cap *= 2)
    {
      buf.resize_noinit(cap);
      int want = int(cap - done);
      int got = stream->tryRead(buf.data() + done, want);
      if (got > 0) done += size_t(got);
      if (got < want)
      {
        doneReading = true;
        break;
      }
    }
  }
  else
    doneReading = true;
  KOR_ASSERT(doneReading);

  String text(strmem);
  text.append(buf.data(), int(done));
  buf.clear_and_shrink();
  localizeString(text, false);
  if (out)
  {
    kor::Span<const char> result = localized_mem();
    out->setStr(nullptr);
    out->append(result.data(), int(result.size()));
  }
  return take_result();
}
