// The "slides" page behaviour; in this form no slide show exists and a pass has nothing to advance.
#pragma once

class Slides
{
public:
  // Advances every slide show whose time is up.
  void act();
};

extern Slides slides;
