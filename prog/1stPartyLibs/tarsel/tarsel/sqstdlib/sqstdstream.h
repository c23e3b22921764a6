// The byte-stream interface of the standard library and the registration of stream-based script classes.
#pragma once

#include <squirrel.h>

// Origins of SQStream::Seek.
#define SQ_SEEK_CUR 0
#define SQ_SEEK_END 1
#define SQ_SEEK_SET 2

// Type tags of the stream-based script classes.
#define SQSTD_STREAM_TYPE_TAG 0x80000000
#define SQSTD_FILE_TYPE_TAG (SQSTD_STREAM_TYPE_TAG | 0x00000001)
#define SQSTD_BLOB_TYPE_TAG (SQSTD_STREAM_TYPE_TAG | 0x00000002)

struct SQStream
{
  virtual ~SQStream() {}
  // Reads up to size bytes; the count read, 0 at the end.
  virtual SQInteger Read(void *buffer, SQInteger size) = 0;
  // Writes size bytes; the count written.
  virtual SQInteger Write(const void *buffer, SQInteger size) = 0;
  // 0 on success.
  virtual SQInteger Flush() = 0;
  virtual SQInteger Tell() = 0;
  virtual SQInteger Len() = 0;
  // Moves the position; 0 on success, -1 (position unchanged) on failure.
  virtual SQInteger Seek(SQInteger offset, SQInteger origin) = 0;
  virtual bool IsValid() = 0;
  virtual bool EOS() = 0;
};

// Creates the class "stream" once per registry and also stores it under "stream" in the table below the top.
SQRESULT sqstd_init_streamclass(HSQUIRRELVM v);

// Registers a class derived from "stream" (methods, registry key) and the functions into the table on the top;
// -1 when the table is missing or the stream class cannot be found. The stack height is kept.
SQRESULT declare_stream(HSQUIRRELVM v, const SQChar *name, SQUserPointer typetag, const SQChar *reg_name,
                        const SQRegFunction *methods, const SQRegFunction *globals);
