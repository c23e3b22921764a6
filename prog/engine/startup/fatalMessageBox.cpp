// The fatal-error reporter that shows the message and the start of the call stack in a modal message box.
#include <startup/kor_initHooks.h>

#include <debug/kor_kernelHooks.h>
#include <osApiWrappers/kor_messageBox.h>
#include <util/kor_safeArg.h>

#include <string.h>

// The call stack shown: up to its 21st line feed, or its first line feed from 4096 bytes on.
static int kept_stack_length(const char *call_stack)
{
  if (!call_stack[0]) return 0;
  int lineFeeds = 0, i = 1;
  for (; call_stack[i]; i++)
    if (call_stack[i] == '\n' && (++lineFeeds == 21 || i >= 4096)) break;
  return i;
}

void messagebox_report_fatal_error(const char *caption, const char *message, const char *call_stack)
{
  if (kgs_execute_quiet) return;

  static char text[8192];
  if (!call_stack)
  {
    KorvoSafeArg args[] = {message};
    KorvoSafeArg::print_fmt(text, sizeof text, "%s", args, 1);
  }
  else
  {
    int kept = kept_stack_length(call_stack);
    // Only a line feed with nothing after it is no cut.
    bool cut = call_stack[kept] && call_stack[kept + 1];
    KorvoSafeArg args[] = {message, kept, call_stack, cut ? "\n..." : ""};
    KorvoSafeArg::print_fmt(text, sizeof text, "%s\n%.*s%s", args, 4);
  }
  text[sizeof text - 1] = 0;
  os_message_box(text, caption, 0);
}
