// ZeBetterThread: starting a detached POSIX thread and signalling its end through the done event.
#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeDebug.h>

#include <pthread.h>

int (*ZeBetterThread::createThread)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) = pthread_create;

ZeBetterThread::ZeBetterThread(const std::string &n) : name(n)
{
  doneEvent.set();
}

ZeBetterThread::~ZeBetterThread()
{
  if (!doneEvent.check()) ZeDebug::out("Thread \"%s\" seems running at the moment of its destruction", name.c_str());
  stopEvent.set();
  doneEvent.wait(-1);
}

bool ZeBetterThread::start()
{
  if (!check())
  {
    ZeDebug::out("Thread \"%s\" is already running", name.c_str());
    return false;
  }
  stopEvent.reset();
  doneEvent.reset();
  ZeDebug::out("Creating thread \"%s\"...", name.c_str());

  // Nobody joins the thread: it is detached from the start and reports its end through doneEvent.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = createThread(&thread, &attr, &ZeBetterThread::threadProc, this);
  pthread_attr_destroy(&attr);
  if (rc != 0)
  {
    ZeDebug::out("Couldn't start thread \"%s\"", name.c_str());
    doneEvent.set();
    return false;
  }
  return true;
}

bool ZeBetterThread::check() const
{
  return doneEvent.check();
}

bool ZeBetterThread::wait(unsigned ms) const
{
  return doneEvent.wait(int(ms));
}

void ZeBetterThread::configureThreadPriority() {}

void *ZeBetterThread::threadProc(void *object)
{
  ZeBetterThread *self = static_cast<ZeBetterThread *>(object);
  if (!self) return nullptr;
  self->configureThreadPriority();
  ZeDebug::out("Thread \"%s\" started", self->name.c_str());
  self->action();
  ZeDebug::out("Thread \"%s\" done", self->name.c_str());
  self->doneEvent.set(); // the object's last use here: its owner may destroy it from now on
  return nullptr;
}
