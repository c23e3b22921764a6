// The file class and the io library: C file streams for scripts and the loading helpers for native code.
#include "sqstdio.h"

#include <assert.h>
#include <new>

#include <squtils.h>

namespace
{
// Wraps C file streams in the script class "file" and gives native code helpers to open, read,
// compile and run script files. Script objects hold an SQFile, whose ownership flag decides
// whether Close may close the stream. sqstd_createfile builds such objects by calling the class
// found in the registry, so sqstd_register_iolib must have run in that VM. The sqstd_f functions
// forward to the C library and, except for the seek origin, check nothing themselves.
int c_origin(SQInteger origin)
{
  switch (origin)
  {
  case SQ_SEEK_CUR:
    return SEEK_CUR;
  case SQ_SEEK_END:
    return SEEK_END;
  case SQ_SEEK_SET:
    return SEEK_SET;
  default:
    return -1;
  }
}
} // namespace

SQInteger SQFile::Read(void *buffer, SQInteger size)
{
  // An item size of 1 makes the result a byte count, which is short at the end of the file or on
  // an error. The size must not be negative, as size_t would make it huge.
  return SQInteger(fread(buffer, 1, size_t(size), _handle));
}

SQInteger SQFile::Write(const void *buffer, SQInteger size)
{
  return SQInteger(fwrite(buffer, 1, size_t(size), _handle));
}

SQInteger SQFile::Flush()
{
  return fflush(_handle);
}

SQInteger SQFile::Tell()
{
  return SQInteger(ftello(_handle));
}

// Measures by seeking to the end and back, so the position is kept but a set end-of-file mark is
// cleared. A stream that can't seek, such as a pipe, gives -1.
SQInteger SQFile::Len()
{
  SQInteger prev = Tell();
  Seek(0, SQ_SEEK_END);
  SQInteger size = Tell();
  Seek(prev, SQ_SEEK_SET);
  return size;
}

SQInteger SQFile::Seek(SQInteger offset, SQInteger origin)
{
  return sqstd_fseek(_handle, offset, origin);
}

// Closes only an owned stream, and clearing the handle makes a second call harmless. A borrowed
// stream, such as stdout, keeps its handle and stays usable.
void SQFile::Close()
{
  if (_handle && _owns)
  {
    fclose(_handle);
    _handle = nullptr;
    _owns = false;
  }
}

SQFILE sqstd_fopen(const SQChar *name, const SQChar *mode)
{
  return fopen(name, mode);
}

SQInteger sqstd_fread(SQUserPointer buffer, SQInteger size, SQInteger count, SQFILE file)
{
  // Counts whole items, not bytes: with 22 bytes left, size 4 and count 10 give 5.
  return SQInteger(fread(buffer, size_t(size), size_t(count), file));
}

SQInteger sqstd_fwrite(const SQUserPointer buffer, SQInteger size, SQInteger count, SQFILE file)
{
  return SQInteger(fwrite(buffer, size_t(size), size_t(count), file));
}

SQInteger sqstd_fseek(SQFILE file, SQInteger offset, SQInteger origin)
{
  int whence = c_origin(origin);
  // An unknown origin fails before the stream is touched.
  if (whence < 0) return -1;
  return fseeko(file, off_t(offset), whence);
}

SQInteger sqstd_ftell(SQFILE file)
{
  return SQInteger(ftello(file));
}

SQInteger sqstd_fflush(SQFILE file)
{
  return fflush(file);
}

SQInteger sqstd_fclose(SQFILE file)
{
  return fclose(file);
}

SQInteger sqstd_feof(SQFILE file)
{
  // Becomes nonzero only after a read has tried to pass the end, not when the position merely
  // reaches it.
  return feof(file);
}

namespace
{
SQInteger _file_releasehook(SQUserPointer p, SQInteger)
{
  SQFile *self = (SQFile *)p;
  SQAllocContext ctx = self->Ctx();
  self->~SQFile();
  sq_free(ctx, self, sizeof(SQFile));
  return 1;
}

// Takes either a name and a mode, or a stream pointer and an ownership mark. The registered check
// covers only this, so the argument types are sorted out here.
SQInteger _file_constructor(HSQUIRRELVM v)
{
  SQFILE handle = nullptr;
  bool owns = true;
  SQObjectType t1 = sq_gettype(v, 2), t2 = sq_gettype(v, 3);
  if (t1 == OT_STRING && t2 == OT_STRING)
  {
    const SQChar *name = "", *mode = "";
    sq_getstring(v, 2, &name);
    sq_getstring(v, 3, &mode);
    handle = sqstd_fopen(name, mode);
    if (!handle) return sq_throwerror(v, "cannot open file");
  }
  else if (t1 == OT_USERPOINTER)
  {
    SQUserPointer p = nullptr;
    sq_getuserpointer(v, 2, &p);
    handle = (SQFILE)p;
    // Any value but null hands the stream over; sqstd_createfile passes 1 or null to match.
    owns = t2 != OT_NULL;
  }
  else
    return sq_throwerror(v, "wrong parameter");

  SQAllocContext ctx = sq_getallocctx(v);
  SQFile *f = new (sq_malloc(ctx, sizeof(SQFile))) SQFile(ctx, handle, owns);
  if (SQ_FAILED(sq_setinstanceup(v, 1, f)))
  {
    // The hook isn't attached yet, so the object is released by a direct call.
    _file_releasehook(f, 0);
    return sq_throwerror(v, "cannot create file instance");
  }
  sq_setreleasehook(v, 1, _file_releasehook);
  return 0;
}

SQInteger _file__typeof(HSQUIRRELVM v)
{
  sq_pushstring(v, "file", -1);
  return 1;
}

// On an object without an SQFile the failed lookup is cleared from the VM, so close does nothing
// there instead of raising an error.
SQInteger _file_close(HSQUIRRELVM v)
{
  SQFile *self = nullptr;
  if (SQ_SUCCEEDED(sq_getinstanceup(v, 1, (SQUserPointer *)&self, (SQUserPointer)SQSTD_FILE_TYPE_TAG)) && self)
    self->Close();
  else
    sq_reseterror(v);
  return 0;
}

const SQRegFunction _file_methods[] = {{"constructor", _file_constructor, 3, "x", nullptr, false, false},
                                       {"_typeof", _file__typeof, 1, "x", nullptr, false, false},
                                       {"close", _file_close, 1, "x", nullptr, false, false},
                                       {nullptr, nullptr, 0, nullptr, nullptr, false, false}};

const SQRegFunction iolib_funcs[] = {{nullptr, nullptr, 0, nullptr, nullptr, false, false}};

// The name is pushed first so that the new file lands above it as the slot's value. The stream is
// passed as borrowed, so a script's close leaves the process's stream open. On failure only the
// name is left to drop.
void set_std_file(HSQUIRRELVM v, const SQChar *name, SQFILE handle)
{
  sq_pushstring(v, name, -1);
  if (SQ_FAILED(sqstd_createfile(v, handle, SQFalse)))
  {
    sq_poptop(v);
    return;
  }
  sq_newslot(v, -3, SQFalse);
}

SQInteger file_writer(SQUserPointer file, SQUserPointer p, SQInteger size)
{
  return sqstd_fwrite(p, 1, size, (SQFILE)file);
}
} // namespace

SQRESULT sqstd_createfile(HSQUIRRELVM v, SQFILE file, SQBool own)
{
  SQInteger top = sq_gettop(v);
  sq_pushregistrytable(v);
  sq_pushstring(v, "std_file", -1);
  bool found = SQ_SUCCEEDED(sq_get(v, -2));
  SQ_ASSERT(found); // the io library must be registered in this VM
  if (found)
  {
    sq_remove(v, -2); // the registry
    sq_pushroottable(v);
    sq_pushuserpointer(v, file);
    if (own)
      sq_pushinteger(v, 1);
    else
      sq_pushnull(v);
    if (SQ_SUCCEEDED(sq_call(v, 3, SQTrue, SQFalse)))
    {
      // The call took its three arguments and left the class below the result; removing it leaves
      // just the new file.
      sq_remove(v, -2); // the class
      return SQ_OK;
    }
  }
  sq_settop(v, top);
  return SQ_ERROR;
}

SQRESULT sqstd_getfile(HSQUIRRELVM v, SQInteger idx, SQFILE *file)
{
  SQFile *f = nullptr;
  if (SQ_SUCCEEDED(sq_getinstanceup(v, idx, (SQUserPointer *)&f, (SQUserPointer)SQSTD_FILE_TYPE_TAG)) && f)
  {
    *file = f->GetHandle();
    return SQ_OK;
  }
  return sq_throwerror(v, "not a file");
}

SQRESULT sqstd_register_iolib(HSQUIRRELVM v)
{
  SQInteger top = sq_gettop(v);
  // The class must be declared before the standard streams, since set_std_file creates them from
  // it.
  declare_stream(v, "file", (SQUserPointer)SQSTD_FILE_TYPE_TAG, "std_file", _file_methods, iolib_funcs);
  set_std_file(v, "stdout", stdout);
  set_std_file(v, "stdin", stdin);
  set_std_file(v, "stderr", stderr);
  sq_settop(v, top);
  return SQ_OK;
}

// Reads the whole file into memory and compiles it under its file name. The file is closed before
// compiling, and the buffer is freed whether or not that succeeds.
SQRESULT sqstd_loadfile(HSQUIRRELVM v, const SQChar *filename, SQBool printerror)
{
  SQFILE file = sqstd_fopen(filename, "rb");
  if (!file) return sq_throwerror(v, "cannot open the file");
  SQInteger size = -1;
  if (sqstd_fseek(file, 0, SQ_SEEK_END) == 0) size = sqstd_ftell(file);
  if (size < 0 || sqstd_fseek(file, 0, SQ_SEEK_SET) != 0)
  {
    sqstd_fclose(file);
    return sq_throwerror(v, "cannot read the file");
  }
  SQAllocContext ctx = sq_getallocctx(v);
  // The extra byte keeps the request above zero for an empty file. It isn't filled, as sq_compile
  // gets the length, and both sq_free calls must name the same size.
  SQChar *buffer = (SQChar *)sq_malloc(ctx, SQUnsignedInteger(size) + 1);
  SQInteger got = size ? sqstd_fread(buffer, 1, size, file) : 0;
  sqstd_fclose(file);
  if (got != size)
  {
    sq_free(ctx, buffer, SQUnsignedInteger(size) + 1);
    return sq_throwerror(v, "cannot read the file");
  }
  SQRESULT r = sq_compile(v, buffer, size, filename, printerror);
  sq_free(ctx, buffer, SQUnsignedInteger(size) + 1);
  return r;
}

// Runs the file with the value on the stack top as its this, and leaves that value in place.
SQRESULT sqstd_dofile(HSQUIRRELVM v, const SQChar *filename, SQBool retval, SQBool printerror)
{
  if (sq_gettop(v) < 1) return sq_throwerror(v, "environment table expected");
  if (SQ_FAILED(sqstd_loadfile(v, filename, printerror))) return SQ_ERROR;
  // The compiled closure now lies on top of the environment, so -2 copies the environment up as
  // the call's only argument.
  sq_push(v, -2);
  if (SQ_FAILED(sq_call(v, 1, retval, SQTrue)))
  {
    sq_remove(v, -1); // the closure
    return SQ_ERROR;
  }
  // With a result the closure lies below it, at -2; without one it is on top.
  sq_remove(v, retval ? -2 : -1); // the closure
  return 1;
}

SQRESULT sqstd_writeclosuretofile(HSQUIRRELVM v, const SQChar *filename)
{
  // Opening in this mode empties an existing file at once, so its old content is lost even if
  // writing the closure then fails.
  SQFILE file = sqstd_fopen(filename, "wb+");
  if (!file) return sq_throwerror(v, "cannot open the file");
  SQRESULT r = sq_writeclosure(v, file_writer, file);
  sqstd_fclose(file);
  return SQ_FAILED(r) ? SQ_ERROR : SQ_OK;
}
