// libFuzzer target: any bytes as a localization file, through the header lookup and both walks over a receiver
// that checks every buffer it hands out is filled to its size and no further.
#include <localization/kor_locTable.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <map>
#include <string>
#include <vector>

namespace
{
// Keys get ids in order; values are kept by key and language. Buffers come from malloc, so that ASan sees every
// byte written past them.
struct Receiver final : ICsvParserCB
{
  std::map<std::string, int> ids;
  std::map<std::pair<int, int>, std::string> values;
  int pendingSize = 0;

  void allocateColumns(int) override {}
  int getCount(bool) override { return int(ids.size()); }
  char *addKey(int, int len) override { return take(len); }
  int getKey(const char *key, bool) override
  {
    auto it = ids.find(key);
    return it == ids.end() ? -1 : it->second;
  }
  void onKeyProcessed(int, char *data, bool) override
  {
    check(data);
    ids.emplace(data, int(ids.size()));
    free(data);
  }
  char *addValue(int id, int size, int lang) override
  {
    if (id < 0 || id >= int(ids.size())) abort();
    lastValue = {id, lang};
    return take(size);
  }
  void onValueProcessed(int, char *data) override
  {
    check(data);
    values[lastValue] = data;
    free(data);
  }
  void reserve(int) override {}

  std::pair<int, int> lastValue;

  char *take(int size)
  {
    if (size < 1) abort();
    pendingSize = size;
    return (char *)malloc(size_t(size));
  }
  // A buffer of n + 1 bytes holds n decoded bytes and its NUL.
  void check(const char *data) const
  {
    if (strnlen(data, size_t(pendingSize)) >= size_t(pendingSize)) abort();
  }
};
} // namespace

// Byte 0: bit 0 skips the header; bits 1-3 the column for the one-column walk; bits 4-7 pick the languages'
// columns of the full walk. The rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1) return 0;
  const bool skipHeader = data[0] & 1;
  const int col = (data[0] >> 1) & 7;
  const int cols[3] = {data[0] & 0x10 ? 0 : -1, (data[0] >> 5) & 3, data[0] & 0x80 ? 2 : -1};
  const std::vector<char> file(data + 1, data + size);

  LocalizationTable table;
  std::vector<char> text = file;
  for (const char *lang : {"English", "Russian", ""}) table.getColForLang(text.data(), int(text.size()), lang);

  text = file;
  Receiver one;
  LocalizationTable::parseCsvV2(text.data(), int(text.size()), col, &one, skipHeader);

  text = file;
  Receiver full;
  LocalizationTable::parseCsvV2Full(text.data(), int(text.size()), kor::Span<const int>(cols, 3), &full, skipHeader);

  // The loaders' form: the bytes, a line feed counted in the length, and a NUL.
  text = file;
  text.push_back('\n');
  text.push_back('\0');
  Receiver loaded;
  LocalizationTable::parseCsvV2(text.data(), int(text.size()) - 1, col, &loaded, skipHeader);
  return 0;
}
