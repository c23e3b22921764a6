// Helpers shared by the observables' sources: the clock, the first-error rule and the sorted queues.
#pragma once

#include <tarsel/frp/baseObservable.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace sqfrp
{
inline int64_t now_usec()
{
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps the first error: text is written only while errorText is empty.
inline bool fail(String &errorText, const char *text)
{
  if (errorText.empty()) errorText = text;
  return false;
}

template <class T> void insert_sorted(std::vector<T *> &v, T *o)
{
  auto it = std::lower_bound(v.begin(), v.end(), o);
  if (it == v.end() || *it != o) v.insert(it, o);
}

template <class T> void erase_sorted(std::vector<T *> &v, T *o)
{
  auto it = std::lower_bound(v.begin(), v.end(), o);
  if (it != v.end() && *it == o) v.erase(it);
}

// Log texts made from script values are cut to this many bytes, with "…" after.
constexpr int MAX_LOGGED_VALUE_TEXT = 256;
// Appends text cut to MAX_LOGGED_VALUE_TEXT bytes (at a character boundary) with "…" when it was longer.
void append_cut(String &out, const char *text);
} // namespace sqfrp
