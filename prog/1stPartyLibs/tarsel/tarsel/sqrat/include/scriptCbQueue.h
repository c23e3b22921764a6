// The main thread's queue of script callbacks: any thread hands a callback in, the host loop runs them one at a
// time on the main thread. Only the free-only callback that SqThreadHolder needs is here.
#pragma once

#include <sqrat/sqratObject.h>

#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_threadId.h>

#include <atomic>
#include <deque>
#include <mutex>

// One queued piece of main-thread work; the queue deletes it after the call.
class ScriptCbBase
{
public:
  virtual ~ScriptCbBase() = default;
  // Runs on the main thread.
  virtual void call() = 0;
  // Disposes of a callback the queue refused (it no longer runs); the VM may be gone.
  virtual void drop() { delete this; }
};

class ScriptCbQueue
{
public:
  ~ScriptCbQueue() { clear(); }

  // Takes ownership of cb, from any thread; refused (cb dropped) while the queue is not active.
  void push(ScriptCbBase *cb)
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (active)
      {
        entries.push_back(cb);
        return;
      }
    }
    cb->drop();
  }
  // Runs and deletes the oldest entry outside the lock; whether entries remain (false when it was empty).
  bool act()
  {
    ScriptCbBase *cb;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (entries.empty()) return false;
      cb = entries.front();
      entries.pop_front();
    }
    cb->call();
    delete cb;
    std::lock_guard<std::mutex> lock(mutex);
    return !entries.empty();
  }
  // Deletes every entry without running it.
  void clear()
  {
    std::deque<ScriptCbBase *> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken.swap(entries);
    }
    for (ScriptCbBase *cb : taken) delete cb;
  }
  // Clears the queue and refuses later pushes, before the VM closes.
  void shutdown()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      active = false;
    }
    clear();
  }

  std::atomic<bool> active{true};

private:
  std::mutex mutex;
  std::deque<ScriptCbBase *> entries;
};

// The process-wide queue.
inline ScriptCbQueue cb_queue;

// Owns one heap handle (from the engine allocator); its call does nothing, and its deletion on the main thread
// releases the value.
class ScriptCbOwnerFree : public ScriptCbBase
{
public:
  explicit ScriptCbOwnerFree(Sqrat::Object *o) : obj(o) {}
  ~ScriptCbOwnerFree() override
  {
    if (!obj) return;
    KOR_ASSERT(::is_main_thread());
    obj->~Object();
    memfree_anywhere(obj);
  }
  void call() override {}
  // The VM may be closed: the handle's memory goes without its release.
  void drop() override
  {
    memfree_anywhere(obj);
    obj = nullptr;
    delete this;
  }

private:
  Sqrat::Object *obj;
};
