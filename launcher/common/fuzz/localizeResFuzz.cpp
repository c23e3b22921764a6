// libFuzzer target: any bytes as a key table and a resource, localized with and without the quoted-text flag.
#include <localizeRes.h>

#include <ioSys/kor_memIo.h>
#include <localization/kor_localization.h>

#include <memory>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

// Byte 0: bit 0 is the quoted-text flag. Then the rows of an English table up to the first zero byte, then the
// resource.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1) return 0;
  const bool quoted = data[0] & 1;
  const char *rest = (const char *)data + 1;
  size_t restSize = size - 1;
  const char *zero = (const char *)memchr(rest, 0, restSize);
  size_t tableSize = zero ? size_t(zero - rest) : 0;
  std::string table = "key;English\n" + std::string(rest, tableSize);
  const char *text = zero ? zero + 1 : rest;
  size_t textSize = restSize - (zero ? tableSize + 1 : 0);

  InPlaceMemLoadCB tableStream(table.data(), int(table.size()));
  load_localization_table_from_csv_V2(&tableStream, "English");

  MemGeneralLoadCB source(text, int(textSize));
  std::unique_ptr<InPlaceMemLoadCB> first(localize_mem(&source, quoted));
  std::string kept(first->data(), size_t(first->size()));
  InPlaceMemLoadCB stream(text, int(textSize));
  std::unique_ptr<InPlaceMemLoadCB> second(localize_stream(&stream, nullptr));

  // A text with no marker comes out as it went in; the first reader keeps its own bytes.
  bool plain = textSize && text[0] && !memmem(text, strnlen(text, textSize), "@loc:", 5);
  if (plain && std::string(text, textSize) != kept) abort();
  if (std::string(first->data(), size_t(first->size())) != kept) abort();
  shutdown_localization();
  return 0;
}
