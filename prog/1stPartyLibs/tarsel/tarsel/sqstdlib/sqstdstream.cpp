// The script class "stream": raw bytes, fixed binary numbers, strings, blobs and serialized values.
#include "sqstdstream.h"
#include "sqstdblob.h"
#include "sqstdblobimpl.h"
#include "sqstdserialization.h"

#include <string.h>

namespace
{

// Fetches the valid stream of this into self, or returns the error from the calling function.
#define SETUP_STREAM(v)                                                                                                \
  SQStream *self = nullptr;                                                                                            \
  if (SQ_FAILED(sq_getinstanceup(v, 1, (SQUserPointer *)&self, (SQUserPointer)SQSTD_STREAM_TYPE_TAG)))                 \
    return sq_throwerror(v, "invalid type tag");                                                                       \
  if (!self || !self->IsValid()) return sq_throwerror(v, "the stream is invalid");

// Reads up to the requested number of bytes into a new blob and returns it, cut to what arrived.
// It raises an error when nothing could be read.
SQInteger _stream_readblob(HSQUIRRELVM v)
{
  SETUP_STREAM(v);
  SQInteger size = 0;
  sq_getinteger(v, 2, &size);
  // A negative size must never reach the read.
  if (size < 0) return sq_throwerror(v, "negative size");
  // Limits the allocation to the stream's whole length, not to what remains. With 10 of 100 bytes
  // left, a request for 500 creates a blob of 100, which is then resized to the 10 bytes read.
  if (size > self->Len()) size = self->Len();
  if (size < 1) return sq_throwerror(v, "no data left to read");
  // Read straight into the new blob (instead of the scratch pad, which the blob's creation may reuse).
  if (!sqstd_createblob(v, size)) return SQ_ERROR;
  SQBlob *blob = nullptr;
  sq_getinstanceup(v, -1, (SQUserPointer *)&blob, (SQUserPointer)SQSTD_BLOB_TYPE_TAG);
  SQInteger got = self->Read(blob->GetBuf(), size);
  if (got < 1)
  {
    // Takes the unused blob off the stack before the error is raised.
    sq_poptop(v);
    return sq_throwerror(v, "no data left to read");
  }
  if (got < size) blob->Resize(got);
  return 1;
}

// The byte count of a binary form of readn/writen, 0 for an unknown code.
SQInteger form_size(SQInteger code)
{
  // Shared by readn and writen. A new code also needs a case in readn, whose default branch copies
  // eight bytes as a double, while writen treats codes other than 'f' and 'd' as integers.
  switch (code)
  {
  case 'l':
    return 8;
  case 'i':
    return 4;
  case 's':
    return 2;
  case 'w':
    return 2;
  case 'c':
    return 1;
  case 'b':
    return 1;
  case 'f':
    return 4;
  case 'd':
    return 8;
  default:
    return 0;
  }
}

// Reads the bytes of one number and pushes it as a script integer or float, with the code deciding
// width and sign.
SQInteger _stream_readn(HSQUIRRELVM v)
{
  SETUP_STREAM(v);
  SQInteger code = 0;
  sq_getinteger(v, 2, &code);
  SQInteger n = form_size(code);
  if (!n) return sq_throwerror(v, "invalid format");
  // Sized for the widest forms, 'l' and 'd'.
  unsigned char b[8];
  if (self->Read(b, n) != n) return sq_throwerror(v, "io error");
  switch (code)
  {
  case 'l':
  {
    int64_t x;
    memcpy(&x, b, 8);
    sq_pushinteger(v, x);
    break;
  }
  case 'i':
  {
    int32_t x;
    memcpy(&x, b, 4);
    sq_pushinteger(v, x);
    break;
  }
  case 's':
  {
    // Signed, unlike 'w' below: the bytes FF FF give -1 here and 65535 there.
    int16_t x;
    memcpy(&x, b, 2);
    sq_pushinteger(v, x);
    break;
  }
  case 'w':
  {
    uint16_t x;
    memcpy(&x, b, 2);
    sq_pushinteger(v, x);
    break;
  }
  case 'c':
    // The cast makes the byte signed, so FF gives -1, while 'b' gives 255.
    sq_pushinteger(v, int8_t(b[0]));
    break;
  case 'b':
    sq_pushinteger(v, b[0]);
    break;
  case 'f':
  {
    float x;
    memcpy(&x, b, 4);
    sq_pushfloat(v, x);
    break;
  }
  // Only 'd' arrives here, because form_size has turned unknown codes away.
  default:
  {
    double x;
    memcpy(&x, b, 8);
    sq_pushfloat(v, SQFloat(x));
    break;
  }
  }
  return 1;
}

// Writes one number in the given form. The value is the first script argument and the code the
// second, whereas readn takes the code first.
SQInteger _stream_writen(HSQUIRRELVM v)
{
  SETUP_STREAM(v);
  SQInteger code = 0;
  sq_getinteger(v, 3, &code);
  SQInteger n = form_size(code);
  if (!n) return sq_throwerror(v, "invalid format");
  unsigned char b[8];
  if (code == 'f' || code == 'd')
  {
    SQFloat f = 0;
    sq_getfloat(v, 2, &f);
    if (code == 'f')
      memcpy(b, &f, 4);
    else
    {
      // Script floats are widened for the eight-byte form, and readn narrows them again.
      double d = f;
      memcpy(b, &d, 8);
    }
  }
  else
  {
    SQInteger i = 0;
    sq_getinteger(v, 2, &i);
    // Only the first n bytes are written, so larger values lose their high bytes without an error:
    // 300 written as 'b' stores 44.
    memcpy(b, &i, 8); // little-endian: the low bytes come first
  }
  // A short write raises "io error": the script must not take part of a value written for all of it.
  if (self->Write(b, n) != n) return sq_throwerror(v, "io error");
  return 0;
}

// Writes the blob's whole content, wherever its own position stands, and returns the byte count.
SQInteger _stream_writeblob(HSQUIRRELVM v)
{
  SETUP_STREAM(v);
  SQUserPointer data = nullptr;
  // The parameter mask accepts an instance of any class, so this call is what turns away one that
  // is not a blob.
  if (SQ_FAILED(sqstd_getblob(v, 2, &data))) return sq_throwerror(v, "invalid parameter");
  SQInteger size = sqstd_getblobsize(v, 2);
  if (self->Write(data, size) != size) return sq_throwerror(v, "io error");
  sq_pushinteger(v, size);
  return 1;
}

// Writes the characters alone, with neither length nor terminator, so whoever reads them back must
// know the count.
SQInteger _stream_writestring(HSQUIRRELVM v)
{
  SETUP_STREAM(v);
  const SQChar *s = nullptr;
  SQInteger size = 0;
  if (SQ_FAILED(sq_getstringandsize(v, 2, &s, &size))) return sq_throwerror(v, "invalid parameter");
  if (self->Write(s, size) != size) return sq_throwerror(v, "io error");
  sq_pushinteger(v, size);
  return 1;
}

SQInteger _stream_seek(HSQUIRRELVM v)
{
  SETUP_STREAM(v);
  // The origin is 'b' when the script leaves it out.
  SQInteger offset = 0, origin = 'b';
  sq_getinteger(v, 2, &offset);
  if (sq_gettop(v) > 2) sq_getinteger(v, 3, &origin);
  SQInteger mode;
  switch (origin)
  {
  case 'b':
    mode = SQ_SEEK_SET;
    break;
  case 'c':
    mode = SQ_SEEK_CUR;
    break;
  case 'e':
    mode = SQ_SEEK_END;
    break;
  default:
    // An unknown origin raises before the stream is moved.
    return sq_throwerror(v, "invalid origin");
  }
  sq_pushinteger(v, self->Seek(offset, mode));
  return 1;
}

SQInteger _stream_tell(HSQUIRRELVM v)
{
  SETUP_STREAM(v);
  sq_pushinteger(v, self->Tell());
  return 1;
}

SQInteger _stream_len(HSQUIRRELVM v)
{
  SETUP_STREAM(v);
  sq_pushinteger(v, self->Len());
  return 1;
}

// Returns 1 at the end of the stream and otherwise no value, which the script sees as null, so the
// result works as a condition.
SQInteger _stream_eos(HSQUIRRELVM v)
{
  SETUP_STREAM(v);
  if (!self->EOS()) return 0;
  sq_pushinteger(v, 1);
  return 1;
}

// Failure is reported as null and not as an error; the script has to test the result.
SQInteger _stream_flush(HSQUIRRELVM v)
{
  SETUP_STREAM(v);
  if (self->Flush() != 0) return 0;
  sq_pushinteger(v, 1);
  return 1;
}

// Serializes the first argument at the stream's current position, with an optional table of
// classes for instances.
SQInteger _stream_writeobject(HSQUIRRELVM v)
{
  SETUP_STREAM(v);
  HSQOBJECT value, classes;
  sq_getstackobj(v, 2, &value);
  if (sq_gettop(v) > 2)
    sq_getstackobj(v, 3, &classes);
  else
    classes = HSQOBJECT{};
  // The serializer has already raised its message, so only the error code is passed on.
  if (SQ_FAILED(sqstd_serialize_object_to_stream(v, self, value, classes))) return SQ_ERROR;
  return 0;
}

SQInteger _stream_readobject(HSQUIRRELVM v)
{
  SETUP_STREAM(v);
  HSQOBJECT classes{};
  if (sq_gettop(v) > 1) sq_getstackobj(v, 2, &classes);
  if (SQ_FAILED(sqstd_deserialize_object_from_stream(v, self, classes))) return SQ_ERROR;
  // The value that was read is already on top of the stack and becomes the result.
  return 1;
}

// The VM calls this metamethod while cloning an instance; raising here makes the clone fail.
SQInteger _stream__cloned(HSQUIRRELVM v)
{
  return sq_throwerror(v, "this object cannot be cloned");
}

// Builds a record from one name, so each method needs a function called _stream_ plus its script
// name.
#define _DECL_STREAM_FUNC(name, nparams, typecheck)                                                                    \
  {                                                                                                                    \
#name, _stream_##name, nparams, typecheck, nullptr, false, false                                                   \
  }
// Parameter counts include this, and a negative count is a minimum: -2 for seek makes the origin
// optional. In the masks x is an instance, n a number, s a string, t a table and a dot any type.
// The record with a null name ends the list for add_functions.
const SQRegFunction _stream_methods[] = {_DECL_STREAM_FUNC(readblob, 2, "xn"),
                                         _DECL_STREAM_FUNC(readn, 2, "xn"),
                                         _DECL_STREAM_FUNC(writeblob, -2, "xx"),
                                         _DECL_STREAM_FUNC(writestring, -2, "xs"),
                                         _DECL_STREAM_FUNC(writen, 3, "xnn"),
                                         _DECL_STREAM_FUNC(seek, -2, "xnn"),
                                         _DECL_STREAM_FUNC(tell, 1, "x"),
                                         _DECL_STREAM_FUNC(len, 1, "x"),
                                         _DECL_STREAM_FUNC(eos, 1, "x"),
                                         _DECL_STREAM_FUNC(flush, 1, "x"),
                                         _DECL_STREAM_FUNC(writeobject, -2, "x.t"),
                                         _DECL_STREAM_FUNC(readobject, -1, "xt"),
                                         _DECL_STREAM_FUNC(_cloned, 0, nullptr),
                                         {nullptr, nullptr, 0, nullptr, nullptr, false, false}};

// Adds each record as a native closure with its parameter check to the table or class on the top.
void add_functions(HSQUIRRELVM v, const SQRegFunction *fns)
{
  // Runs up to the record with a null name, so fns must point to a terminated list and may not
  // itself be null.
  for (; fns->name; fns++)
  {
    sq_pushstring(v, fns->name, -1);
    sq_newclosure(v, fns->f, 0);
    sq_setparamscheck(v, fns->nparamscheck, fns->typemask);
    sq_setnativeclosurename(v, -1, fns->name);
    // Takes the name and closure off the stack, leaving the container on top for the next pass.
    sq_newslot(v, -3, SQFalse);
  }
}

} // namespace

// Creates the base class once per registry. The caller must have the target table on top. A later
// call finds the registry entry and leaves its own target table unchanged.
SQRESULT sqstd_init_streamclass(HSQUIRRELVM v)
{
  sq_pushregistrytable(v);
  sq_pushstring(v, "std_stream", -1);
  if (SQ_SUCCEEDED(sq_get(v, -2)))
  {
    sq_pop(v, 2);
    return SQ_OK;
  }
  sq_pushstring(v, "std_stream", -1);
  sq_newclass(v, SQFalse);
  // The tag is what SETUP_STREAM checks; sq_getinstanceup also looks through base classes, so
  // instances of derived classes pass.
  sq_settypetag(v, -1, (SQUserPointer)SQSTD_STREAM_TYPE_TAG);
  add_functions(v, _stream_methods);
  // Keep the class in the target table (below the registry) as "stream", then in the registry.
  sq_pushstring(v, "stream", -1);
  sq_push(v, -2);
  // From the top down the stack holds class, "stream", class, "std_stream", registry and target,
  // which makes the target -6.
  sq_newslot(v, -6, SQFalse);
  sq_newslot(v, -3, SQFalse);
  sq_poptop(v);
  return SQ_OK;
}

// Declares a class derived from the base stream class, stores it in the registry as reg_name and
// in the table on top as name, and adds the globals to that table. The stack ends at its entry
// height.
SQRESULT declare_stream(HSQUIRRELVM v, const SQChar *name, SQUserPointer typetag, const SQChar *reg_name,
                        const SQRegFunction *methods, const SQRegFunction *globals)
{
  if (sq_gettype(v, -1) != OT_TABLE) return sq_throwerror(v, "table expected");
  SQInteger top = sq_gettop(v);
  // Makes sure that the base class is in the registry before it is fetched below.
  sqstd_init_streamclass(v);
  sq_pushregistrytable(v);
  // Pushed ahead of the base class lookup so that the key already lies under the new class for
  // sq_newslot.
  sq_pushstring(v, reg_name, -1);
  sq_pushstring(v, "std_stream", -1);
  if (SQ_FAILED(sq_get(v, -3)))
  {
    sq_settop(v, top);
    return SQ_ERROR;
  }
  // Takes the base class from the top of the stack and puts the derived class in its place.
  sq_newclass(v, SQTrue);
  sq_settypetag(v, -1, typetag);
  add_functions(v, methods);
  sq_newslot(v, -3, SQFalse); // registry[reg_name] = class
  // Drops the registry so that the target table is on top, where add_functions expects it.
  sq_poptop(v);
  // The functions and the class go into the target table.
  add_functions(v, globals);
  sq_pushstring(v, name, -1);
  sq_pushregistrytable(v);
  sq_pushstring(v, reg_name, -1);
  sq_get(v, -2);
  // Removes the registry from between the name and the class, since sq_newslot needs key and value
  // side by side.
  sq_remove(v, -2);
  sq_newslot(v, -3, SQFalse);
  sq_settop(v, top);
  return SQ_OK;
}
