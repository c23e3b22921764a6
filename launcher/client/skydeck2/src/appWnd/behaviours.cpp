// The page behaviours "ext_href" and "carousel", and the behaviours' clock.
#include "behaviours.h"

#include "appWindow.h"
#include "linuxDesktop.h"

#include <zenmo2/zeStr.h>

#include <time.h>

namespace
{
// Opens links and rotates frames on the page, with small element helpers and a millisecond clock
// beside them. A link is marked with the current state on press and opened on release only if the
// mark is still there. The carousel moves the same state from child to child on a Sciter timer.
// New frames wait in pendingHtml until a tick, which fades from the old frame to the first new one
// by keeping the old one for one more period.
uint32_t monotonicMs()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

} // namespace

uint32_t (*behaviour_clock_ms)() = monotonicMs;
ExtHref hrefBehavior;
Carousel carousel;

HELEMENT nth_child(HELEMENT he, uint32_t i)
{
  HELEMENT c = nullptr;
  return SAPI()->SciterGetNthChild(he, i, &c) == SCDOM_OK ? c : nullptr;
}

uint32_t child_count(HELEMENT he)
{
  uint32_t n = 0;
  SAPI()->SciterGetChildrenCount(he, &n);
  return n;
}

void set_current(HELEMENT he, bool on)
{
  if (he) SAPI()->SciterSetElementState(he, on ? STATE_CURRENT : 0, on ? 0 : STATE_CURRENT, true);
}

bool in_current_document(HELEMENT he)
{
  HELEMENT root = nullptr;
  if (!he || !AppWindow::appWnd || SAPI()->SciterGetRootElement(AppWindow::appWnd, &root) != SCDOM_OK) return false;
  // Climbs to the top: a detached element ends at a null parent and never meets the root.
  for (HELEMENT e = he; e;)
  {
    if (e == root) return true;
    HELEMENT parent = nullptr;
    if (SAPI()->SciterGetParentElement(e, &parent) != SCDOM_OK) return false;
    e = parent;
  }
  return false;
}

bool ExtHref::handle_mouse(HELEMENT he, MOUSE_PARAMS &params)
{
  if (params.cmd == MOUSE_DOWN && params.button_state == MAIN_MOUSE_BUTTON)
  {
    set_current(he, true);
    return true;
  }
  if (params.cmd != MOUSE_UP) return false;
  uint32_t state = 0;
  SAPI()->SciterGetElementState(he, &state);
  // A release without a press on this element first opens nothing.
  if (!(state & STATE_CURRENT)) return false;
  set_current(he, false);
  std::u16string href;
  SAPI()->SciterGetAttributeByNameCB(he, "href", sciter_zestringw_getter, &href);
  if (!href.empty()) linux_open_url(ZeStr::unicodeToUtf(href).c_str());
  return false;
}

void Carousel::attached(HELEMENT he)
{
  element = he;
  // Restarts at the first child; frames already waiting in pendingHtml are kept for the first
  // tick.
  current = 0;
  SAPI()->SciterSetTimer(he, PERIOD_MS, TIMER_ID);
  if (child_count(he) > 0) set_current(nth_child(he, 0), true);
}

bool Carousel::handle_timer(HELEMENT he, TIMER_PARAMS &params)
{
  // The element kept from an earlier page is left alone: its document is gone.
  if (he != element || params.timerId != TIMER_ID || !in_current_document(he)) return true;
  if (oldFrame || !pendingHtml.empty()) AppWindow::domChanged(); // frames come and go below
  if (oldFrame)
  {
    if (HELEMENT first = nth_child(he, 0))
    {
      SAPI()->SciterDetachElement(first);
      // Removing child 0 shifts the others down, so the current frame moves from index 1 to 0.
      current--;
    }
  }
  oldFrame = false;
  const uint32_t n = child_count(he);
  HELEMENT prev = nullptr, next = nullptr;
  if (!pendingHtml.empty() && n > 0)
  {
    // Only the visible frame is kept, and the new ones go after it. With three old frames, the
    // third visible, and two new ones A and B, the children become old, A, B with A current. The
    // next tick removes old and moves on to B.
    prev = nth_child(he, current);
    // Going backwards keeps the indexes still to be visited valid while children are detached.
    for (uint32_t i = n; i-- > 0;)
      if (HELEMENT c = nth_child(he, i); c && c != prev) SAPI()->SciterDetachElement(c);
    SAPI()->SciterSetElementHtml(he, reinterpret_cast<const uint8_t *>(pendingHtml.data()),
                                 uint32_t(pendingHtml.size()), SIH_APPEND_AFTER_LAST);
    next = nth_child(he, 1);
    current = 1;
    oldFrame = true;
    pendingHtml.clear();
  }
  else if (!pendingHtml.empty())
  {
    SAPI()->SciterSetElementHtml(he, reinterpret_cast<const uint8_t *>(pendingHtml.data()),
                                 uint32_t(pendingHtml.size()), SIH_REPLACE_CONTENT);
    current = 0;
    next = nth_child(he, 0);
    pendingHtml.clear();
  }
  else
  {
    if (n == 0) return true;
    prev = nth_child(he, current);
    const uint32_t nextIndex = current + 1 < n ? current + 1 : 0;
    next = nth_child(he, nextIndex);
    // A single frame simply stays current.
    if (prev == next) return true;
    current = nextIndex;
  }
  set_current(prev, false);
  set_current(next, true);
  // True keeps the timer running, which is why the early exits return it too.
  return true;
}

void Carousel::updateHtml(const char *html)
{
  // A later text replaces one that no tick has taken yet.
  if (html) carousel.pendingHtml = html;
}

uint32_t Carousel::frameCnt() const
{
  return element ? child_count(element) : 0;
}
