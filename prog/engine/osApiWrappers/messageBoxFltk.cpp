// The FLTK dialog of the message box, built as a module that messageBox.cpp loads on the first box shown.
#include "messageBoxFltk.h"

#include <FL/Fl.H>
#include <FL/fl_ask.H>
#include <FL/x.H>

// FLTK ends the process when it can't open the display, so the display is opened here and handed over.
static bool have_display()
{
  if (fl_display) return true;
  Display *d = XOpenDisplay(nullptr);
  if (!d) return false;
  fl_open_display(d);
  return true;
}

extern "C" int kor_fltk_message_box(const char *text, const char *caption, const char *const label[3])
{
  if (!have_display()) return -1;
  fl_message_title(caption);
  int pressed = fl_choice("%s", label[0], label[1], label[2], text);
  Fl::flush();
  return pressed >= 0 && pressed <= 2 ? pressed : 0;
}
