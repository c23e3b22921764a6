// The window-level event handler and the page behaviours the window attaches. In this form the handler takes no
// event, the carousel only keeps the text it is given, and no behaviour factory is registered.
#pragma once

#include <api.h>

#include <string>

// Window events to script functions and event-bus events.
class AppEH : public sciter::event_handler
{
};

// The "carousel" behaviour.
class Carousel
{
public:
  // Keeps the frames' HTML for the carousel's next tick.
  static void updateHtml(const char *html);
  static std::string pendingHtml;
};
