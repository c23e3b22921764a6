// The blob: a growable in-memory byte stream, its script class and the blob functions.
#include "sqstdblob.h"
#include "sqstdaux.h"
#include "sqstdblobimpl.h"

#include <new>
#include <string.h>

// Keeps bytes in one growable buffer with a read and write position, and offers it to scripts as
// the class "blob" and to native code through the sqstd_ functions. Script methods fetch the
// SQBlob held by their instance, work on its buffer and turn failures into script errors. The
// position stays within the length and the length within the allocated size, and the members that
// change them rely on this. A growing write or a resize moves the buffer, so a pointer to it lasts
// only until then. sqstd_register_bloblib must run before sqstd_createblob, which looks the class
// up in the registry.
SQBlob::SQBlob(SQAllocContext ctx, SQInteger size) : _ctx(ctx)
{
  if (size > 0)
  {
    _buf = (unsigned char *)sq_malloc(_ctx, SQUnsignedInteger(size));
    memset(_buf, 0, size_t(size));
    _size = _allocated = size;
  }
}

SQBlob::~SQBlob()
{
  // The allocator takes the size of the block back, so _allocated must match the size the buffer
  // was requested with, not the length.
  if (_buf) sq_free(_ctx, _buf, SQUnsignedInteger(_allocated));
}

SQInteger SQBlob::Read(void *buffer, SQInteger size)
{
  if (size <= 0) return 0;
  // A read past the end is cut short: with 10 bytes and the position at 8, asking for 5 copies 2
  // and returns 2; the next read returns 0.
  SQInteger n = _size - _ptr < size ? _size - _ptr : size;
  if (n <= 0) return 0;
  memcpy(buffer, _buf + _ptr, size_t(n));
  _ptr += n;
  return n;
}

// Overwrites from the position on and lengthens the blob only where the write passes its end. The
// buffer is replaced only when the new end exceeds the allocated size, so room gained through
// Resize is used up first.
SQInteger SQBlob::Write(const void *buffer, SQInteger size)
{
  if (size <= 0) return 0;
  SQInteger end = _ptr + size;
  if (end > _size)
  {
    if (end > _allocated)
    {
      // Doubling the length keeps a run of small appends from copying the buffer each time, and a
      // large write gets exactly what it needs. A full blob of 10 bytes that takes 4 more has end
      // 14 and cap 20; taking 30 more gives end 40 and cap 40.
      SQInteger cap = _size * 2 > end ? _size * 2 : end;
      unsigned char *nb = (unsigned char *)sq_malloc(_ctx, SQUnsignedInteger(cap));
      memset(nb, 0, size_t(cap));
      if (_buf)
      {
        // The old bytes must be copied before their block is freed, and _allocated still holds the
        // old size here because sq_free needs it.
        memcpy(nb, _buf, size_t(_size));
        sq_free(_ctx, _buf, SQUnsignedInteger(_allocated));
      }
      _buf = nb;
      _allocated = cap;
    }
    _size = end;
  }
  memcpy(_buf + _ptr, buffer, size_t(size));
  _ptr = end;
  return size;
}

// Changes the capacity, not the length: a blob of 10 bytes resized to 100 still has length 10 and
// can then grow to 100 by writes without a new block. Resized to 4, it keeps its first 4 bytes.
// Zero frees the buffer and leaves it null.
bool SQBlob::Resize(SQInteger n)
{
  if (n < 0 || n > MAX_SIZE) return false;
  // An equal capacity needs no cutting either, since length and position can't exceed it.
  if (n == _allocated) return true;
  unsigned char *nb = nullptr;
  if (n > 0)
  {
    nb = (unsigned char *)sq_malloc(_ctx, SQUnsignedInteger(n));
    memset(nb, 0, size_t(n));
    if (_buf) memcpy(nb, _buf, size_t(_size < n ? _size : n));
  }
  if (_buf) sq_free(_ctx, _buf, SQUnsignedInteger(_allocated));
  _buf = nb;
  _allocated = n;
  if (_size > n) _size = n;
  if (_ptr > n) _ptr = n;
  return true;
}

SQInteger SQBlob::Seek(SQInteger offset, SQInteger origin)
{
  SQInteger pos;
  switch (origin)
  {
  case SQ_SEEK_SET:
    pos = offset;
    break;
  case SQ_SEEK_CUR:
    pos = _ptr + offset;
    break;
  case SQ_SEEK_END:
    pos = _size + offset;
    break;
  default:
    return -1;
  }
  // The position just after the last byte is allowed, which is where appending starts. A position
  // beyond it is refused, so no write can leave a gap, and a failed seek keeps the old position.
  if (pos < 0 || pos > _size) return -1;
  _ptr = pos;
  return 0;
}

namespace
{

// Fetches the valid blob of this into self, or returns the error from the calling function.
#define SETUP_BLOB(v)                                                                                                  \
  SQBlob *self = nullptr;                                                                                              \
  if (SQ_FAILED(sq_getinstanceup(v, 1, (SQUserPointer *)&self, (SQUserPointer)SQSTD_BLOB_TYPE_TAG)))                   \
    return sq_throwerror(v, "invalid type tag");                                                                       \
  if (!self || !self->IsValid()) return sq_throwerror(v, "the blob is invalid");

// Frees a blob made by new_blob, either as the instance's release hook or through delete_blob. The
// allocation context is read first, because the object can't be used once its destructor has run.
SQInteger _blob_releasehook(SQUserPointer p, SQInteger)
{
  SQBlob *self = (SQBlob *)p;
  SQAllocContext ctx = self->Ctx();
  self->~SQBlob();
  sq_free(ctx, self, sizeof(SQBlob));
  return 1;
}

SQBlob *new_blob(HSQUIRRELVM v, SQInteger size)
{
  void *mem = sq_malloc(sq_getallocctx(v), sizeof(SQBlob));
  return new (mem) SQBlob(sq_getallocctx(v), size);
}

void delete_blob(SQBlob *b)
{
  _blob_releasehook(b, 0);
}

// Attaches a new SQBlob to the instance at index 1. The size is read only when exactly one
// argument follows this; otherwise the blob starts empty.
SQInteger _blob_constructor(HSQUIRRELVM v)
{
  SQInteger size = 0;
  if (sq_gettop(v) == 2) sq_getinteger(v, 2, &size);
  if (size < 0) return sq_throwerror(v, "cannot create blob with negative size");
  if (size > SQBlob::MAX_SIZE) return sq_throwerror(v, "cannot create blob larger than 4294967295 bytes");
  SQBlob *b = new_blob(v, size);
  // Until the release hook is set the instance doesn't free the blob, so a failure here has to
  // delete it by hand.
  if (SQ_FAILED(sq_setinstanceup(v, 1, b)))
  {
    delete_blob(b);
    return sq_throwerror(v, "cannot create blob");
  }
  sq_setreleasehook(v, 1, _blob_releasehook);
  return 0;
}

SQInteger _blob_resize(HSQUIRRELVM v)
{
  SETUP_BLOB(v);
  SQInteger size = 0;
  sq_getinteger(v, 2, &size);
  if (!self->Resize(size))
    return sqstd_throwerrorf(v, "resize failed, cur size=%lld, requested=%lld", (long long)self->Len(),
                             (long long)size);
  return 0;
}

// Reverses the byte order inside each whole unit, in place. With unit 4 it swaps bytes 0 and 3,
// then 1 and 2. A tail shorter than a unit stays as it is: 7 bytes with unit 2 swap three pairs
// and keep the last byte. A length of 0 never touches p, which may then be null.
void swap_units(unsigned char *p, SQInteger len, int unit)
{
  for (SQInteger i = 0; i + unit <= len; i += unit)
    for (int a = 0, b = unit - 1; a < b; a++, b--)
    {
      unsigned char t = p[i + a];
      p[i + a] = p[i + b];
      p[i + b] = t;
    }
}

SQInteger _blob_swap2(HSQUIRRELVM v)
{
  SETUP_BLOB(v);
  swap_units(self->GetBuf(), self->Len(), 2);
  return 0;
}

SQInteger _blob_swap4(HSQUIRRELVM v)
{
  SETUP_BLOB(v);
  swap_units(self->GetBuf(), self->Len(), 4);
  return 0;
}

SQInteger _blob_as_string(HSQUIRRELVM v)
{
  SETUP_BLOB(v);
  // An empty blob may have no buffer, so it gets a literal instead of a null pointer. Otherwise
  // the explicit length carries zero bytes into the string.
  if (self->Len() == 0)
    sq_pushstring(v, "", 0);
  else
    sq_pushstring(v, (const SQChar *)self->GetBuf(), self->Len());
  return 1;
}

SQInteger _blob__set(HSQUIRRELVM v)
{
  SETUP_BLOB(v);
  SQInteger idx = 0, val = 0;
  sq_getinteger(v, 2, &idx);
  sq_getinteger(v, 3, &val);
  if (idx < 0 || idx >= self->Len()) return sq_throwerror(v, "index out of range");
  // Only the low 8 bits are stored: 300 becomes 44 and -1 becomes 255. The call still returns the
  // value as it was passed, not the stored byte.
  self->GetBuf()[idx] = (unsigned char)val;
  sq_push(v, 3);
  return 1;
}

SQInteger _blob__get(HSQUIRRELVM v)
{
  SETUP_BLOB(v);
  SQObjectType t = sq_gettype(v, 2);
  if (t != OT_INTEGER && t != OT_FLOAT)
  {
    // A null error makes the VM treat the key as a missing slot.
    sq_pushnull(v);
    return sq_throwobject(v);
  }
  SQInteger idx = 0;
  sq_getinteger(v, 2, &idx);
  if (idx < 0 || idx >= self->Len()) return sq_throwerror(v, "index out of range");
  sq_pushinteger(v, self->GetBuf()[idx]);
  return 1;
}

// Gives the index after the one passed in, and null starts the walk. For 3 bytes the answers are
// 0, 1, 2 and then no value, which ends it. The length is read again on each step, so bytes
// appended during the walk are visited too.
SQInteger _blob__nexti(HSQUIRRELVM v)
{
  SETUP_BLOB(v);
  if (sq_gettype(v, 2) == OT_NULL)
  {
    if (self->Len() <= 0) return 0;
    sq_pushinteger(v, 0);
    return 1;
  }
  SQInteger idx = 0;
  if (SQ_FAILED(sq_getinteger(v, 2, &idx))) return sq_throwerror(v, "internal error (_nexti) wrong argument type");
  if (idx + 1 >= self->Len()) return 0;
  sq_pushinteger(v, idx + 1);
  return 1;
}

SQInteger _blob__typeof(HSQUIRRELVM v)
{
  sq_pushstring(v, "blob", -1);
  return 1;
}

// Runs with the new instance as this and the original at index 2, and gives the clone a buffer of
// its own so that the two don't share bytes. The clone's capacity equals the original's length and
// its position starts at 0.
SQInteger _blob__cloned(HSQUIRRELVM v)
{
  SQBlob *other = nullptr;
  if (SQ_FAILED(sq_getinstanceup(v, 2, (SQUserPointer *)&other, (SQUserPointer)SQSTD_BLOB_TYPE_TAG))) return SQ_ERROR;
  if (!other) return sq_throwerror(v, "the blob is invalid");
  SQBlob *b = new_blob(v, other->Len());
  if (other->Len()) memcpy(b->GetBuf(), other->GetBuf(), size_t(other->Len()));
  if (SQ_FAILED(sq_setinstanceup(v, 1, b)))
  {
    delete_blob(b);
    return sq_throwerror(v, "cannot clone blob");
  }
  sq_setreleasehook(v, 1, _blob_releasehook);
  return 0;
}

// Reinterprets the low 32 bits of the integer as a float without converting the number: 0x3F800000
// gives 1.0. memcpy is used because reading one type through a pointer to another is undefined in
// C++.
SQInteger _g_blob_casti2f(HSQUIRRELVM v)
{
  SQInteger i = 0;
  sq_getinteger(v, 2, &i);
  uint32_t bits = uint32_t(i);
  float f;
  memcpy(&f, &bits, 4);
  sq_pushfloat(v, f);
  return 1;
}

SQInteger _g_blob_castf2i(HSQUIRRELVM v)
{
  SQFloat f = 0;
  sq_getfloat(v, 2, &f);
  uint32_t bits;
  memcpy(&bits, &f, 4);
  // The bits go through an unsigned type, so the sign bit doesn't make the result negative: -1.0
  // gives 0xBF800000, which is 3212836864.
  sq_pushinteger(v, SQInteger(bits));
  return 1;
}

SQInteger _g_blob_swap2(HSQUIRRELVM v)
{
  SQInteger i = 0;
  sq_getinteger(v, 2, &i);
  // Bits above the low 16 are dropped, so 0x12345678 becomes 0x5678 and comes back as 0x7856.
  uint16_t s = uint16_t(i);
  sq_pushinteger(v, SQInteger(uint16_t((s >> 8) | (s << 8))));
  return 1;
}

SQInteger _g_blob_swap4(HSQUIRRELVM v)
{
  SQInteger i = 0;
  sq_getinteger(v, 2, &i);
  // The result is widened from an unsigned value and is never negative: 0x12345678 gives
  // 0x78563412.
  sq_pushinteger(v, SQInteger(__builtin_bswap32(uint32_t(i))));
  return 1;
}

SQInteger _g_blob_swapfloat(HSQUIRRELVM v)
{
  SQFloat f = 0;
  sq_getfloat(v, 2, &f);
  uint32_t bits;
  memcpy(&bits, &f, 4);
  bits = __builtin_bswap32(bits);
  memcpy(&f, &bits, 4);
  sq_pushfloat(v, f);
  return 1;
}

// Pastes the script name after "_blob_", so the metamethod _set needs a function named _blob__set
// with two underscores.
#define _DECL_BLOB_FUNC(name, nparams, typecheck)                                                                      \
  {                                                                                                                    \
#name, _blob_##name, nparams, typecheck, nullptr, false, false                                                     \
  }
// The parameter counts include this, and a negative count is a minimum: -1 lets the constructor be
// called with or without a size. The row with a null name ends the list.
const SQRegFunction _blob_methods[] = {_DECL_BLOB_FUNC(constructor, -1, "xn"),
                                       _DECL_BLOB_FUNC(resize, 2, "xn"),
                                       _DECL_BLOB_FUNC(swap2, 1, "x"),
                                       _DECL_BLOB_FUNC(swap4, 1, "x"),
                                       _DECL_BLOB_FUNC(as_string, -1, "xn"),
                                       _DECL_BLOB_FUNC(_set, 3, "xnn"),
                                       _DECL_BLOB_FUNC(_get, 2, "x."),
                                       _DECL_BLOB_FUNC(_typeof, 1, "x"),
                                       _DECL_BLOB_FUNC(_nexti, 2, "x"),
                                       _DECL_BLOB_FUNC(_cloned, 2, "xx"),
                                       {nullptr, nullptr, 0, nullptr, nullptr, false, false}};

#define _DECL_GLOBALBLOB_FUNC(name, nparams, typecheck)                                                                \
  {                                                                                                                    \
#name, _g_blob_##name, nparams, typecheck, nullptr, false, false                                                   \
  }
const SQRegFunction bloblib_funcs[] = {
    _DECL_GLOBALBLOB_FUNC(casti2f, 2, ".n"),   _DECL_GLOBALBLOB_FUNC(castf2i, 2, ".n"),
    _DECL_GLOBALBLOB_FUNC(swap2, 2, ".n"),     _DECL_GLOBALBLOB_FUNC(swap4, 2, ".n"),
    _DECL_GLOBALBLOB_FUNC(swapfloat, 2, ".n"), {nullptr, nullptr, 0, nullptr, nullptr, false, false}};

} // namespace

// Hands out the blob's own buffer, not a copy. An empty blob may give null together with SQ_OK,
// unlike sqstd_createblob.
SQRESULT sqstd_getblob(HSQUIRRELVM v, SQInteger idx, SQUserPointer *ptr)
{
  SQBlob *b = nullptr;
  if (SQ_FAILED(sq_getinstanceup(v, idx, (SQUserPointer *)&b, (SQUserPointer)SQSTD_BLOB_TYPE_TAG))) return SQ_ERROR;
  if (!b) return sq_throwerror(v, "the blob is invalid");
  *ptr = b->GetBuf();
  return SQ_OK;
}

SQInteger sqstd_getblobsize(HSQUIRRELVM v, SQInteger idx)
{
  SQBlob *b = nullptr;
  if (SQ_FAILED(sq_getinstanceup(v, idx, (SQUserPointer *)&b, (SQUserPointer)SQSTD_BLOB_TYPE_TAG))) return -1;
  if (!b) return -1;
  return b->Len();
}

// Creates the blob by calling the script class, so the size checks of _blob_constructor apply and
// a negative size ends in null. On success only the new instance is left on the stack; on failure
// the stack returns to its old top.
SQUserPointer sqstd_createblob(HSQUIRRELVM v, SQInteger size)
{
  SQInteger top = sq_gettop(v);
  sq_pushregistrytable(v);
  sq_pushstring(v, "std_blob", -1);
  if (SQ_SUCCEEDED(sq_get(v, -2)))
  {
    sq_remove(v, -2);    // the registry
    sq_pushroottable(v); // this of the call
    sq_pushinteger(v, size);
    if (SQ_SUCCEEDED(sq_call(v, 2, SQTrue, SQFalse)))
    {
      sq_remove(v, -2); // the class
      SQBlob *b = nullptr;
      if (SQ_SUCCEEDED(sq_getinstanceup(v, -1, (SQUserPointer *)&b, (SQUserPointer)SQSTD_BLOB_TYPE_TAG)) && b)
      {
        static unsigned char empty; // an empty blob has no buffer; success still answers a pointer
        return b->GetBuf() ? (SQUserPointer)b->GetBuf() : (SQUserPointer)&empty;
      }
    }
  }
  sq_settop(v, top);
  return nullptr;
}

SQRESULT sqstd_register_bloblib(HSQUIRRELVM v)
{
  return declare_stream(v, "blob", (SQUserPointer)SQSTD_BLOB_TYPE_TAG, "std_blob", _blob_methods, bloblib_funcs);
}
