// The script module "utf8": a bound class that treats a byte string as a sequence of Unicode code points.
#pragma once

#include <squirrel.h>
#include <util/kor_string.h>

#include <cstdint>

class SqModules;

namespace utf8
{
// Decodes the character at cursor by its lead byte alone and moves cursor past it. A byte that cannot start a
// character is returned as its own value and skipped. A sequence cut short by the terminator leaves cursor on the
// terminator and returns 0.
uint32_t next(const char *&cursor);
} // namespace utf8

namespace bindtarsel
{
// A text that always holds valid UTF-8, and the output buffer of its last producing operation.
class Utf8
{
public:
  Utf8() = default;
  // Keeps the longest valid UTF-8 prefix of text; a null text gives an empty one.
  explicit Utf8(const char *text);

  // The stored text, or the empty text.
  const char *str() const { return text.str(); }
  // The number of characters of the stored text.
  int charCount() const;
  // The character index of the substring at stack position 2 from the optional start index at 3, or -1.
  int indexof(HSQUIRRELVM vm);
  // The characters from the start at stack position 2 up to the optional end at 3; negative ones count from the end.
  const char *slice(HSQUIRRELVM vm);
  // The text in small letters, or in capitals, by the built-in case table.
  const char *toLower();
  const char *toUpper();
  // The text with the k-th character of from replaced by the k-th of to; one past the end of to removes it.
  const char *strtr(const char *from, const char *to);

private:
  String text;
  String result;
};

// Registers the class "utf8" as the native module "utf8" of modules.
void register_utf8(SqModules *modules);
} // namespace bindtarsel
