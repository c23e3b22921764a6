// libFuzzer target: any bytes as a closure stream; what loads must write, load again and write the same bytes.
#include <sqclosure.h>
#include <sqvm.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{
struct Input
{
  const uint8_t *data;
  size_t size, pos;
  static SQInteger read(SQUserPointer up, SQUserPointer buf, SQInteger n)
  {
    Input *in = static_cast<Input *>(up);
    size_t take = size_t(n) < in->size - in->pos ? size_t(n) : in->size - in->pos;
    memcpy(buf, in->data + in->pos, take);
    in->pos += take;
    return SQInteger(take);
  }
};

SQInteger append(SQUserPointer up, SQUserPointer buf, SQInteger n)
{
  static_cast<std::string *>(up)->append(static_cast<const char *>(buf), size_t(n));
  return n;
}

// Writes the closure on the top into bytes; aborts when the writer refuses what the reader accepted.
std::string written(HSQUIRRELVM v)
{
  std::string bytes;
  if (SQ_FAILED(sq_writeclosure(v, append, &bytes))) abort();
  return bytes;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static HSQUIRRELVM v = sq_open(1024);
  SQInteger top = sq_gettop(v);
  Input in{data, size, 0};
  SQRESULT r = sq_readclosure(v, Input::read, &in);
  if (SQ_FAILED(r))
  {
    if (sq_gettop(v) != top) abort();
    return 0;
  }
  std::string first = written(v);
  sq_settop(v, top);
  Input again{reinterpret_cast<const uint8_t *>(first.data()), first.size(), 0};
  if (SQ_FAILED(sq_readclosure(v, Input::read, &again)) || again.pos != first.size()) abort();
  if (written(v) != first) abort();
  sq_settop(v, top);
  return 0;
}
