// ZeSessionStrings: the SDK's list of texts behind IZenmo2Strings (session results, the downloader's pack lists),
// filled by its creator and released by its receiver through free().
#pragma once

#include <zenmo2/iZenmo2Strings.h>

#include <cstddef>
#include <string>
#include <vector>

class ZeSessionStrings final : public IZenmo2Strings
{
public:
  ZeSessionStrings() = default;
  explicit ZeSessionStrings(std::vector<std::string> items) : texts(std::move(items)) {}
  template <typename Texts> explicit ZeSessionStrings(const Texts &items) : texts(items.begin(), items.end()) {}

  void free() override { delete this; }
  unsigned count() const override { return unsigned(texts.size()); }
  // Null when the index is not below the count.
  const char *get(unsigned index) const override { return index < texts.size() ? texts[index].c_str() : nullptr; }

  // Taken from the engine allocator.
  static void *operator new(size_t size);
  static void operator delete(void *p);

  std::vector<std::string> texts;

private:
  ~ZeSessionStrings() = default;
};
