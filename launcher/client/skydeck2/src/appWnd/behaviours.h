// The window-level event handler and the page behaviours "ext_href" and "carousel" ("slides" is in slides.h). Each
// behaviour is one static object, handler and factory at once, registered at static initialisation.
#pragma once

#include <api.h>

#include <cstdint>
#include <string>

// Window events to script functions (a function attribute such as onClick) and event-bus events from "native"
// (an event attribute such as onClickEvent). Nothing is read from an element after a script call returns: the
// script may have reloaded the page or closed the window.
class AppEH : public sciter::event_handler
{
public:
  // Mouse, focus and behaviour events.
  bool subscription(HELEMENT he, uint32_t &groups) override;
  bool handle_mouse(HELEMENT he, MOUSE_PARAMS &params) override;
  // Focus lost, focus request and focus advance request, in every phase: cancelled.
  bool handle_focus(HELEMENT he, FOCUS_PARAMS &params) override;
  bool handle_event(HELEMENT he, BEHAVIOR_EVENT_PARAMS &params) override;
};

// Milliseconds of the monotonic clock in 32 bits (they wrap); the behaviours' one clock, which tests may replace.
extern uint32_t (*behaviour_clock_ms)();
// Whether the element belongs to the window's current document.
bool in_current_document(HELEMENT he);
// The element's child at `i` (null past the end), its count of children, and its state current set or cleared
// with a view update (nothing for null).
HELEMENT nth_child(HELEMENT he, uint32_t i);
uint32_t child_count(HELEMENT he);
void set_current(HELEMENT he, bool on);

// "ext_href": a main-button press and a release open the element's href in the default application.
class ExtHref : public sciter::event_handler, public sciter::behavior_factory
{
public:
  ExtHref() : behavior_factory("ext_href") {}
  sciter::event_handler *create(HELEMENT) override { return this; }
  bool subscription(HELEMENT, uint32_t &groups) override
  {
    groups = HANDLE_MOUSE;
    return true;
  }
  bool handle_mouse(HELEMENT he, MOUSE_PARAMS &params) override;
};

// "carousel": cycles the current state through the element's children every 15 s, and swaps in new frames
// given by the scripts at its next tick. One carousel element per page: the last one attached.
class Carousel : public sciter::event_handler, public sciter::behavior_factory
{
public:
  static constexpr uintptr_t TIMER_ID = 102;
  static constexpr uint32_t PERIOD_MS = 15000;

  Carousel() : behavior_factory("carousel") {}
  sciter::event_handler *create(HELEMENT) override { return this; }
  bool subscription(HELEMENT, uint32_t &groups) override
  {
    groups = HANDLE_TIMER;
    return true;
  }
  void attached(HELEMENT he) override;
  bool handle_timer(HELEMENT he, TIMER_PARAMS &params) override;
  // The frames' HTML for the next tick; a null text does nothing, an empty one clears it.
  static void updateHtml(const char *html);
  uint32_t frameCnt() const;

  HELEMENT element = nullptr;
  uint32_t current = 0;
  bool oldFrame = false;
  std::string pendingHtml;
};

extern ExtHref hrefBehavior;
extern Carousel carousel;
