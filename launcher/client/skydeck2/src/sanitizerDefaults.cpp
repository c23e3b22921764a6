// Sanitizer defaults of the launcher executable (read only by sanitizer builds): the toolkit, its font stack and the
// accessibility bridge's message bus keep caches for the whole process, which the leak check is not to report.
extern "C" const char *__lsan_default_suppressions()
{
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libfontconfig\nleak:libpango\nleak:libpangocairo\nleak:libpangoft2\nleak:libcairo\n"
         "leak:libharfbuzz\nleak:libgdk_pixbuf\nleak:libatk\nleak:libdbus-1\n";
}

// Pango starts fontconfig on a thread of its own and hands over through GLib's futex locks, which ThreadSanitizer
// cannot see; glibc's time zone set-up (reached by libzip's time conversions on worker threads) runs under a lock
// of the C library's own, which it cannot see either.
extern "C" const char *__tsan_default_suppressions()
{
  return "race:libfontconfig.so\nrace:tzset_internal\n";
}
