// Helpers of the localization tests.
#include "locTestUtil.h"

#include <debug/kor_logSys.h>
#include <util/kor_safeArg.h>

#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Routes the engine's log lines into the living LogCapture and implements the Recorder that stands
// in for a real table. The log callback has no argument for an object, so this pointer tells it
// where to add a line. The Recorder hands out buffers for keys and values, then copies the
// finished text into its own containers when the parser reports it.
static LogCapture *active_capture = nullptr;

static int capture_line(int level, const char *fmt, const void *args, int count, const char *, int)
{
  char text[8192];
  // A negative count means that there are no arguments to format; printing through "%s" keeps
  // percent signs in the text literal.
  if (count >= 0)
    KorvoSafeArg::print_fmt(text, sizeof text, fmt, (const KorvoSafeArg *)args, count);
  else
    snprintf(text, sizeof text, "%s", fmt);
  static const char *names[] = {"F", "E", "W", "D", "R"};
  const char *name = level >= 0 && level <= 4 ? names[level] : "T";
  if (active_capture) active_capture->add(name + std::string(": ") + text);
  return 0;
}

LogCapture::LogCapture()
{
  active_capture = this;
  debug_set_log_callback(&capture_line);
}

LogCapture::~LogCapture()
{
  // The callback goes first, so no line arrives through it after the pointer is cleared.
  debug_set_log_callback(nullptr);
  active_capture = nullptr;
}

int LogCapture::count(const std::string &text) const
{
  int n = 0;
  // Adds a bool, so a line that holds the text twice still counts once.
  for (const std::string &l : captured) n += l.find(text) != std::string::npos;
  return n;
}

std::string LogCapture::all() const
{
  std::string s;
  for (const std::string &l : captured) s += l + "\n";
  return s;
}

char *Recorder::block(int len)
{
  // The recorder owns every block until it is destroyed, so the parser's pointers stay valid
  // throughout the parse.
  blocks.emplace_back(new char[size_t(len)]);
  return blocks.back().get();
}

int Recorder::getKey(const char *key, bool)
{
  for (size_t i = 0; i < keys.size(); i++)
    if (keys[i] == key) return int(i);
  // -1 reports a key that has not been recorded; otherwise the id is its position in keys.
  return -1;
}

char *Recorder::addValue(int, int size, int lang_idx)
{
  // onValueProcessed() is not told the language, so it is remembered here; each addValue() must be
  // followed by its own onValueProcessed() before the next one.
  pendingLang = lang_idx;
  return block(size);
}

void Recorder::onValueProcessed(int id, char *data)
{
  // at() throws on an id that no key has, instead of recording the value under a wrong key.
  values[{keys.at(size_t(id)), pendingLang}] = data;
  deliveries++;
}

std::string Recorder::dump(int lang_idx) const
{
  std::string s;
  for (const std::string &k : keys)
  {
    if (!s.empty()) s += "|";
    auto it = values.find({k, lang_idx});
    s += it == values.end() ? k : k + "=" + it->second;
  }
  return s;
}
