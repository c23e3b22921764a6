// The tagged value serializer: one script value as a record 0xEA, value, 0xFA on a stream.
#pragma once

#include "sqstdstream.h"

// Writes value as one record; available_classes is null or a table name -> class. 0, or -1 with the error raised.
SQRESULT sqstd_serialize_object_to_stream(HSQUIRRELVM v, SQStream *stream, HSQOBJECT value,
                                          HSQOBJECT available_classes);

// Reads one record and pushes its value (null on failure, with the error raised: the result is then -1).
SQRESULT sqstd_deserialize_object_from_stream(HSQUIRRELVM v, SQStream *stream, HSQOBJECT available_classes);
