// KoThread: starting, naming, prioritising and stopping engine threads, and the list of started ones.
#include <osApiWrappers/kor_threads.h>

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_cpuJobs.h>
#include <osApiWrappers/kor_fpuExceptions.h>
#include <osApiWrappers/kor_spinlock.h>
#include <perfMon/kor_time.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/prctl.h>

// Runs a KoThread body on a pthread and tracks it through IDLE, RUNNING and ZOMBIE. start() claims
// the object, links it into a shared list and creates a thread that goes through doThread() to
// execute() and then marks the object ZOMBIE. terminate(), terminate_all() and the destructor
// unlink the object and set it back to IDLE, even if the body is still running. The id is
// therefore kept apart from the state, so that a late body can still be joined. This lock guards
// the list links.
static OSSpinlock threads_sl;
static KoThread *threads_list_head = nullptr;
static KoThread *threads_list_tail = nullptr;

static thread_local const char *thread_name_tls = nullptr;
// The object whose body runs on this thread; cleared when that body destroys its own object.
static thread_local KoThread *running_thread_tls = nullptr;

// Reports a broken invariant under a condition text that is not an expression here.
#define REPORT(cond_text) kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, cond_text, nullptr)

// Builds a core mask by clearing bits: with 4 cores bit 2 is cleared (low byte 0xFB), with 8 cores
// bits 2 and 3 (0xF3), and with 2 or fewer none.
uint64_t kor_threads_detail::default_affinity(int cores)
{
  if (cores <= 2) return ~uint64_t(0);
  if (cores < 8) return ~(uint64_t(1) << 2);
  return ~(uint64_t(3) << 2);
}

// Keeps twice the requested stack, so 64 KB becomes 128 KB. A long name is cut to leave room for
// its terminator.
KoThread::KoThread(const char *thread_name, size_t stack_size, int prio, uint64_t mask)
    : terminating(0), threadState(IDLE), priority(prio), affinity(mask), next(nullptr),
      stackSize(uint64_t(stack_size) * 2), id(NO_THREAD)
{
  const char *n = thread_name ? thread_name : "KoThread";
  const size_t len = strnlen(n, sizeof(name) - 1);
  memcpy(name, n, len);
  name[len] = 0;
}

KoThread::~KoThread()
{
  if (!unlistAndReset()) REPORT("remove_thread_from_list(this)");
  if (running_thread_tls == this)
  {
    // The body is destroying its own object: nobody is left to join the thread.
    running_thread_tls = nullptr;
    if (int err = pthread_detach(pthread_self())) logdbg("thread_detach(%s) failed with %d", name, err);
    return;
  }
  joinThread();
}

bool KoThread::start()
{
  int expected = IDLE;
  // One caller alone can move IDLE to RUNNING; a start() on a running object, or on a ZOMBIE not
  // yet terminated, returns false.
  if (!threadState.compare_exchange_strong(expected, RUNNING)) return false;
  if (id != NO_THREAD)
  {
    // A body that outlived an earlier terminate may still use the object.
    const int err = pthread_tryjoin_np(id, nullptr);
    if (err == EBUSY)
    {
      // Gives the claim back, so that start() can be tried again once the old body has ended.
      threadState = IDLE;
      return false;
    }
    if (err) logdbg("thread_join(%s) failed with %d", name, err);
    id = NO_THREAD;
  }
  if (affinity == ~uint64_t(0)) affinity = kor_threads_detail::default_affinity(cpujobs::get_logical_core_count());
  next = nullptr;
  // Listed before the thread exists, because afterThreadExecution() marks only an object it finds
  // in the list; a body returning at once would otherwise stay RUNNING.
  push_thread_to_list(this);
  terminating = 0;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int err = pthread_attr_setstacksize(&attr, stackSize);
  if (!err) err = pthread_create(&id, &attr, threadEntry, this);
  pthread_attr_destroy(&attr);
  if (!err) return true; // from here on the thread may own the object

  id = NO_THREAD;
  threadState = IDLE;
  remove_thread_from_list(this);
  char buf[128];
  const char *text = strerror_r(err, buf, sizeof(buf));
  kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, "0",
                    "Failed to start thread <%s> stackSize/flexa=%d/%d KB with error %d: %s", name,
                    int64_t(stackSize / 1024), -1, err, text);
  return false;
}

// A negative timeout joins for as long as it takes, a positive one polls and joins only a body
// that has returned, and zero doesn't wait. After a timeout the object is IDLE but keeps its id,
// so the next start() or the destructor deals with the old thread.
void KoThread::terminate(bool wait, int timeout_ms, os_event_t *wake_event)
{
  if (threadState == IDLE) return;
  terminating = 1;
  if (wake_event) os_event_set(wake_event);
  const bool join_without_limit = wait && timeout_ms < 0;
  if (join_without_limit)
    joinThread();
  else if (wait && timeout_ms > 0)
  {
    const int since = get_time_msec();
    while (threadState == RUNNING && time_msec_elapsed(get_time_msec(), since) < timeout_ms) sleep_msec(0);
    // A returned body leaves the object alone, and its thread is about to end.
    if (threadState == ZOMBIE) joinThread();
  }
  if (join_without_limit) KOR_ASSERT(threadState == ZOMBIE);
  if (!unlistAndReset()) REPORT("remove_thread_from_list(this)");
}

// The timeout is one budget for all threads together, not for each. With wait unset, the flags are
// raised only as the list is emptied.
void KoThread::terminate_all(bool wait, int timeout_ms)
{
  if (wait)
  {
    const int since = get_time_msec();
    threads_sl.lock();
    for (KoThread *t = threads_list_head; t; t = t->next) t->terminating = 1;
    threads_sl.unlock();
    while (time_msec_elapsed(get_time_msec(), since) < timeout_ms)
    {
      bool running = false;
      threads_sl.lock();
      for (KoThread *t = threads_list_head; t && !running; t = t->next) running = t->threadState == RUNNING;
      threads_sl.unlock();
      if (!running) break;
      sleep_msec(10);
    }
  }
  // Bodies still running go on; their owners join them when they start or destroy the objects.
  for (;;)
  {
    // The lock is taken anew for each head, so other threads can use the list between removals.
    threads_sl.lock();
    KoThread *t = threads_list_head;
    if (t)
    {
      unlinkLocked(t);
      t->terminating = 1;
      t->threadState = IDLE;
    }
    threads_sl.unlock();
    if (!t) return;
  }
}

const char *KoThread::getCurrentThreadName()
{
  return thread_name_tls;
}

void KoThread::setCurrentThreadName(const char *thread_name)
{
  debug_set_thread_name(thread_name);
  thread_name_tls = thread_name;
  if (thread_name) prctl(PR_SET_NAME, (unsigned long)thread_name, 0, 0, 0);
}

// Treats prio as an offset from the thread's current priority: 10 with prio 2 asks for 12. A
// refused change is only logged and still returns true; false means the current settings could not
// be read.
bool KoThread::applyThisThreadPriority(int prio, const char *thread_name)
{
  int policy;
  sched_param param;
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
  {
    logerr("failed to set thread sched params <%s>", thread_name);
    return false;
  }
  param.sched_priority += prio;
  if (pthread_setschedparam(pthread_self(), policy, &param) != 0)
    logwarn("failed to set thread sched params (%d:%d) <%s>", policy, param.sched_priority, thread_name);
  return true;
}

void KoThread::applyThreadPriority()
{
  if (priority != 0) applyThisThreadPriority(priority, name);
}

void KoThread::applyThisThreadAffinity(uint64_t) {}
void KoThread::setThreadIdealProcessor(int) {}
void KoThread::stripStackInMinidump() {}

void *KoThread::threadEntry(void *object)
{
  static_cast<KoThread *>(object)->doThread();
  return nullptr;
}

void KoThread::doThread()
{
  running_thread_tls = this;
  if (priority != 0) applyThisThreadPriority(priority, name);
  setCurrentThreadName(name);
  update_float_exceptions();
  execute();
  // Compares the pointer without reading the object, which may already be freed. The destructor
  // clears the thread-local when it runs on this thread.
  if (running_thread_tls != this)
  {
    // The body destroyed its object: only the thread's own names are left to clear.
    debug_set_thread_name(nullptr);
    thread_name_tls = nullptr;
    return;
  }
  running_thread_tls = nullptr;
  afterThreadExecution();
}

void KoThread::afterThreadExecution()
{
  debug_set_thread_name(nullptr);
  thread_name_tls = nullptr;
  // An object that terminate() or terminate_all() has already unlinked isn't found here, so it
  // stays IDLE instead of turning ZOMBIE.
  threads_sl.lock();
  for (KoThread *t = threads_list_head; t; t = t->next)
    if (t == this)
    {
      int expected = RUNNING;
      threadState.compare_exchange_strong(expected, ZOMBIE);
      break;
    }
  threads_sl.unlock();
}

// Can be called repeatedly: a finished join clears the id, and later calls return at once.
void KoThread::joinThread()
{
  if (id == NO_THREAD) return;
  const int err = pthread_join(id, nullptr);
  if (err) logdbg("thread_join(%s) failed with %d", name, err);
  // A thread can't join itself; whoever destroys the object later can.
  if (err != EDEADLK) id = NO_THREAD;
}

// Returns false only for an object that was started yet missing from the list. One that
// terminate_all() removed is already IDLE, so destroying it later reports nothing.
bool KoThread::unlistAndReset()
{
  threads_sl.lock();
  const bool started = threadState != IDLE;
  const bool listed = unlinkLocked(this);
  terminating = 1;
  threadState = IDLE;
  threads_sl.unlock();
  return listed || !started;
}

// The caller must hold threads_sl. Removing C from A, B, C makes B the tail; removing a sole
// element leaves head and tail null, as push_thread_to_list() asserts.
bool KoThread::unlinkLocked(KoThread *thread)
{
  KoThread *prev = nullptr;
  for (KoThread *t = threads_list_head; t; prev = t, t = t->next)
  {
    if (t != thread) continue;
    (prev ? prev->next : threads_list_head) = t->next;
    if (threads_list_tail == t) threads_list_tail = prev;
    t->next = nullptr;
    return true;
  }
  return false;
}

void push_thread_to_list(KoThread *thread)
{
  threads_sl.lock();
  if (threads_list_tail)
    threads_list_tail->next = thread;
  else
  {
    KOR_ASSERT(!threads_list_head);
    threads_list_head = thread;
  }
  threads_list_tail = thread;
  threads_sl.unlock();
}

bool remove_thread_from_list(KoThread *thread)
{
  threads_sl.lock();
  const bool listed = KoThread::unlinkLocked(thread);
  threads_sl.unlock();
  return listed;
}

void kor_threads_detail::report_start_failure(const char *name)
{
  kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, "thr->start()", "Failed to start thread <%s>",
                    name ? name : "KoThread");
}
