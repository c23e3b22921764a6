// ZeBetterThread: a named worker thread with a stop event for its owner and a done event for its end.
#pragma once

#include <zenmo2/zeEvent.h>

#include <string>

class ZeBetterThread
{
public:
  explicit ZeBetterThread(const std::string &name);
  // Asks a running job to stop and waits for it. A subclass's destructor must do the same first, before its
  // own members go: set stopEvent and wait for doneEvent.
  virtual ~ZeBetterThread();
  ZeBetterThread(const ZeBetterThread &) = delete;
  ZeBetterThread &operator=(const ZeBetterThread &) = delete;

  // Starts the thread unless it runs; false when it runs already or can't be created.
  bool start();

  // Whether the job is not running.
  virtual bool check() const;
  // Waits at most `ms` milliseconds (0xFFFFFFFF: without limit) for the job to end; true when it has.
  virtual bool wait(unsigned ms) const;
  // Called first on the new thread.
  virtual void configureThreadPriority();
  // The job's body; must return soon after stopEvent is set. It must not destroy its own object.
  virtual void action() = 0;

  static void *threadProc(void *object);
  // Creates the threads (pthread_create); tests put a failing one here to see how owners cope.
  static int (*createThread)(pthread_t *thread, const pthread_attr_t *attr, void *(*proc)(void *), void *arg);

  ZeEvent stopEvent; // the owner's request to stop
  std::string name;
  ZeEvent doneEvent; // set while no thread runs
};
