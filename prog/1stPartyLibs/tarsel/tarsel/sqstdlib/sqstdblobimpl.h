// The in-memory byte stream behind the script class "blob".
#pragma once

#include "sqstdstream.h"

#include <string.h>

struct SQBlob final : public SQStream
{
  // A blob of size zero bytes (size >= 0) whose buffers come from ctx.
  // The largest size: a blob holds at most as many bytes as an array holds values, so that no size a script asks
  // for reaches the allocator as a request beyond 32 bits.
  static constexpr SQInteger MAX_SIZE = SQInteger(0xFFFFFFFFu);

  SQBlob(SQAllocContext ctx, SQInteger size);
  ~SQBlob() override;
  SQInteger Read(void *buffer, SQInteger size) override;
  SQInteger Write(const void *buffer, SQInteger size) override;
  // Reallocates the buffer to exactly n bytes (n >= 0); length and position are cut to n.
  bool Resize(SQInteger n);
  SQInteger Flush() override { return 0; }
  SQInteger Tell() override { return _ptr; }
  SQInteger Len() override { return _size; }
  SQInteger Seek(SQInteger offset, SQInteger origin) override;
  bool IsValid() override { return _size == 0 || _buf != nullptr; }
  bool EOS() override { return _ptr == _size; }
  SQInteger Capacity() const { return _allocated; }
  unsigned char *GetBuf() { return _buf; }
  SQAllocContext Ctx() const { return _ctx; }

private:
  SQAllocContext _ctx;
  SQInteger _size = 0;
  SQInteger _allocated = 0;
  SQInteger _ptr = 0;
  unsigned char *_buf = nullptr;
};
