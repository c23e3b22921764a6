// The modal message box through FLTK, or standard error when there is no display to show it on.
#include <osApiWrappers/kor_messageBox.h>

#include <debug/kor_log.h>

#include <FL/Fl.H>
#include <FL/fl_ask.H>
#include <FL/x.H>

#include <cstdio>
#include <mutex>

// Buttons in fl_choice argument order and the result of each. Closing the dialog counts as the first.
struct MessageBoxButtons
{
  const char *label[3];
  int result[3];
};

static const MessageBoxButtons *buttons_for(int type)
{
  static const MessageBoxButtons ok = {{"OK", nullptr, nullptr}, {1, 1, 1}};
  static const MessageBoxButtons sets[] = {
      {{"Cancel", "OK", nullptr}, {2, 1, 2}},     // 1
      {{"No", "Yes", nullptr}, {2, 1, 2}},        // 2
      {{"Cancel", "Retry", nullptr}, {2, 1, 2}},  // 3
      {{"Retry", "Abort", "Ignore"}, {2, 1, 3}},  // 4
      {{"No", "Yes", "Cancel"}, {2, 1, 3}},       // 5
      {{"Try", "Cancel", "Continue"}, {2, 1, 3}}, // 6
  };
  type &= 0xF;
  if (type >= 1 && type <= 6) return &sets[type - 1];
  return &ok;
}

// FLTK ends the process when it can't open the display, so the display is opened here and handed over.
static bool have_display()
{
  if (fl_display) return true;
  Display *d = XOpenDisplay(nullptr);
  if (!d) return false;
  fl_open_display(d);
  return true;
}

int os_message_box(const char *text, const char *caption, int type)
{
  logdbg("%s(%s, %s, %d)", "os_message_box", text, caption, type);
  if (!text || !caption)
  {
    logdbg("%s no text or caption", "os_message_box");
    return -1;
  }

  const MessageBoxButtons *b = buttons_for(type);
  // FLTK keeps global state: one dialog at a time.
  static std::mutex fltk_lock;
  std::lock_guard<std::mutex> guard(fltk_lock);
  if (!have_display())
  {
    fprintf(stderr, "%s: %s\n", caption, text);
    return b->result[0];
  }
  fl_message_title(caption);
  int pressed = fl_choice("%s", b->label[0], b->label[1], b->label[2], text);
  Fl::flush();
  if (pressed < 0 || pressed > 2) pressed = 0;
  return b->result[pressed];
}
