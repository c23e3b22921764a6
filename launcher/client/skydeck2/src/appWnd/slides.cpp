// The "slides" behaviour's per-pass work.
#include "slides.h"

Slides slides;

void Slides::act()
{
  // No slide show is ever attached in this form, so nothing is due.
}
