// The profiler interface. It is empty here: its mode stays 0 and every call does nothing.
#pragma once

#include <cstdint>

namespace ko_profiler
{
// Mode bits: 2 records events, 8 attaches tags.
inline uint32_t active_mode = 0;

// Records a finished leaf event between two time-stamp-counter values.
inline void create_leaf_event_raw(uint32_t, uint64_t, uint64_t) {}
} // namespace ko_profiler

// Time-stamp-counter ticks per microsecond.
inline uint32_t profiler_ticks_to_us = 1;
