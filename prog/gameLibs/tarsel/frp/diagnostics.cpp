// Graph diagnostics: creation places, text descriptions, unreachable and leaked observables, statistics and the
// subscriber queue dump.
#include <tarsel/frp/observablesGraph.h>

#include "frpInternal.h"

#include <debug/kor_log.h>
#include <memory/kor_memBase.h>

#include <algorithm>
#include <map>
#include <string.h>

namespace sqfrp
{
namespace
{
// Turns observables and the places where they were created into text, and logs what the graph
// holds: unreachable and leaked observables, counts by state and queued subscriber calls.
// ScriptSourceInfo owns copies of the function and file names, stored as null when empty, so
// readers put "" in their place. The descriptions join that place with the value's text from
// value_text(), and checkLeaks() groups observables by the result. Functions that use the VM stack
// put its top back before they return.
char *copy_text(const char *text)
{
  return text && *text ? str_dup(text, strmem) : nullptr;
}

// Pushes nothing; the VM's text of v (its _tostring where it has one) into out, false when that fails.
bool value_text(HSQUIRRELVM vm, const HSQOBJECT &v, String &out, bool cut)
{
  const SQInteger top = sq_gettop(vm);
  sq_pushobj(vm, v);
  const SQChar *text = nullptr;
  const bool ok = SQ_SUCCEEDED(sq_tostring(vm, -1)) && SQ_SUCCEEDED(sq_getstring(vm, -1, &text)) && text;
  // The characters belong to the string on the VM stack, so they must be copied before sq_settop()
  // drops it.
  if (ok)
  {
    if (cut)
      append_cut(out, text);
    else
      out.append(text, int(strlen(text)));
  }
  sq_settop(vm, top);
  return ok;
}
} // namespace

void append_cut(String &out, const char *text)
{
  size_t n = strlen(text);
  if (n <= size_t(MAX_LOGGED_VALUE_TEXT))
  {
    out.append(text, int(n));
    return;
  }
  // text[n] is the first byte left out. If a three-byte character takes bytes 255 to 257, byte 256
  // is in its middle, so n steps back to 255 and the whole character is dropped. A text of exactly
  // 256 bytes is not cut.
  n = MAX_LOGGED_VALUE_TEXT;
  // Back to the start of a UTF-8 sequence.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  out.append(text, int(n));
  out.append("\xE2\x80\xA6", 3);
}

ScriptSourceInfo::~ScriptSourceInfo()
{
  memfree_anywhere(func);
  memfree_anywhere(file);
}

// An equal text is kept: sources are renamed at every Computed made over them.
static bool same_text(const char *a, const char *b)
{
  return strcmp(a ? a : "", b ? b : "") == 0;
}

void ScriptSourceInfo::setFunc(const char *text)
{
  if (same_text(func, text)) return;
  // The copy is made before the old text is freed, so text may point into the old buffer.
  char *copy = copy_text(text);
  memfree_anywhere(func);
  func = copy;
}

void ScriptSourceInfo::setFile(const char *text)
{
  if (same_text(file, text)) return;
  char *copy = copy_text(text);
  memfree_anywhere(file);
  file = copy;
}

// Takes the first of stack levels 2 and 3 that has a script line. When there is no VM or neither
// level fits, placeholder names and line -1 mark the place as unknown.
void ScriptSourceInfo::init(HSQUIRRELVM vm)
{
  if (!vm)
  {
    setFunc("<no VM>");
    setFile("<no VM>");
    line = -1;
    return;
  }
  for (SQInteger level : {2, 3})
  {
    SQStackLevelInfo si{};
    // A level that cannot be read, or whose line is negative, has no script place to show.
    if (SQ_FAILED(sq_stackinfos(vm, level, &si)) || si.line < 0) continue;
    setFile(si.source);
    setFunc(si.funcname);
    line = int(si.line);
    return;
  }
  setFunc("<no stack>");
  setFile("<no stack>");
  line = -1;
}

void ScriptSourceInfo::toString(String &text) const
{
  text.printf(0, "%s, %s:%d", func ? func : "", file ? file : "", line);
}

void ScriptSourceInfo::fillInfo(Sqrat::Table &table) const
{
  Sqrat::Table source(table.GetVM());
  source.SetValue("file", file ? file : "");
  source.SetValue("line", line);
  source.SetValue("func", func ? func : "");
  table.SetValue("source", source);
}

void ScriptValueObservable::fillInfo(String &text) const
{
  initInfo->toString(text);
  String valueText;
  // If the value cannot be turned into text, the description ends after the creation place.
  if (value_text(graph->vm, value.GetObject(), valueText, true)) text.aprintf(0, ", value = %s", valueText.c_str());
}

void ScriptValueObservable::fillInfo(Sqrat::Table &table) const
{
  initInfo->fillInfo(table);
  table.SetValue("value", value);
}

// "Observable (0x%p) %s | %d watchers, %d subscribers[, %d sources][, value = %s]"; the text is not cut.
void describe_for_script(const ScriptValueObservable *o, String &text)
{
  const char *func = o->initInfo->func ? o->initInfo->func : "";
  if (o->hasFlag(BaseObservable::IS_COMPUTED))
    text.printf(0, "ComputedValue (0x%p) %s | %d watchers, %d subscribers, %d sources", (const void *)o, func,
                int(o->watchers.size()), int(o->scriptSubscribers.size()),
                int(static_cast<const ComputedValue *>(o)->sources.size()));
  else
    text.printf(0, "Observable (0x%p) %s | %d watchers, %d subscribers", (const void *)o, func, int(o->watchers.size()),
                int(o->scriptSubscribers.size()));
  String valueText;
  if (value_text(o->graph->vm, o->value.GetObject(), valueText, false))
    text.aprintf(0, ", value = %s", valueText.c_str());
}

// Returns false when at least one unreachable observable was found. Other unreachable items are
// counted in the log but do not fail the check, and neither does a failed search.
bool ObservablesGraph::checkGcUnreachable()
{
  const SQInteger top = sq_gettop(vm);
  if (SQ_FAILED(sq_resurrectunreachable(vm))) return true;
  // Anything but an array on top means that the search found nothing.
  if (sq_gettype(vm, -1) != OT_ARRAY)
  {
    logdbg("[FRP] no unreachable items");
    sq_settop(vm, top);
    return true;
  }
  const SQInteger n = sq_getsize(vm, -1);
  logdbg("[FRP] %d unreachable items", int(n));
  bool ok = true;
  for (SQInteger i = 0; i < n; i++)
  {
    sq_pushinteger(vm, i);
    // A failed sq_rawget() has already taken the key off the stack, so this path pops nothing.
    if (SQ_FAILED(sq_rawget(vm, -2))) continue;
    HSQOBJECT item{};
    sq_getstackobj(vm, -1, &item);
    if (item._type == OT_INSTANCE && Sqrat::ClassType<BaseObservable>::IsObjectOfClass(&item))
      if (BaseObservable *o = Sqrat::ClassType<BaseObservable>::GetInstance(vm, -1, true))
      {
        String desc;
        o->fillInfo(desc);
        logerr("[FRP] unreachable observable: %s", desc.c_str());
        ok = false;
      }
    sq_poptop(vm);
  }
  sq_settop(vm, top);
  return ok;
}

void ObservablesGraph::checkLeaks()
{
  logdbg("[FRP] checking leaks, generation = %d", generation);
  std::map<std::string, int> counts;
  for (BaseObservable *o : allObservables)
  {
    // A negative generation exempts an observable. With the graph at generation 3, one made in
    // generation 2 is counted, while those with 3 or -1 are not.
    if (o->generation < 0 || o->generation == generation) continue;
    String desc;
    o->fillInfo(desc);
    // Observables with the same description share one line of the report, so a leak repeated from
    // one place shows as a high count.
    counts[desc.c_str()]++;
  }
  if (counts.empty())
  {
    logdbg("No leaked observables found");
    return;
  }
  std::vector<std::pair<int, const std::string *>> order;
  // The pointers refer to the map's own keys, which stay in place because counts is not changed
  // any more.
  for (const auto &[text, count] : counts) order.emplace_back(count, &text);
  // The largest counts come first, and equal counts keep the map's text order: a 1, b 3, c 1 is
  // logged as b, a, c.
  std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
  logdbg("");
  logdbg("Leaked observables:");
  for (const auto &[count, text] : order) logdbg("%d : %s", count, text->c_str());
  logdbg("");
}

GraphStats ObservablesGraph::gatherGraphStats() const
{
  GraphStats s;
  for (const BaseObservable *o : allObservables)
  {
    const bool subscribed = !o->scriptSubscribers.empty();
    if (o->hasFlag(BaseObservable::IS_COMPUTED))
    {
      s.computedTotal++;
      s.computedUnused += o->hasFlag(BaseObservable::USED) ? 0 : 1;
      s.computedUnsubscribed += subscribed ? 0 : 1;
    }
    else
    {
      s.watchedTotal++;
      // A Watched that feeds a Computed but has no subscriber counts as unsubscribed, not as
      // unused. For a Computed the USED flag decides, which also looks at who uses its watchers.
      s.watchedUnused += !subscribed && o->watchers.empty() ? 1 : 0;
      s.watchedUnsubscribed += subscribed ? 0 : 1;
    }
  }
  return s;
}

void ObservablesGraph::dumpSubscribersQueue(const std::vector<SubscriberCall> &queue) const
{
  logdbg("[FRP] subscribers queue dump (%d functions):", int(queue.size()));
  for (const SubscriberCall &call : queue)
  {
    String valueText;
    value_text(vm, call.value, valueText, true);
    SQFunctionInfo info{};
    // A function without readable information is still listed with its value, so the dump has one
    // line for each queued call.
    if (SQ_SUCCEEDED(sq_ext_getfuncinfo(call.func, &info)))
      logdbg("* %s (%s:%d), value = %s", info.name ? info.name : "", info.source ? info.source : "", int(info.line),
             valueText.c_str());
    else
      logdbg("* <unknown>, value = %s", valueText.c_str());
  }
}
} // namespace sqfrp
