// IZenmo2Strings: a list of texts handed to a caller, who releases it with free().
#pragma once

class IZenmo2Strings
{
public:
  // Destroys the list with its texts.
  virtual void free() = 0;
  virtual unsigned count() const = 0;
  // The text at `index`, or null when `index` is not below count().
  virtual const char *get(unsigned index) const = 0;

protected:
  // Released only through free().
  ~IZenmo2Strings() = default;
};
