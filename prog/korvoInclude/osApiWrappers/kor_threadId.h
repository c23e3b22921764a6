// Thread identity: the calling thread's identifier and the record of the main thread.
#pragma once

#include <cstdint>

// All ones until init_main_thread_id runs.
extern int64_t main_thread_id;
// 1 on the thread that called init_main_thread_id, 0 elsewhere.
extern thread_local uint8_t tls_is_main_thread;

// Records the calling thread as the main thread and returns its identifier.
int64_t init_main_thread_id();
int64_t get_main_thread_id();
// The calling thread's platform identifier (pthread_self); never 0.
int64_t get_current_thread_id();

inline bool is_main_thread()
{
  return tls_is_main_thread != 0;
}
