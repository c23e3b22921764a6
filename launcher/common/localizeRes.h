// "@loc:key@" markers in UI resources replaced by the current language's texts, handed out as memory readers.
#pragma once

#include <generic/kor_span.h>

class IGenLoad;
class InPlaceMemLoadCB;
class MemGeneralLoadCB;
class String;

// Localizes a copy of the source's bytes (the source is left as it is). With `keyForQuotedText`, a text holding a
// single or double quote is replaced by its key instead. Returns a new reader holding the result; the caller
// deletes it. Each reader owns its bytes, so it stays valid after later calls. Main thread only.
InPlaceMemLoadCB *localize_mem(MemGeneralLoadCB *source, bool keyForQuotedText);

// Reads the stream to its end (at most 20 MiB), localizes it, and stores the result in `out` when given.
// Returns a new reader as localize_mem does.
InPlaceMemLoadCB *localize_stream(IGenLoad *stream, String *out);

// Localizes `text` into the shared result buffer, read through localized_mem() until the next call.
void localizeString(String &text, bool keyForQuotedText);

// The result of the latest localizeString call, unless a reader has since taken it.
kor::Span<const char> localized_mem();
