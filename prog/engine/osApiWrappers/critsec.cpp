// Critical sections: recursive POSIX mutexes in storage the caller owns.
#include <osApiWrappers/kor_critsec.h>
#include <osApiWrappers/kor_lockProfiler.h>

#include <debug/kor_assert.h>
#include <debug/kor_fatal.h>

#include <cstring>
#include <unistd.h>

// Keeps a pthread mutex in bytes the caller provides, so nothing is allocated here.
// create_critical_section has to run before the other calls on the same storage, and
// destroy_critical_section ends its use. The mutex is recursive, which lets
// full_leave_critical_section and multi_enter_critical_section work as a pair: the first gives up
// the calling thread's levels and returns how many there were, the second takes that many back.
static_assert(sizeof(CritSecStorage) == sizeof(pthread_mutex_t));
static_assert(sizeof(WinCritSec) == sizeof(CritSecStorage));

static pthread_mutex_t *as_mutex(void *cc)
{
  return static_cast<pthread_mutex_t *>(cc);
}

// Reports a null critical section and leaves the calling function with `ret`.
#define CHECK_CC(cc, ret)                                                                                              \
  do                                                                                                                   \
  {                                                                                                                    \
    if (!cc)                                                                                                           \
    {                                                                                                                  \
      KOR_ASSERT(cc && "critical section is NULL!");                                                                   \
      return ret;                                                                                                      \
    }                                                                                                                  \
  } while (0)

void create_critical_section(void *cc, const char *)
{
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // A recursive type lets the owner enter again; with the default type a nested enter would block
  // on itself.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int r = pthread_mutex_init(as_mutex(cc), &attr);
  pthread_mutexattr_destroy(&attr);
  if (r != 0) KOR_FATAL("pthread_mutex_create failed: 0x%08X", uint32_t(r));
}

void destroy_critical_section(void *cc)
{
  if (!cc) return;
  int r = pthread_mutex_destroy(as_mutex(cc));
  // glibc answers EBUSY for a mutex that is still locked, so destroying a held section ends here.
  if (r != 0) KOR_FATAL("pthread_mutex_destroy failed: 0x%08X\n", uint32_t(r));
  memset(cc, 0, sizeof(pthread_mutex_t));
}

void enter_critical_section(void *cc, const char *)
{
  CHECK_CC(cc, );
  // The ticks are taken on both sides of the lock call, so the profiler gets the time spent
  // waiting and not the time the section is held.
  uint64_t start = lock_profile_ticks();
  pthread_mutex_lock(as_mutex(cc));
  lock_profile_wait(LOCK_PROFILE_CRITSEC, start, lock_profile_ticks());
}

// Bypasses the lock profiler and returns the pthread result: 0 once locked, -1 for a null section.
int enter_critical_section_raw(void *cc)
{
  CHECK_CC(cc, -1);
  return pthread_mutex_lock(as_mutex(cc));
}

void leave_critical_section(void *cc)
{
  CHECK_CC(cc, );
  pthread_mutex_unlock(as_mutex(cc));
}

bool try_enter_critical_section(void *cc)
{
  CHECK_CC(cc, false);
  // For the thread that already owns the mutex this succeeds and adds a level, which needs its own
  // leave.
  return pthread_mutex_trylock(as_mutex(cc)) == 0;
}

// The levels the calling thread holds. glibc keeps the owner's kernel thread id and the recursion depth in the mutex;
// reading them releases every level without ending on a failing unlock, which thread checkers report as misuse.
static int held_levels(pthread_mutex_t *m)
{
  // A relaxed load is enough: only the calling thread stores its own id here, so another owner or
  // none compares unequal. Past this test the thread owns the mutex and the depth cannot change
  // under it.
  if (__atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED) != gettid()) return 0;
  return int(m->__data.__count);
}

int full_leave_critical_section(void *cc)
{
  CHECK_CC(cc, 0);
  // The depth is read before the first unlock, since after the last one another thread may own the
  // mutex. Entered three times, levels is 3, three unlocks run and 3 is returned.
  int levels = held_levels(as_mutex(cc));
  int n = 0;
  while (n < levels && pthread_mutex_unlock(as_mutex(cc)) == 0) n++;
  return n;
}

void multi_enter_critical_section(void *cc, int enter_cnt)
{
  CHECK_CC(cc, );
  // A count of 0, which full_leave_critical_section returns to a thread that held nothing, asserts
  // here, so callers skip the call in that case.
  if (enter_cnt < 1)
  {
    KOR_ASSERT(enter_cnt > 0);
    return;
  }
  for (int i = 0; i < enter_cnt; i++) pthread_mutex_lock(as_mutex(cc));
}
