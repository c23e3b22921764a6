// The io library: the script class "file" over C file handles, the standard streams and script-file helpers.
#pragma once

#include "sqstdstream.h"

#include <squirrel.h>
#include <stdio.h>

typedef FILE *SQFILE;

// A stream over a C file handle; an owned handle is closed with the object.
struct SQFile : public SQStream
{
  SQFile(SQAllocContext ctx, SQFILE handle, bool owns) : _ctx(ctx), _handle(handle), _owns(owns) {}
  ~SQFile() override { Close(); }
  SQInteger Read(void *buffer, SQInteger size) override;
  SQInteger Write(const void *buffer, SQInteger size) override;
  SQInteger Flush() override;
  SQInteger Tell() override;
  SQInteger Len() override;
  SQInteger Seek(SQInteger offset, SQInteger origin) override;
  bool IsValid() override { return _handle != nullptr; }
  bool EOS() override { return Tell() == Len(); }
  // Closes an owned open handle; the object then holds none.
  void Close();
  SQFILE GetHandle() const { return _handle; }
  SQAllocContext Ctx() const { return _ctx; }

private:
  SQAllocContext _ctx;
  SQFILE _handle;
  bool _owns;
};

// Declares "file" and sets "stdout", "stdin" and "stderr" (not owned) in the table on the stack top; 0.
// Scripts of a signed UI pack are trusted to open any path.
SQRESULT sqstd_register_iolib(HSQUIRRELVM v);
// Pushes a new file object over file (owned when own); -1 with the stack kept on failure.
SQRESULT sqstd_createfile(HSQUIRRELVM v, SQFILE file, SQBool own);
// The handle of the file object at idx; -1 with "not a file" otherwise.
SQRESULT sqstd_getfile(HSQUIRRELVM v, SQInteger idx, SQFILE *file);

// Thin wrappers of the C file functions; sqstd_fseek takes the SQ_SEEK_ origins and answers -1 above 2.
SQFILE sqstd_fopen(const SQChar *name, const SQChar *mode);
SQInteger sqstd_fread(SQUserPointer buffer, SQInteger size, SQInteger count, SQFILE file);
SQInteger sqstd_fwrite(const SQUserPointer buffer, SQInteger size, SQInteger count, SQFILE file);
SQInteger sqstd_fseek(SQFILE file, SQInteger offset, SQInteger origin);
SQInteger sqstd_ftell(SQFILE file);
SQInteger sqstd_fflush(SQFILE file);
SQInteger sqstd_fclose(SQFILE file);
SQInteger sqstd_feof(SQFILE file);

// Compiles the whole file as source text and pushes the closure; 0, or -1 ("cannot open the file").
SQRESULT sqstd_loadfile(HSQUIRRELVM v, const SQChar *filename, SQBool printerror);
// Loads the file and calls it with the value on the stack top as this; 1 (the result left when retval), or -1.
SQRESULT sqstd_dofile(HSQUIRRELVM v, const SQChar *filename, SQBool retval, SQBool printerror);
// Writes the closure on the stack top as bytecode into the file; 0 or -1.
SQRESULT sqstd_writeclosuretofile(HSQUIRRELVM v, const SQChar *filename);
