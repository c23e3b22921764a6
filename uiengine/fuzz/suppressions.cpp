// Leak reports are kept except inside the font stack and GLib, which keep caches for the process.
extern "C" const char *__lsan_default_suppressions()
{
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libfontconfig\nleak:libpango\nleak:libpangocairo\n"
         "leak:libpangoft2\nleak:libcairo\nleak:libharfbuzz\nleak:libgdk_pixbuf\n";
}
