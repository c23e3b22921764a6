// Blobs for native code: the blob library's registration and the exchange of byte buffers with scripts.
#pragma once

#include <squirrel.h>

// Registers the classes "stream" and "blob" and the blob functions into the table on the top of the stack.
SQRESULT sqstd_register_bloblib(HSQUIRRELVM v);

// The buffer of the blob at idx; -1 with the VM error set when the value is not a blob.
SQRESULT sqstd_getblob(HSQUIRRELVM v, SQInteger idx, SQUserPointer *ptr);

// The length of the blob at idx, or -1 when the value is not a blob.
SQInteger sqstd_getblobsize(HSQUIRRELVM v, SQInteger idx);

// Pushes a new blob of size zero bytes and returns its buffer; null (stack kept) when the blob library is missing.
SQUserPointer sqstd_createblob(HSQUIRRELVM v, SQInteger size);
