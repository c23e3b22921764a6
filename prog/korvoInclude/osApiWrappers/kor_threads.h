// The engine thread class: a named object whose `execute` runs on a thread of its own, and the list of them.
#pragma once

#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_events.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <pthread.h>
#include <utility>

class KoThread
{
public:
  enum
  {
    IDLE = 0,
    RUNNING = 1,
    ZOMBIE = 2, // the body has returned while the object was still listed
  };

  // A null name gives "KoThread"; names keep 15 characters. The stack gets twice `stack_size` bytes.
  // An all-ones affinity asks for the default mask, chosen by `start` from the processor count.
  KoThread(const char *name, size_t stack_size, int priority, uint64_t affinity);

  // The thread's body; it returns when `terminating` becomes 1.
  virtual void execute() = 0;
  // Stops a running thread without waiting, then joins whatever body still runs, so that the object
  // never goes away under it. A thread that destroys its own object from its body is detached instead.
  virtual ~KoThread();

  KoThread(const KoThread &) = delete;
  KoThread &operator=(const KoThread &) = delete;

  // False when the object is not idle, when an earlier body has not ended yet, or when the platform refused.
  bool start();
  // Asks the thread to stop and sets `wake_event` when given. With `wait` and a negative time-out, joins it;
  // with `wait` and a positive time-out, waits up to that many milliseconds for the body to return.
  // The object is idle afterwards; a body that outlived the time-out runs on and is joined later.
  void terminate(bool wait, int timeout_ms = -1, os_event_t *wake_event = nullptr);
  // Stops every listed thread, first waiting up to `timeout_ms` for them to return when `wait` is set.
  static void terminate_all(bool wait, int timeout_ms);

  bool isThreadStarted() const { return threadState != IDLE; }
  bool isThreadRunnning() const { return threadState == RUNNING; }

  // The calling thread's name; null when it was never set.
  static const char *getCurrentThreadName();
  // Names the calling thread for the log and, when not null, for the operating system (15 characters).
  static void setCurrentThreadName(const char *name);
  // Adds `priority` to the calling thread's scheduling priority; false only when it could not be read.
  static bool applyThisThreadPriority(int priority, const char *name);
  void applyThreadPriority();
  // These do nothing on this platform.
  static void applyThisThreadAffinity(uint64_t mask);
  void setThreadIdealProcessor(int index);
  void stripStackInMinidump();

protected:
  std::atomic<int> terminating;
  std::atomic<int> threadState;
  int priority;
  uint64_t affinity;
  char name[16];
  KoThread *next;
  uint64_t stackSize;
  // The platform thread still to be joined; NO_THREAD when there is none.
  pthread_t id;

  static constexpr pthread_t NO_THREAD = pthread_t(~uintptr_t(0));

  static void *threadEntry(void *object);
  void doThread();
  // Clears the thread's names and marks a still listed object ZOMBIE.
  void afterThreadExecution();

private:
  // Joins the platform thread, when there is one to join.
  void joinThread();
  // Unlinks the object and makes it idle under the list lock; false when it was started but not listed.
  bool unlistAndReset();
  // Unlinks `thread`; the caller holds the list lock. True when it was listed.
  static bool unlinkLocked(KoThread *thread);

  friend void push_thread_to_list(KoThread *thread);
  friend bool remove_thread_from_list(KoThread *thread);
};

void push_thread_to_list(KoThread *thread);
// True when the thread was listed.
bool remove_thread_from_list(KoThread *thread);

namespace kor_threads_detail
{
// Runs a function object once on its own thread, then destroys and frees itself; nobody joins it.
template <typename F> class BgThread final : public KoThread
{
public:
  BgThread(F &&f, const char *name, size_t stack_size, int priority, uint64_t affinity)
      : KoThread(name, stack_size, priority, affinity), fn(std::move(f))
  {
  }

  void execute() override
  {
    fn();
    destroy(this);
  }

  static void destroy(BgThread *thr)
  {
    thr->~BgThread();
    memfree_anywhere(thr);
  }

private:
  F fn;
};

void report_start_failure(const char *name);
// The mask an all-ones affinity stands for: all processors on small machines; otherwise processor 2, and from 8
// processors also 3, are left out.
uint64_t default_affinity(int cores);
} // namespace kor_threads_detail

// Runs `f` once on a new thread; false, with an assertion report, when the thread could not start.
template <typename F>
inline bool execute_in_new_thread(F f, const char *name = nullptr, size_t stack_size = 65536, int priority = 0,
                                  uint64_t affinity = ~uint64_t(0))
{
  using Thread = kor_threads_detail::BgThread<F>;
  Thread *thr = new (memalloc(sizeof(Thread))) Thread(std::move(f), name, stack_size, priority, affinity);
  if (thr->start()) return true; // the thread may already have freed itself
  kor_threads_detail::report_start_failure(name);
  Thread::destroy(thr);
  return false;
}
