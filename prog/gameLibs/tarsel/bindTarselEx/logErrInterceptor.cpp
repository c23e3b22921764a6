// The log-error interceptor: a registry of tag lists and handlers, a log hook that matches error lines on any
// thread, and delayed actions that call the handlers on the main thread.
#include <bindTarselEx/logErrInterceptor.h>

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <memory/kor_memBase.h>
#include <perfMon/kor_time.h>
#include <sqrat.h>
#include <util/kor_delayedAction.h>
#include <util/kor_string.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace bindtarsel
{
struct InterceptorRec
{
  std::vector<std::string> tags; // an empty text is the empty tag
  Sqrat::Function handler;       // free while its VM is null
  bool monitor = false;
  uint8_t generation = 0;
};
} // namespace bindtarsel

namespace
{
using bindtarsel::InterceptorRec;

// A reader-writer lock striped over cache lines: a reader takes the stripe of its thread, so logging threads don't
// contend with each other; the writer takes every stripe.
class StripedLock
{
public:
  std::mutex &reader()
  {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned stripe = next.fetch_add(1, std::memory_order_relaxed) % STRIPES;
    return stripes[stripe].m;
  }
  void lock()
  {
    for (Stripe &s : stripes) s.m.lock();
  }
  void unlock()
  {
    for (Stripe &s : stripes) s.m.unlock();
  }

private:
  static constexpr unsigned STRIPES = 16;
  struct alignas(64) Stripe
  {
    std::mutex m;
  };
  Stripe stripes[STRIPES];
};

// The records, never removed before termination. The lock guards the vector and the fields the hook reads (tags,
// monitor, generation): logging threads match side by side as readers, and only the main thread writes (as the
// writer) and reads those fields unlocked.
struct Registry
{
  StripedLock lock;
  std::vector<InterceptorRec> records;
  // At process exit the VMs are gone: the references are dropped without calling into them.
  ~Registry()
  {
    for (InterceptorRec &r : records) new (&r.handler) Sqrat::Function();
  }
};
Registry interceptors;

std::atomic<log_callback_t> orig_debug_log{nullptr};
// Set while the hook runs on this thread: a line logged meanwhile goes straight to the previous hook.
thread_local bool in_hook = false;

int forward(int level, const char *format, const void *args, int nargs, const char *file, int line)
{
  const log_callback_t previous = orig_debug_log.load(std::memory_order_acquire);
  return previous ? previous(level, format, args, nargs, file, line) : 1;
}

// One matching tag of one record, carried to the main thread.
class PendingDelivery final : public DelayedAction
{
public:
  PendingDelivery(const char *text, size_t length, uint32_t record, uint32_t tag, uint8_t generation, int time)
      : record(record), tag(tag), generation(generation), time(time)
  {
    if (!length) return;
    size = uint32_t(length) + 1;
    allocSize = std::max<uint32_t>(16, size);
    message = static_cast<char *>(midmem->alloc(allocSize));
    memcpy(message, text, size);
  }
  ~PendingDelivery() override
  {
    if (message) midmem->free(message);
  }
  void performAction() override;

private:
  char *message = nullptr;
  uint32_t size = 0, allocSize = 0;
  uint32_t record, tag;
  uint8_t generation;
  int time;
};

void PendingDelivery::performAction()
{
  Sqrat::Function handler;
  std::string tagText;
  {
    std::lock_guard<StripedLock> guard(interceptors.lock);
    if (record >= interceptors.records.size()) return;
    const InterceptorRec &rec = interceptors.records[record];
    // Cleared or reused since the match, or re-registered with fewer tags.
    if (rec.generation != generation || tag >= rec.tags.size()) return;
    tagText = rec.tags[tag];
    handler = rec.handler;
  }
  HSQUIRRELVM vm = handler.GetVM();
  if (!vm)
  {
    KOR_ASSERT(vm);
    return;
  }
  const SQInteger top = sq_gettop(vm);
  sq_pushobj(vm, handler.GetFunc());
  sq_pushobj(vm, handler.GetEnv());
  sq_pushstring(vm, tagText.c_str(), SQInteger(tagText.size()));
  sq_pushstring(vm, message ? message : "", -1);
  sq_pushinteger(vm, time);
  if (SQ_FAILED(sq_call(vm, 4, SQFalse, SQTrue)))
  {
    SQPRINTFUNCTION print_error = sq_geterrorfunc(vm);
    const SQChar *name = nullptr;
    sq_pushobj(vm, handler.GetFunc());
    if (print_error && SQ_SUCCEEDED(sq_getclosurename(vm, -1)) && SQ_SUCCEEDED(sq_getstring(vm, -1, &name)))
      print_error(vm, "Failed to call squirrel function %s\n", name);
  }
  sq_settop(vm, top);
}

// Frees the record's tags, drops its handler and advances its generation.
void clear_record(InterceptorRec &rec)
{
  std::vector<std::string> tags;
  Sqrat::Function handler;
  {
    std::lock_guard<StripedLock> guard(interceptors.lock);
    tags.swap(rec.tags);
    handler = std::move(rec.handler);
    rec.generation++;
  }
}

// The array's elements as tags, each converted to text as tostring does; a null list gives no tags.
std::vector<std::string> read_tags(HSQUIRRELVM vm, const Sqrat::Object &list)
{
  std::vector<std::string> tags;
  if (list.GetType() != OT_ARRAY) return tags;
  const SQInteger top = sq_gettop(vm);
  sq_pushobj(vm, list.GetObject());
  const SQInteger n = sq_getsize(vm, -1);
  tags.reserve(size_t(std::max<SQInteger>(n, 0)));
  for (SQInteger i = 0; i < n; i++)
  {
    sq_pushinteger(vm, i);
    const SQChar *text = nullptr;
    SQInteger len = 0;
    if (SQ_SUCCEEDED(sq_get(vm, -2)) && SQ_SUCCEEDED(sq_tostring(vm, -1)) &&
        SQ_SUCCEEDED(sq_getstringandsize(vm, -1, &text, &len)))
      tags.emplace_back(text, size_t(len));
    else
    {
      KOR_ASSERT(!"tag can't be read");
      tags.emplace_back();
    }
    sq_settop(vm, top + 1);
  }
  sq_settop(vm, top);
  return tags;
}

void register_callback(HSQUIRRELVM vm, const Sqrat::Object &list, const HSQOBJECT &fn, bool monitor)
{
  // A null handler registers nothing.
  if (fn._type == OT_NULL) return;
  std::vector<std::string> tags = read_tags(vm, list);
  std::vector<InterceptorRec> &records = interceptors.records;
  size_t found = records.size(), firstFree = records.size();
  for (size_t i = 0; i < records.size() && found == records.size(); i++)
  {
    const Sqrat::Function &h = records[i].handler;
    if (!h.GetVM())
      firstFree = std::min(firstFree, i);
    else if (sq_direct_is_equal(vm, &h.GetFunc(), &fn))
      found = i;
  }
  // As the binding framework converts a function argument: no environment of its own.
  const HSQOBJECT env{};
  std::vector<std::string> oldTags;
  std::lock_guard<StripedLock> guard(interceptors.lock);
  if (found < records.size())
  {
    oldTags.swap(records[found].tags);
    records[found].tags = std::move(tags);
    return;
  }
  if (firstFree == records.size()) records.emplace_back();
  InterceptorRec &rec = records[firstFree];
  rec.handler = Sqrat::Function(vm, env, fn);
  rec.monitor = monitor;
  rec.tags = std::move(tags);
}

// Checks (tags: array or null, handler: closure, native closure, class or null) as the binding framework does.
bool check_args(HSQUIRRELVM vm, SQInteger tagsIdx, SQInteger handlerIdx)
{
  auto fail = [vm](SQInteger idx, const char *expected)
  {
    eastl::string got = Sqrat::detail::typeof_text(vm, idx);
    char buf[256];
    snprintf(buf, sizeof(buf), "Wrong argument type, expected '%s', got '%s'", expected, got.c_str());
    sq_throwerror(vm, buf);
    return false;
  };
  if (tagsIdx && sq_gettype(vm, tagsIdx) != OT_ARRAY && sq_gettype(vm, tagsIdx) != OT_NULL)
    return fail(tagsIdx, "array");
  const SQObjectType t = sq_gettype(vm, handlerIdx);
  if (t != OT_CLOSURE && t != OT_NATIVECLOSURE && t != OT_CLASS && t != OT_NULL) return fail(handlerIdx, "closure");
  return true;
}

SQInteger register_with(HSQUIRRELVM vm, bool monitor)
{
  if (!check_args(vm, 2, 3)) return SQ_ERROR;
  HSQOBJECT list, fn;
  sq_getstackobj(vm, 2, &list);
  sq_getstackobj(vm, 3, &fn);
  register_callback(vm, Sqrat::Object(list, vm), fn, monitor);
  return 0;
}

SQInteger register_logerr_interceptor(HSQUIRRELVM vm)
{
  return register_with(vm, false);
}

SQInteger register_logerr_monitor(HSQUIRRELVM vm)
{
  return register_with(vm, true);
}

SQInteger unregister_logerr_interceptor(HSQUIRRELVM vm)
{
  if (!check_args(vm, 0, 2)) return SQ_ERROR;
  HSQOBJECT fn;
  sq_getstackobj(vm, 2, &fn);
  for (InterceptorRec &rec : interceptors.records)
    if (rec.handler.GetVM() && sq_direct_is_equal(vm, &rec.handler.GetFunc(), &fn)) clear_record(rec);
  return 0;
}

SQInteger script_clear_logerr_interceptors(HSQUIRRELVM vm)
{
  bindtarsel::clear_logerr_interceptors(vm);
  return 0;
}

struct Match
{
  uint32_t record, tag;
  uint8_t generation;
};

// The byte pairs of one line as a 4096-bit set: a tag with a pair the line lacks can't be in it.
class PairFilter
{
public:
  PairFilter(const char *text, size_t length)
  {
    for (size_t i = 0; i + 1 < length; i++) set(hash(text[i], text[i + 1]));
  }
  // Whether the line contains pattern, which is not empty.
  bool contains(const char *text, size_t length, const std::string &pattern) const
  {
    if (pattern.size() > length) return false;
    if (pattern.size() == 1) return memchr(text, pattern[0], length) != nullptr;
    for (size_t i = 0; i + 1 < pattern.size(); i++)
      if (!has(hash(pattern[i], pattern[i + 1]))) return false;
    return strstr(text, pattern.c_str()) != nullptr;
  }

private:
  static uint32_t hash(char a, char b) { return (uint32_t(uint8_t(a)) * 31u + uint8_t(b)) & 4095u; }
  void set(uint32_t h) { bits[h >> 6] |= uint64_t(1) << (h & 63); }
  bool has(uint32_t h) const { return bits[h >> 6] >> (h & 63) & 1; }
  uint64_t bits[64] = {};
};
} // namespace

namespace bindtarsel
{
void logerr_interceptor_bind_api(Sqrat::Table &table)
{
  table.SquirrelFunc("register_logerr_interceptor", &register_logerr_interceptor, 3);
  table.SquirrelFunc("register_logerr_monitor", &register_logerr_monitor, 3);
  table.SquirrelFunc("unregister_logerr_interceptor", &unregister_logerr_interceptor, 2);
  table.SquirrelFunc("clear_logerr_interceptors", &script_clear_logerr_interceptors, 1, ".");
}

void setup_logerr_interceptor()
{
  log_callback_t previous = debug_set_log_callback(on_debug_log);
  // A second set-up must not make the hook its own previous hook.
  if (previous != on_debug_log) orig_debug_log.store(previous, std::memory_order_release);
}

void clear_logerr_interceptors(HSQUIRRELVM vm)
{
  for (InterceptorRec &rec : interceptors.records)
    if (rec.handler.GetVM() == vm && vm) clear_record(rec);
}

void term_logerr_interceptor()
{
  std::vector<InterceptorRec> records;
  {
    std::lock_guard<StripedLock> guard(interceptors.lock);
    records.swap(interceptors.records);
  }
}

int on_debug_log(int level, const char *format, const void *args, int nargs, const char *file, int line)
{
  if (level != LOGLEVEL_ERR || !format || in_hook) return forward(level, format, args, nargs, file, line);
  in_hook = true;
  // The line is formatted on the stack; only a long one takes the heap.
  char buf[1024];
  String longText;
  const char *text = buf;
  size_t length = 0;
  if (nargs >= 0)
  {
    const KorvoSafeArg *safeArgs = static_cast<const KorvoSafeArg *>(args);
    length = size_t(std::max(0, KorvoSafeArg::print_fmt(buf, sizeof(buf), format, safeArgs, nargs)));
    if (length >= sizeof(buf) - 1)
    {
      longText.vprintf(0, format, safeArgs, nargs);
      text = longText.str();
      length = size_t(longText.length());
    }
  }
  else
  {
    // The log reads the same list again when it writes the line.
    va_list copy;
    va_copy(copy, *static_cast<va_list *>(const_cast<void *>(args)));
    const int n = vsnprintf(buf, sizeof(buf), format, copy);
    va_end(copy);
    length = size_t(std::max(0, std::min(n, int(sizeof(buf)) - 1)));
    if (n >= int(sizeof(buf)))
    {
      va_copy(copy, *static_cast<va_list *>(const_cast<void *>(args)));
      longText.cvprintf(0, format, copy);
      va_end(copy);
      text = longText.str();
      length = size_t(longText.length());
    }
  }
  Match inlineMatches[8];
  std::vector<Match> moreMatches;
  uint32_t count = 0;
  bool intercepted = false;
  const PairFilter pairs(text, length);
  {
    std::lock_guard<std::mutex> guard(interceptors.lock.reader());
    const std::vector<InterceptorRec> &records = interceptors.records;
    for (uint32_t r = 0; r < records.size(); r++)
    {
      const InterceptorRec &rec = records[r];
      for (uint32_t t = 0; t < rec.tags.size(); t++)
      {
        const std::string &pattern = rec.tags[t];
        if (!pattern.empty() && !pairs.contains(text, length, pattern)) continue;
        const Match m{r, t, rec.generation};
        if (count < 8)
          inlineMatches[count] = m;
        else
          moreMatches.push_back(m);
        count++;
        if (!rec.monitor)
        {
          intercepted = true;
          break;
        }
      }
    }
  }
  if (count)
  {
    const int now = get_time_msec();
    for (uint32_t i = 0; i < count; i++)
    {
      const Match &m = i < 8 ? inlineMatches[i] : moreMatches[i - 8];
      add_delayed_action(new PendingDelivery(text, length, m.record, m.tag, m.generation, now));
    }
  }
  in_hook = false;
  return intercepted ? 1 : forward(level, format, args, nargs, file, line);
}
} // namespace bindtarsel
