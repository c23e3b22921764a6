// JSON text read straight onto a VM's stack and written straight from it: text in memory or a zstd stream.
#pragma once

#include <eastl/string.h>
#include <squirrel.h>

#include <stddef.h>

// The JSON text of the value at index (1-based from the current call's base, negative from the top); pretty output
// indents by two spaces.
eastl::string directly_convert_tarsel_val_to_json_string(HSQUIRRELVM vm, int index, bool pretty);
// The compact JSON text of the value at index as one zstd frame (level 1), handed to sink in chunks.
void directly_convert_tarsel_val_to_zstd_json(HSQUIRRELVM vm, int index, void (*sink)(const void *, size_t, void *),
                                              void *userData);

// Parses the bytes from begin to end onto vm's stack: true with the value pushed, or false with the first error's
// message and a partial value or null pushed; exactly one value is pushed either way.
bool parse_json_directly_to_tarsel(HSQUIRRELVM vm, const char *begin, const char *end, eastl::string &errorMessage);
// The same for one zstd frame (errors by byte position when it decompresses to more than 256000 bytes); a
// decompression failure before parsing pushes nothing.
bool parse_json_zstd_stream_directly_to_tarsel(HSQUIRRELVM vm, void *data, size_t size, eastl::string &errorMessage);
