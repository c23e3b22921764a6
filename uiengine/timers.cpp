// Element timers: one per (element, id), on the GLib main context or, with UISTAND_MANUAL_CLOCK=1, on a clock that
// only the test hook's `advance` moves.
#include "internal.h"

#include <algorithm>
#include <string.h>

namespace ui
{
namespace
{
int64_t manualNow;
uint64_t nextSerial;
// Elements with timers on the manual clock.
std::vector<UiNode *> manualTimed;

struct Fire
{
  UiNode *node;
  uintptr_t id;
  uint64_t serial;
};

Timer *find(UiNode *n, uintptr_t id, uint64_t serial)
{
  for (Timer &t : n->timers)
    if (t.id == id && t.serial == serial) return &t;
  return nullptr;
}

void removeTimer(UiNode *n, uintptr_t id)
{
  auto &ts = n->timers;
  for (auto it = ts.begin(); it != ts.end(); ++it)
    if (it->id == id)
    {
      if (it->source) g_source_remove(it->source);
      ts.erase(it);
      return;
    }
}

gboolean onTimeout(gpointer data)
{
  auto *f = static_cast<Fire *>(data);
  Timer *t = find(f->node, f->id, f->serial);
  if (!t) return G_SOURCE_REMOVE;
  if (deliverTimer(f->node, f->id)) return G_SOURCE_CONTINUE;
  // A handler may have re-armed it under the same id; only this one stops.
  if ((t = find(f->node, f->id, f->serial)))
  {
    t->source = 0;
    removeTimer(f->node, f->id);
  }
  return G_SOURCE_REMOVE;
}
} // namespace

bool manualClock()
{
  const char *e = getenv("UISTAND_MANUAL_CLOCK");
  return e && !strcmp(e, "1");
}

int setTimer(UiNode *n, uint32_t ms, uintptr_t id)
{
  removeTimer(n, id);
  if (!ms) return SCDOM_OK;
  Timer t{id, ms, 0, manualNow + ms, ++nextSerial};
  if (manualClock())
  {
    if (std::find(manualTimed.begin(), manualTimed.end(), n) == manualTimed.end()) manualTimed.push_back(n);
  }
  else
  {
    t.source = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, onTimeout, new Fire{n, id, t.serial},
                                  [](gpointer p) { delete static_cast<Fire *>(p); });
  }
  n->timers.push_back(t);
  return SCDOM_OK;
}

void stopTimers(UiNode *n)
{
  while (!n->timers.empty()) removeTimer(n, n->timers.front().id);
  manualTimed.erase(std::remove(manualTimed.begin(), manualTimed.end(), n), manualTimed.end());
}

void advanceClock(int64_t ms)
{
  const int64_t end = manualNow + ms;
  for (;;)
  {
    // The earliest timer due by the end, in the order they fall due.
    UiNode *node = nullptr;
    Timer *next = nullptr;
    for (UiNode *n : manualTimed)
      for (Timer &t : n->timers)
        if (t.dueMs <= end && (!next || t.dueMs < next->dueMs)) next = &t, node = n;
    if (!next) break;
    manualNow = next->dueMs;
    const uintptr_t id = next->id;
    const uint64_t serial = next->serial;
    const bool keep = deliverTimer(node, id);
    if (Timer *t = find(node, id, serial))
    {
      if (keep)
        t->dueMs += t->period;
      else
        removeTimer(node, id);
    }
  }
  manualNow = end;
}
} // namespace ui
