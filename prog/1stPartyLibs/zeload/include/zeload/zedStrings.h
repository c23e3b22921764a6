// ZedStrings: the downloader's list of texts behind IZenmo2Strings.
#pragma once

#include <zenmo2/iZenmo2Strings.h>

#include <string>
#include <vector>

class ZedStrings final : public IZenmo2Strings
{
public:
  ZedStrings() = default;
  explicit ZedStrings(std::vector<std::string> items) : strings(std::move(items)) {}

  // Only for a list made with new; nothing may touch it afterwards.
  void free() override { delete this; }
  unsigned count() const override { return unsigned(strings.size()); }
  // Points into the stored text, so it is valid only until `strings` changes or the list is freed;
  // null past the end.
  const char *get(unsigned index) const override { return index < strings.size() ? strings[index].c_str() : nullptr; }

  std::vector<std::string> strings;
};
