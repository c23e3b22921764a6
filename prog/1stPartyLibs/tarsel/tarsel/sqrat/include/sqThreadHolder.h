// A script value handle that a worker thread may own: its release always happens on the main thread.
#pragma once

#include <scriptCbQueue.h>

#include <new>

class SqThreadHolder
{
public:
  SqThreadHolder() = default;
  // Copies o onto the heap with a reference of its own; on the main thread.
  explicit SqThreadHolder(const Sqrat::Object &o) : obj(new (memalloc(sizeof(Sqrat::Object))) Sqrat::Object(o)) {}
  SqThreadHolder(const SqThreadHolder &) = delete;
  SqThreadHolder &operator=(const SqThreadHolder &) = delete;
  // On the main thread releases at once; elsewhere hands the heap handle to the main thread through cb_queue.
  ~SqThreadHolder()
  {
    if (!obj) return;
    if (!::is_main_thread())
    {
      cb_queue.push(new ScriptCbOwnerFree(obj));
      return;
    }
    obj->~Object();
    memfree_anywhere(obj);
  }

  const Sqrat::Object *get() const { return obj; }

private:
  Sqrat::Object *obj = nullptr;
};
