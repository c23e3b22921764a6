// The "slides" page behaviour: cycles the current state through an element's children, each shown for its
// "slide_time" (the container's, else 10 s). One slide index is shared by every slide show of the page.
#pragma once

#include <api.h>

#include <cstdint>
#include <map>

class Slides : public sciter::event_handler, public sciter::behavior_factory
{
public:
  struct SlideRec
  {
    uint32_t defTime;   // ms
    uint32_t slideTime; // ms of the current slide
    uint32_t start;     // clock ms when the current slide began
  };
  static constexpr uint32_t DEFAULT_TIME_MS = 10000;

  Slides() : behavior_factory("slides") {}
  ~Slides() override;
  sciter::event_handler *create(HELEMENT) override { return this; }
  bool subscription(HELEMENT, uint32_t &groups) override
  {
    groups = HANDLE_INITIALIZATION;
    return true;
  }
  void attached(HELEMENT he) override;
  void detached(HELEMENT he) override;

  // Advances every slide show whose current slide time has elapsed; the main loop calls it every pass.
  void act();
  // Switches the slide show to its next slide.
  void onTimer(HELEMENT he);
  // The element's "slide_time" in ms, 0 when missing or not in the duration form.
  static uint32_t getSlideTime(HELEMENT he);
  static uint32_t getFirstSlideTime(HELEMENT he, uint32_t def);
  static void setNextSlideTime(SlideRec *rec, uint32_t ms);
  static uint32_t frameCnt(HELEMENT he);

  std::map<HELEMENT, SlideRec *> recs;
  uint32_t current = 0;
};

extern Slides slides;
