// ZeCriticalSection over a recursive POSIX mutex.
#include <zenmo2/zeCriticalSection.h>

// Wraps a recursive mutex: the thread that holds it may lock it again, and must unlock once per
// lock before another thread can take it.
ZeCriticalSection::ZeCriticalSection()
{
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

ZeCriticalSection::~ZeCriticalSection()
{
  pthread_mutex_destroy(&mutex);
}

void ZeCriticalSection::lock() const
{
  pthread_mutex_lock(&mutex);
}

void ZeCriticalSection::unlock() const
{
  pthread_mutex_unlock(&mutex);
}
