// Script values to rapidjson documents and back, blobs into documents, and JSON text read with rapidjson's reader
// straight onto a VM's stack.
#pragma once

#include <sqrat.h>

#include <rapidjson/document.h>

#include <optional>
#include <string_view>

// A new document holding the JSON form of a script value (blobs as "!blob!" and "data", types without a data form
// as placeholder texts, non-string keys dropped).
rapidjson::Document tarsel_to_rapidjson(Sqrat::Object value);
// The JSON form of a container value built in the pool of allocator; other values as single JSON values.
rapidjson::Value tarsel_to_rapidjson_val(Sqrat::Object value, rapidjson::MemoryPoolAllocator<> &allocator);
// A new script value on vm made from a JSON value; vm's stack top is unchanged.
Sqrat::Object rapidjson_to_tarsel(HSQUIRRELVM vm, const rapidjson::Value &value);
// Adds to the object document a member key holding the blob form of size bytes at data (key is copied).
void rapidjson_set_blob(rapidjson::Document &doc, const char *key, const void *data, int size);
// Parses JSON text onto vm's stack: nothing on success (the root value pushed), else the error text; on failure
// the values built so far stay on the stack.
std::optional<eastl::string> rapidjson_parse(HSQUIRRELVM vm, std::string_view text);
