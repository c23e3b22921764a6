// The per-thread floating-point exception switch and the process-wide flag new threads apply.
#pragma once

// Stores the flag for threads to come and applies it to the calling thread.
void enable_float_exceptions(bool enable);
// Applies the stored flag to the calling thread; every engine thread calls it when it starts.
void update_float_exceptions();
// Applies the flag to the calling thread only.
void update_float_exceptions_this_thread(bool enable);
bool is_float_exceptions_enabled();
