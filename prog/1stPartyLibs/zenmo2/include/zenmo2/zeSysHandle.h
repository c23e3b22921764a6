// ZeSysHandle: the owner of one system handle, closed by its closer type on reset and destruction.
#pragma once

#include <cstdio>
#include <utility>

// Closes a standard C stream.
struct ZeFileClose
{
  void operator()(FILE *file) const { fclose(file); }
};

template <typename Handle, typename Closer> class ZeSysHandle
{
public:
  ZeSysHandle() = default;
  explicit ZeSysHandle(Handle h) : handle(h) {}
  ZeSysHandle(ZeSysHandle &&other) noexcept : handle(std::exchange(other.handle, Handle())) {}
  ZeSysHandle &operator=(ZeSysHandle &&other) noexcept
  {
    if (this != &other) reset(std::exchange(other.handle, Handle()));
    return *this;
  }
  ZeSysHandle(const ZeSysHandle &) = delete;
  ZeSysHandle &operator=(const ZeSysHandle &) = delete;
  ~ZeSysHandle() { reset(); }

  // Closes the held handle, if any, and holds `h` instead.
  void reset(Handle h = Handle())
  {
    if (handle) Closer()(handle);
    handle = h;
  }
  // Gives the handle up without closing it.
  Handle release() { return std::exchange(handle, Handle()); }
  Handle get() const { return handle; }
  bool valid() const { return bool(handle); }
  explicit operator bool() const { return valid(); }

private:
  Handle handle = Handle();
};

typedef ZeSysHandle<FILE *, ZeFileClose> ZeFileHandle;
