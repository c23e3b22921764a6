// JSON text of script values written directly from the VM's stack: as a string, or as a zstd stream into a sink.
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
