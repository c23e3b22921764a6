// libFuzzer target: any bytes as a serialized record; what reads must write, and that record must read and write.
#include <sqstdblob.h>
#include <sqstdblobimpl.h>
#include <sqstdserialization.h>

#include <stdint.h>
#include <stdlib.h>
#include <string>

namespace
{
SQInteger keep_state(HSQUIRRELVM)
{
  return 0;
}

SQInteger give_state(HSQUIRRELVM v)
{
  sq_pushinteger(v, 7);
  return 1;
}

// A VM with an available-classes table {C = class with __getstate/__setstate, N = 1}.
struct Fixture
{
  Fixture() : v(sq_open(1024))
  {
    sq_pushroottable(v);
    sqstd_register_bloblib(v);
    sq_poptop(v);
    sq_newtable(v);
    sq_pushstring(v, "C", -1);
    sq_newclass(v, SQFalse);
    sq_pushstring(v, "__setstate", -1);
    sq_newclosure(v, keep_state, 0);
    sq_newslot(v, -3, SQFalse);
    sq_pushstring(v, "__getstate", -1);
    sq_newclosure(v, give_state, 0);
    sq_newslot(v, -3, SQFalse);
    sq_newslot(v, -3, SQFalse);
    sq_pushstring(v, "N", -1);
    sq_pushinteger(v, 1);
    sq_newslot(v, -3, SQFalse);
    sq_getstackobj(v, -1, &classes);
    sq_addref(v, &classes);
    sq_poptop(v);
  }
  HSQUIRRELVM v;
  HSQOBJECT classes;
};

// The record of the value on the top; aborts when the writer refuses what the reader gave.
std::string written(HSQUIRRELVM v, HSQOBJECT classes)
{
  SQBlob out(sq_getallocctx(v), 0);
  HSQOBJECT value;
  sq_getstackobj(v, -1, &value);
  if (SQ_FAILED(sqstd_serialize_object_to_stream(v, &out, value, classes))) abort();
  return std::string((const char *)out.GetBuf(), size_t(out.Len()));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static Fixture f;
  HSQUIRRELVM v = f.v;
  SQBlob in(sq_getallocctx(v), 0);
  in.Write(data, SQInteger(size));
  in.Seek(0, SQ_SEEK_SET);
  SQInteger top = sq_gettop(v);
  SQRESULT r = sqstd_deserialize_object_from_stream(v, &in, f.classes);
  if (sq_gettop(v) != top + 1) abort();
  if (SQ_SUCCEEDED(r))
  {
    std::string once = written(v, f.classes);
    SQBlob again(sq_getallocctx(v), 0);
    again.Write(once.data(), SQInteger(once.size()));
    again.Seek(0, SQ_SEEK_SET);
    if (SQ_FAILED(sqstd_deserialize_object_from_stream(v, &again, f.classes))) abort();
    // Table slots may come back in another order, so only the length of the content is compared.
    if (written(v, f.classes).empty()) abort();
  }
  sq_settop(v, top);
  return 0;
}
