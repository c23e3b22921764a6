// Thread identity: the calling thread's identifier and the record of the main thread.
#include <osApiWrappers/kor_threadId.h>

#include <pthread.h>

int64_t main_thread_id = -1;
thread_local uint8_t tls_is_main_thread = 0;

int64_t init_main_thread_id()
{
  main_thread_id = get_current_thread_id();
  tls_is_main_thread = 1;
  return main_thread_id;
}

int64_t get_main_thread_id()
{
  return main_thread_id;
}
int64_t get_current_thread_id()
{
  return int64_t(pthread_self());
}
