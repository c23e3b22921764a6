// A process whose watchdog is never pinged: "terminate" installs a terminate hook, "trap" only a fallback hook.
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeWatchdog.h>

#include <cstring>
#include <unistd.h>

namespace
{
void say(const char *text)
{
  ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}
} // namespace

int main(int argc, char **argv)
{
  if (argc != 2) return 2;
  ZeDebug::redirectDebug(&say);
  ZeWatchdog watchdog(1);
  if (strcmp(argv[1], "terminate") == 0) watchdog.terminateHook = [] { say("terminate hook\n"); };
  watchdog.fallbackHook = [] { say("fallback hook\n"); };
  say("started\n");
  if (!watchdog.start()) return 3;
  for (;;) pause();
}
