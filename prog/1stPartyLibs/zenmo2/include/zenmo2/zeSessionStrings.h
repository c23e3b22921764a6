// ZeSessionStrings: the SDK's string list behind IZenmo2Strings, filled by its creator and owned by the receiver.
#pragma once

#include <zenmo2/iZenmo2Strings.h>

#include <string>
#include <vector>

class ZeSessionStrings final : public IZenmo2Strings
{
public:
  ZeSessionStrings() = default;
  explicit ZeSessionStrings(std::vector<std::string> items) : strings(std::move(items)) {}

  void free() override { delete this; }
  unsigned count() const override { return unsigned(strings.size()); }
  const char *get(unsigned index) const override { return index < strings.size() ? strings[index].c_str() : nullptr; }

  std::vector<std::string> strings;

private:
  ~ZeSessionStrings() = default;
};
