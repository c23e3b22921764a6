// The "slides" page behaviour.
#include "slides.h"

#include "appWindow.h"
#include "behaviours.h"

#include <zenmo2/zeStr.h>

#include <vector>

// Runs timed slide shows: attaching an element records its default time and starts its first
// child, and each act() pass collects the elements whose time has run out and hands them to
// onTimer, which moves the current state on and restarts the clock. Records are keyed by element
// and owned by the map.
Slides slides;

Slides::~Slides()
{
  for (auto &r : recs) delete r.second;
}

uint32_t Slides::getSlideTime(HELEMENT he)
{
  std::u16string text;
  if (!he || SAPI()->SciterGetAttributeByNameCB(he, "slide_time", sciter_zestringw_getter, &text) != SCDOM_OK) return 0;
  return ZeStr::timeStrToMsec(ZeStr::unicodeToUtf(text));
}

uint32_t Slides::getFirstSlideTime(HELEMENT he, uint32_t def)
{
  const uint32_t t = frameCnt(he) > 0 ? getSlideTime(nth_child(he, 0)) : 0;
  return t ? t : def;
}

void Slides::setNextSlideTime(SlideRec *rec, uint32_t ms)
{
  rec->slideTime = ms;
  rec->start = behaviour_clock_ms();
}

uint32_t Slides::frameCnt(HELEMENT he)
{
  return child_count(he);
}

void Slides::attached(HELEMENT he)
{
  uint32_t def = getSlideTime(he);
  if (!def) def = DEFAULT_TIME_MS;
  auto *rec = new SlideRec{def, 0, behaviour_clock_ms()};
  const uint32_t n = frameCnt(he);
  // The first child's own time wins over the default: with 5000 ms on the container and 2000 on
  // the child, slideTime becomes 2000 while defTime stays 5000.
  const uint32_t first = n > 0 && getSlideTime(nth_child(he, 0)) ? getSlideTime(nth_child(he, 0)) : def;
  auto it = recs.find(he);
  if (it != recs.end())
  {
    delete it->second;
    it->second = rec;
  }
  else
    recs[he] = rec;
  rec->slideTime = first;
  rec->start = behaviour_clock_ms();
  if (n > 0) set_current(nth_child(he, 0), true);
}

void Slides::detached(HELEMENT he)
{
  auto it = recs.find(he);
  if (it == recs.end()) return;
  delete it->second;
  recs.erase(it);
}

void Slides::act()
{
  // onTimer may change the map through the page's reaction, so the due elements are taken first.
  std::vector<HELEMENT> due;
  const uint32_t now = behaviour_clock_ms();
  for (const auto &r : recs)
  {
    // Unsigned subtraction keeps the result small after the clock wraps: start 0xFFFFFFF0 and now
    // 0x10 give 31.
    const uint32_t elapsed = now >= r.second->start ? now - r.second->start : now - r.second->start - 1;
    if (elapsed >= r.second->slideTime) due.push_back(r.first);
  }
  // An earlier onTimer may have detached a later element, so each is looked up again.
  for (HELEMENT he : due)
    if (recs.count(he)) onTimer(he);
}

void Slides::onTimer(HELEMENT he)
{
  // A slide show of an earlier page is left alone: its document is gone.
  if (!in_current_document(he)) return;
  const uint32_t n = frameCnt(he);
  if (n == 0) return;
  HELEMENT prev = nth_child(he, current);
  // With three children the index runs 0, 1, 2, 0; an index past the end also returns to 0.
  const uint32_t nextIndex = current + 1 < n ? current + 1 : 0;
  HELEMENT next = nth_child(he, nextIndex);
  if (prev == next) return;
  current = nextIndex;
  set_current(prev, false);
  if (!next) return;
  auto it = recs.find(he);
  if (it != recs.end())
  {
    const uint32_t t = getSlideTime(next);
    setNextSlideTime(it->second, t ? t : it->second->defTime);
  }
  set_current(next, true);
}
