// The window-level event handler and the page behaviours the window attaches. The carousel only keeps the text it
// is given, and no behaviour factory is registered yet.
#pragma once

#include <api.h>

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

// The "carousel" behaviour.
class Carousel
{
public:
  // Keeps the frames' HTML for the carousel's next tick.
  static void updateHtml(const char *html);
  static std::string pendingHtml;
};
