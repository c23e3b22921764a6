// The engine's console and on-screen log outputs. The engine declares them; each program supplies the bodies.
#pragma once

#include <util/kor_safeArg.h>

#include <cstdint>

namespace console
{
// One console line of the given type: format with argCount typed arguments (0: format is the text itself);
// debugLine marks a line that also belongs in the log.
void con_vprintf(int lineType, bool debugLine, const char *format, const KorvoSafeArg *args, int argCount);
} // namespace console

namespace visuallog
{
// One message of the on-screen log: its text, a callback with its argument run when the message is clicked, its
// colour and its lifetime.
void logmsg(const char *text, void (*callback)(void *), void *callbackArg, uint32_t color, int lifetime);
} // namespace visuallog
