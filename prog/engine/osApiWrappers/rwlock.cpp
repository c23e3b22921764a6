// Reader-writer locks straight from the platform, with every unexpected result reported.
#include <osApiWrappers/kor_rwlock.h>

#include <debug/kor_assert.h>

#include <cerrno>

// Wraps the pthread reader-writer lock calls and asserts on results that a correct caller
// shouldn't see. Blocking calls hand the error code back after the check, while the try calls
// reduce it to a bool.
static int checked(int r)
{
  KOR_ASSERTF(r == 0, "%#x", r);
  return r;
}

// EBUSY only means that the lock is taken, so it gives false without an assert.
static bool checked_try(int r)
{
  KOR_ASSERTF(r == 0 || r == EBUSY, "%#x", r);
  return r == 0;
}

int os_rwlock_init(os_rwlock_t &lock)
{
  return checked(pthread_rwlock_init(&lock, nullptr));
}
int os_rwlock_init_writer_first(os_rwlock_t &lock)
{
  // The default lock prefers readers, which lets a writer wait for as long as lookups overlap.
  pthread_rwlockattr_t attr;
  int r = pthread_rwlockattr_init(&attr);
  if (r != 0) return checked(r);
  // Under this kind a thread must not take the read lock twice: a writer queued in between blocks
  // the second request, and both then wait forever.
  r = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  // Runs only if the kind was accepted, so r keeps the first error. The attributes can be
  // destroyed afterwards without affecting the lock.
  if (r == 0) r = pthread_rwlock_init(&lock, &attr);
  pthread_rwlockattr_destroy(&attr);
  return checked(r);
}
int os_rwlock_destroy(os_rwlock_t &lock)
{
  return checked(pthread_rwlock_destroy(&lock));
}
int os_rwlock_acquire_read_lock(os_rwlock_t &lock)
{
  return checked(pthread_rwlock_rdlock(&lock));
}
int os_rwlock_release_read_lock(os_rwlock_t &lock)
{
  return checked(pthread_rwlock_unlock(&lock));
}
int os_rwlock_acquire_write_lock(os_rwlock_t &lock)
{
  return checked(pthread_rwlock_wrlock(&lock));
}
int os_rwlock_release_write_lock(os_rwlock_t &lock)
{
  return checked(pthread_rwlock_unlock(&lock));
}
bool os_rwlock_try_acquire_read_lock(os_rwlock_t &lock)
{
  return checked_try(pthread_rwlock_tryrdlock(&lock));
}
bool os_rwlock_try_acquire_write_lock(os_rwlock_t &lock)
{
  return checked_try(pthread_rwlock_trywrlock(&lock));
}
