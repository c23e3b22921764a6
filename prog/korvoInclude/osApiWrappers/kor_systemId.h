// The machine's system id, where the platform has one.
#pragma once

namespace systeminfo
{
// Always an empty text on this platform.
const char *get_system_id();
} // namespace systeminfo
