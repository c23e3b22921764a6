// Script callbacks: every result made off the script's own path reaches a script closure through one of them.
//
// A callback is one heap or stack object holding a script closure, owned (ScriptCbOwner) or borrowed
// (ScriptCbCallee), together with the values to pass to it. Code on the main thread calls one at once with
// call(); any thread hands a heap one to the process-wide queue `cb_queue` with queue(), and the main loop runs
// the queue one callback per act(), interleaved with the download projects' polls, until neither has work:
//
//   for (bool more = true; more;)
//   {
//     const bool queued = cb_queue.act();
//     const bool polled = proj_mgr.act();
//     more = queued || polled;
//   }
//
// Threads: any thread creates borrowing callbacks and pushes. Only the main thread calls callbacks, runs,
// drops, clears and shuts the queue down, and destroys callbacks that own their closure, whose destructors
// release a script value. A worker that holds a script value keeps it in a SqThreadHolder, made on the main
// thread; an owning callback takes the handle out of the holder, and a holder destroyed elsewhere hands its
// handle to the main thread as a ScriptCbOwnerFree.
//
// Equality: a callback is "on" the script value of its handle. Two callbacks are equal when their values are
// the same script value: the same closure object, the same string (strings are interned, so the same text in
// one machine is one object), or the same object of any other kind. Two closures made from one function are not
// equal. A unique push replaces the queued borrowing callback on its value; SqMainHolder::reset drops every
// queued callback on the value it releases.
//
// Every message here is logged at debug level; none stops anything. Missing handles, a null push, a call off
// the main thread and an owning callback destroyed off it are programming errors reported by assertions.
#pragma once

#include <sqrat.h>

#include <eastl/map.h>
#include <eastl/string.h>
#include <eastl/vector.h>
#include <zenmo2/zeCriticalSection.h>
#include <zenmo2/zeEvent.h>

#include <atomic>
#include <cstdint>
#include <memory>

class ZeBencode;
class ZeParserVal;
struct Zenmo2DownloaderNetStatus;

// One script callback: a closure handle and the values it is called with.
class ScriptCbBase
{
public:
  virtual ~ScriptCbBase() = default;
  ScriptCbBase(const ScriptCbBase &) = delete;
  ScriptCbBase &operator=(const ScriptCbBase &) = delete;

  // Main thread: calls the closure fn with this callback's values. True when the call went through; false when
  // it was not made (no machine) or raised a script error, which the machine's error handler has reported.
  virtual bool doCall(const Sqrat::Object &fn) = 0;
  // The closure handle; never null.
  virtual const Sqrat::Object *getSqObject() const = 0;

  // Main thread: callSquirrel(*getSqObject()). The caller keeps the callback (usually a stack object).
  void call();
  // Any thread: hands this heap callback to cb_queue, which owns it from then on.
  void queue();
  // Main thread: a closure is called with doCall ("Script callback %s call failed" with the function's name when
  // that fails); null and a string (the name of an event held in place of a closure) are skipped silently; any
  // other value logs "Script callback of invalid type 0x%08X" with its type code.
  void callSquirrel(const Sqrat::Object &fn);
  // Any thread: whether this callback's value and with's are the same script value (see Equality above).
  bool callbackEqual(const Sqrat::Object *with) const;
  // Main thread: the name of the closure's function; "" when the value is no closure or the function has none.
  const char *getFuncName() const;

  // Set: pushing this callback replaces the queued borrowing callback on its value instead of adding another.
  const bool unique;
  // Set for callbacks that borrow their closure. A unique push eats only these: an owning callback must be
  // destroyed on the main thread, and a unique push may come from any thread.
  const bool borrows;

protected:
  ScriptCbBase(bool unique, bool borrows) : unique(unique), borrows(borrows) {}

  // fn with the root table of its machine as `this`, or an empty function (whose calls report "vm" and fail)
  // when fn has no machine.
  static Sqrat::Function rootFunction(const Sqrat::Object &fn);
};

// A callback that owns its closure; created anywhere, destroyed on the main thread only. Never unique.
class ScriptCbOwner : public ScriptCbBase
{
public:
  // Takes the handle over from cb, which is left empty; cb must hold one.
  explicit ScriptCbOwner(std::unique_ptr<Sqrat::Object> &cb);
  // Main thread only: releases the closure.
  ~ScriptCbOwner() override;
  const Sqrat::Object *getSqObject() const override { return cb.get(); }

private:
  std::unique_ptr<Sqrat::Object> cb;
};

// A callback that borrows a closure handle of somebody else's (a holder's), which must outlive it. Its
// destructor releases nothing, so it may run on any thread.
class ScriptCbCallee : public ScriptCbBase
{
public:
  // cb must not be null.
  ScriptCbCallee(const Sqrat::Object *cb, bool unique);
  const Sqrat::Object *getSqObject() const override { return cb; }

private:
  const Sqrat::Object *cb;
};

// The closure called without arguments.
class ScriptCbOwnerVoid : public ScriptCbOwner
{
public:
  explicit ScriptCbOwnerVoid(std::unique_ptr<Sqrat::Object> &cb) : ScriptCbOwner(cb) {}
  bool doCall(const Sqrat::Object &fn) override;
};

// The closure called with one bool.
class ScriptCbOwnerBool : public ScriptCbOwner
{
public:
  ScriptCbOwnerBool(std::unique_ptr<Sqrat::Object> &cb, bool value) : ScriptCbOwner(cb), value(value) {}
  bool doCall(const Sqrat::Object &fn) override;

private:
  bool value;
};

// The closure called with one integer, sign kept.
class ScriptCbOwnerInt : public ScriptCbOwner
{
public:
  ScriptCbOwnerInt(std::unique_ptr<Sqrat::Object> &cb, int32_t value) : ScriptCbOwner(cb), value(value) {}
  bool doCall(const Sqrat::Object &fn) override;

private:
  int32_t value;
};

// The closure called with one string: the text up to its first zero byte.
class ScriptCbOwnerString : public ScriptCbOwner
{
public:
  ScriptCbOwnerString(std::unique_ptr<Sqrat::Object> &cb, eastl::string text) : ScriptCbOwner(cb), text(std::move(text))
  {
  }
  bool doCall(const Sqrat::Object &fn) override;

private:
  eastl::string text;
};

// The closure called with a string (up to its first zero byte), then an unsigned integer (0 to 4294967295).
class ScriptCbOwnerStringUint : public ScriptCbOwner
{
public:
  ScriptCbOwnerStringUint(std::unique_ptr<Sqrat::Object> &cb, eastl::string text, uint32_t value)
      : ScriptCbOwner(cb), text(std::move(text)), value(value)
  {
  }
  bool doCall(const Sqrat::Object &fn) override;

private:
  eastl::string text;
  uint32_t value;
};

// The closure called without arguments; after a call that went through, the truth of its answer (the
// machine's rules: null, 0, 0.0 and false are false) is stored in the creator's bool, which must outlive this.
class BoolScriptCbOwnerVoid : public ScriptCbOwner
{
public:
  BoolScriptCbOwnerVoid(std::unique_ptr<Sqrat::Object> &cb, bool &result) : ScriptCbOwner(cb), result(result) {}
  bool doCall(const Sqrat::Object &fn) override;

private:
  bool &result;
};

// BoolScriptCbOwnerVoid whose destructor sets the creator's event (before the closure is released), called or
// not: a thread waiting on it then finds the answer in its bool, or the bool unchanged.
class BoolScriptCbOwnerVoidAsync : public BoolScriptCbOwnerVoid
{
public:
  BoolScriptCbOwnerVoidAsync(std::unique_ptr<Sqrat::Object> &cb, bool &result, ZeEvent &done)
      : BoolScriptCbOwnerVoid(cb, result), done(done)
  {
  }
  ~BoolScriptCbOwnerVoidAsync() override;

private:
  ZeEvent &done;
};

// Calls nothing (doCall answers true): its only work is to release its value when the main thread deletes it.
class ScriptCbOwnerFree : public ScriptCbOwner
{
public:
  explicit ScriptCbOwnerFree(std::unique_ptr<Sqrat::Object> &cb) : ScriptCbOwner(cb) {}
  bool doCall(const Sqrat::Object &) override { return true; }
};

// The borrowed closure called without arguments.
class ScriptCbCalleeVoid : public ScriptCbCallee
{
public:
  ScriptCbCalleeVoid(const Sqrat::Object *cb, bool unique) : ScriptCbCallee(cb, unique) {}
  bool doCall(const Sqrat::Object &fn) override;
};

// The borrowed closure called with one bool.
class ScriptCbCalleeBool : public ScriptCbCallee
{
public:
  ScriptCbCalleeBool(const Sqrat::Object *cb, bool value, bool unique) : ScriptCbCallee(cb, unique), value(value) {}
  bool doCall(const Sqrat::Object &fn) override;

private:
  bool value;
};

// The borrowed closure called with one integer, sign kept.
class ScriptCbCalleeInt : public ScriptCbCallee
{
public:
  ScriptCbCalleeInt(const Sqrat::Object *cb, int32_t value, bool unique) : ScriptCbCallee(cb, unique), value(value) {}
  bool doCall(const Sqrat::Object &fn) override;

private:
  int32_t value;
};

// The borrowed closure called with one string: the text up to its first zero byte.
class ScriptCbCalleeString : public ScriptCbCallee
{
public:
  ScriptCbCalleeString(const Sqrat::Object *cb, eastl::string text, bool unique)
      : ScriptCbCallee(cb, unique), text(std::move(text))
  {
  }
  bool doCall(const Sqrat::Object &fn) override;

private:
  eastl::string text;
};

// The borrowed closure called with the network-status table of a download:
//   total, downloaded, speed (peers plus HTTP seeds), uspeed, rest, p2p, http: floats scaled by calcSize, each
//   followed by its unit code under the name with "_m" (0 B, 1 KiB, 2 MiB, 3 GiB; per second for speeds);
//   p2p_seeds, http_seeds: connected BitTorrent peers and HTTP seeds; eta: seconds left (-1 unknown); active:
//   seconds active; waiting: seconds without data while the download waits for its sources (0 while data comes;
//   the speeds are then 0 and eta -1).
// The figures are taken at construction, so the record need not outlive the constructor.
class ScriptCbCalleeNetwork : public ScriptCbCallee
{
public:
  // status must not be null.
  ScriptCbCalleeNetwork(const Sqrat::Object *cb, const Zenmo2DownloaderNetStatus *status, bool unique);
  bool doCall(const Sqrat::Object &fn) override;

  // A byte count scaled for display. x, rounded to a float before the comparisons, is n / 2^30 when that is at
  // least 0.5 (unit 3), else n / 2^20 when at least 0.5 (unit 2), else n / 2^10 when above 1.0 (unit 1), and
  // the value is x truncated toward zero to one decimal; otherwise unit 0 and n itself.
  static void calcSize(long long n, float &value, int &unit);

private:
  struct Scaled
  {
    float value = 0;
    int unit = 0;
  };
  Scaled total, downloaded, speed, uspeed, rest, p2p, http;
  int32_t peers = 0, httpSeeds = 0, eta = 0, active = 0, waiting = 0;
};

// Hands a CDN configuration to the script as a table of strings and writes the strings the script returns back.
//
// The request and its callback share one State: the request keeps a reference and, once the callback is queued,
// never touches the callback itself, which the main thread may delete at any time. The callback is called with
// the map's entries as string slots; when the call went through and the request has not disabled the State, each
// string-keyed entry of the answer goes into the State's map as text (floats "%g", bools "1"/"0", integers
// "%d" of their low 32 bits, strings as they are, anything else ""), replacing or adding. Deleting the callback,
// called or not, sets the State's event unless disabled. The request waits for the event (or its own stop),
// then reads the map; on its stop it calls disable() instead, after which the map and event are left alone.
class TableScriptCbOwnerCdnTable : public ScriptCbOwner
{
public:
  typedef eastl::map<eastl::string, eastl::string> Map;

  // Shared, so that a request giving up never touches a callback the main thread may have deleted.
  class State
  {
  public:
    explicit State(Map values) : map(std::move(values)) {}
    // Any thread, once: the callback writes nothing and sets no event from now on.
    void disable();

    // The configuration; the request reads it only after the event is set.
    Map map;
    // Set when the callback is deleted, unless disabled.
    ZeEvent event;

  private:
    friend class TableScriptCbOwnerCdnTable;
    ZeCriticalSection lock; // the disabled flag, the write-back and the event; taken after the queue's lock
    bool disabled = false;
  };

  // Takes the closure over; the State's map is what the script receives.
  TableScriptCbOwnerCdnTable(std::unique_ptr<Sqrat::Object> &cb, std::shared_ptr<State> state);
  // Main thread: sets the event unless disabled, then releases the closure.
  ~TableScriptCbOwnerCdnTable() override;
  bool doCall(const Sqrat::Object &fn) override;

private:
  std::shared_ptr<State> state;
};

// Hands a decoded bencode dictionary to the closure as nested tables: integers as integers, strings as strings
// (as blobs of the same length when a zero byte is in them), lists as arrays, dictionaries as tables; other kinds
// are left out. The decoder is deleted at the call, or with the callback when it was never called.
class ScriptCbOwnerBdecode : public ScriptCbOwner
{
public:
  // Takes the closure and the decoder (which may be null) over.
  ScriptCbOwnerBdecode(std::unique_ptr<Sqrat::Object> &cb, ZeBencode *decoder);
  ~ScriptCbOwnerBdecode() override;
  // Calls the closure with the root dictionary's table (an empty table when the root is no dictionary).
  bool doCall(const Sqrat::Object &fn) override;

  // Stores one decoded value as the slot name (up to its first zero byte) of table, or as element index of
  // array; a value of a kind without a conversion stores nothing.
  static void setBdecodeVal(Sqrat::Object &table, const char *name, const ZeParserVal &val);
  static void setBdecodeVal(Sqrat::Array &array, SQInteger index, const ZeParserVal &val);

private:
  std::unique_ptr<ZeBencode> decoder;
};

// The main thread's queue of callbacks, oldest first. The queue owns every callback in it; its lock is held for
// its own bookkeeping and while it deletes callbacks it did not run, never during a script call.
class ScriptCbQueue
{
public:
  ScriptCbQueue() = default;
  // Deletes whatever is still queued (at process exit; the script shutdown leaves the queue empty).
  ~ScriptCbQueue();
  ScriptCbQueue(const ScriptCbQueue &) = delete;
  ScriptCbQueue &operator=(const ScriptCbQueue &) = delete;

  // Any thread; cb must not be null. Appends cb. A unique cb instead takes the place of the oldest queued
  // borrowing callback on the same value and removes the later ones, deleting each ("Squirrel CB duplicates
  // eaten" per match); owning callbacks are never replaced. An inactive queue refuses cb with "Attempt to post
  // Squirrel CB into inactive queue": cb is neither called nor deleted, since its value belongs to a machine
  // about to close.
  void push(ScriptCbBase *cb);
  // Main thread: runs the oldest callback outside the lock, so that it may push, and deletes it. Whether
  // callbacks remain; false, having run nothing, when the queue was empty.
  bool act();
  // Main thread: deletes, uncalled, every callback on owner's value ("Squirrel CB removed from queue due to its
  // owner reset" each).
  void drop(const Sqrat::Object *owner);
  // Main thread: deletes every callback uncalled; the queue stays active.
  void clear();
  // Main thread, before the machine closes: deletes every callback uncalled and refuses pushes from now on, also
  // those made by the deleted callbacks' destructors.
  void shutdown();
  // Main thread, the script reload: accepts pushes again.
  void activate();

private:
  struct Entry
  {
    ScriptCbBase *cb;
    HSQOBJECT value; // the callback's value, kept here so that a unique push walks the queue without the callbacks
  };
  // Under the lock: the index of the first entry at or after from on value; the entry count when none.
  size_t find(const HSQOBJECT &value, size_t from) const;
  // Under the lock: takes every entry on value at or after from (only borrowing ones with borrowersOnly) out of
  // the queue into removed, logging line for each.
  void removeEqual(const HSQOBJECT &value, size_t from, bool borrowersOnly, const char *line,
                   eastl::vector<ScriptCbBase *> &removed);
  // Under the lock: the unique cb put in place of the queued borrowing callbacks on value; false when none is.
  bool replaceEqual(ScriptCbBase *cb, const HSQOBJECT &value);
  // Under the lock: deletes every entry uncalled.
  void deleteAll();
  // Under the lock: publishes the count for act()'s answer.
  void counted() { queued.store(entries.size() - head, std::memory_order_release); }

  ZeCriticalSection lock;
  bool active = true;
  // The queued callbacks are entries[head..]; the consumed front is reclaimed when the vector is full and the
  // front is at least half of it, so that a steady stream never allocates.
  eastl::vector<Entry> entries;
  size_t head = 0;
  std::atomic<size_t> queued{0};
};

// The process's queue, active and empty before main.
extern ScriptCbQueue cb_queue;

// Holds one script value for a native object that may die on any thread. Made on the main thread; destroyed on
// the main thread it releases the value at once, elsewhere it moves its handle object itself (not a copy) into a
// ScriptCbOwnerFree pushed into cb_queue. The handle keeps its address and the free callback runs after every
// callback queued before it, so borrowing callbacks on the handle that were queued earlier still find it.
class SqThreadHolder
{
public:
  // Main thread: a handle of its own on o's value.
  explicit SqThreadHolder(const Sqrat::Object &o);
  ~SqThreadHolder();
  SqThreadHolder(const SqThreadHolder &) = delete;
  SqThreadHolder &operator=(const SqThreadHolder &) = delete;

  // The held handle, null when empty: what borrowing callbacks point at.
  const Sqrat::Object *get() const { return obj.get(); }
  // The pointer itself, for an owning callback to take the handle over; the holder is then empty, and no queued
  // callback is dropped by that.
  std::unique_ptr<Sqrat::Object> &ptr() { return obj; }

protected:
  SqThreadHolder() = default;

  std::unique_ptr<Sqrat::Object> obj;
};

// A holder used on the main thread only, starting empty. It drops the queued callbacks on its value before it
// lets the value go, so that no queued borrowing callback points at a released handle.
class SqMainHolder : public SqThreadHolder
{
public:
  SqMainHolder() = default;
  ~SqMainHolder() { reset(); }

  // Drops the queued callbacks on the held value, releases it and becomes empty; nothing when empty.
  void reset();
  // Drops the queued callbacks on the held value, then holds a handle of its own on from's value (a closure
  // unless not_closure) and releases the old one. Resetting to the value already held keeps it, its queued
  // callbacks dropped.
  void reset(const Sqrat::Object &from, bool not_closure);
};
