// ZeDebug: every piece of SDK output goes to the sinks under one process-wide recursive lock.
#include <zenmo2/zeDebug.h>

#include <util/kor_gccBogusRestrict.h>

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <pthread.h>
#include <string>

std::atomic<bool> ZeDebug::appendNewLine{true};
std::atomic<bool> ZeDebug::appendNewLineExternal{true};
std::atomic<bool> ZeDebug::debugThreads{false};

namespace
{
// Constant-initialised, so the log works during static initialisation; never destroyed.
pthread_mutex_t debugLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
ZeDebug::DebugFn redirectDbg = nullptr;
ZeDebug::DebugFn extDbg = nullptr;

struct DebugLockGuard
{
  DebugLockGuard() { pthread_mutex_lock(&debugLock); }
  ~DebugLockGuard() { pthread_mutex_unlock(&debugLock); }
  DebugLockGuard(const DebugLockGuard &) = delete;
  DebugLockGuard &operator=(const DebugLockGuard &) = delete;
};

const unsigned LINE_SIZE = 1024;

// One line of raw output in a fixed buffer; called with the lock held.
struct LineBuffer
{
  char text[LINE_SIZE + 2]; // room for the line end and the terminator
  unsigned used = 0;

  unsigned room() const { return LINE_SIZE - used; }

  void put(char c)
  {
    text[used++] = c;
    if (used == LINE_SIZE) handOff();
  }

  // Passes the buffer to both sinks without a line end and starts a new line.
  void handOff()
  {
    text[used] = 0;
    if (redirectDbg) redirectDbg(text);
    if (extDbg) extDbg(text);
    used = 0;
  }

  // Passes the rest to each sink, with a line end where that sink wants one.
  void finish()
  {
    finishTo(redirectDbg, ZeDebug::appendNewLine);
    finishTo(extDbg, ZeDebug::appendNewLineExternal);
  }

  void finishTo(ZeDebug::DebugFn fn, bool newLine)
  {
    if (!fn) return;
    unsigned end = used;
    if (newLine) text[end++] = '\n';
    text[end] = 0;
    fn(text);
  }
};

// Raw text keeps its line ends; other control bytes, and bytes of 0x80 and above (negative as char), become
// spaces. JSON output turns its line ends into spaces too.
char harmless(char c)
{
  return (c < 0x20 && c != '\n') ? ' ' : c;
}
char harmlessJson(char c)
{
  return c < 0x20 ? ' ' : c;
}

void sendLine(const char *line)
{
  if (redirectDbg)
  {
    redirectDbg(line);
    if (ZeDebug::appendNewLine) redirectDbg("\n");
  }
  if (extDbg)
  {
    extDbg(line);
    if (ZeDebug::appendNewLineExternal) extDbg("\n");
  }
}

bool isJsonSpace(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A filtered member's value lies in [valueBegin, valueEnd); `end` is just past the member (past the closing
// quote of a string value).
struct MaskedMember
{
  unsigned valueBegin, valueEnd, end;
};

// Matches `"name"`, white space, ':', white space and a string or bare value at position `at` (a quote).
bool matchMember(const char *text, unsigned length, unsigned at, const ZeDebug::JsonFilter &filter, MaskedMember &m)
{
  const char *name = filter.name;
  size_t nameLen = strlen(name);
  unsigned p = at + 1;
  if (length - p < nameLen + 1 || text[p + nameLen] != '"') return false;
  if ((filter.anyCase ? strncasecmp(text + p, name, nameLen) : memcmp(text + p, name, nameLen)) != 0) return false;
  p += unsigned(nameLen) + 1;
  while (p < length && isJsonSpace(text[p])) p++;
  if (p >= length || text[p] != ':') return false;
  p++;
  while (p < length && isJsonSpace(text[p])) p++;
  if (p >= length || strchr("{[,}]", text[p])) return false;
  if (text[p] == '"')
  {
    m.valueBegin = ++p;
    while (p < length && text[p] != '"') p += (text[p] == '\\') ? 2 : 1;
    m.valueEnd = p < length ? p : length;
    m.end = p < length ? p + 1 : length;
    return true;
  }
  m.valueBegin = p;
  while (p < length && !isJsonSpace(text[p]) && !strchr(",}]", text[p])) p++;
  m.valueEnd = m.end = p;
  return true;
}
} // namespace

void ZeDebug::out(const char *fmt, ...)
{
  va_list list;
  va_start(list, fmt);
  outVaList(fmt, list);
  va_end(list);
}

void ZeDebug::outVaList(const char *fmt, va_list list)
{
  std::string line;
  if (debugThreads)
  {
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "[Thread %x] ", unsigned(uint64_t(pthread_self())));
    line = prefix;
  }
  size_t prefixLen = line.size();

  va_list copy;
  va_copy(copy, list);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return;
  line.resize(prefixLen + size_t(n));
  vsnprintf(line.data() + prefixLen, size_t(n) + 1, fmt, list);

  DebugLockGuard guard;
  sendLine(line.c_str());
}

void ZeDebug::outTab(const char *text, unsigned length)
{
  if (!text || !length) return;
  DebugLockGuard guard;
  LineBuffer line;
  unsigned n = length < LINE_SIZE ? length : LINE_SIZE;
  for (unsigned i = 0; i < n; i++) line.put(harmless(text[i]));
  line.finish();
}

void ZeDebug::outFilteredJson(const char *text, unsigned length, const JsonFilter *filters, unsigned count)
{
  if (!text || !length) return;
  if (!filters || !count) return outTab(text, length);

  DebugLockGuard guard;
  LineBuffer line;
  unsigned produced = 0;
  unsigned maskBegin = 0, maskEnd = 0;
  for (unsigned i = 0; i < length && produced < LINE_SIZE;)
  {
    if (text[i] == '"' && i >= maskEnd)
    {
      const JsonFilter *hit = nullptr;
      MaskedMember m = {};
      for (unsigned f = 0; f < count && !hit; f++)
        if (filters[f].name && filters[f].name[0] && matchMember(text, length, i, filters[f], m)) hit = &filters[f];
      if (hit && hit->divisor < 2)
      {
        char hidden[LINE_SIZE + 1];
        int len = snprintf(hidden, sizeof(hidden), "\"%s\":[%u bytes]", hit->name, m.valueEnd - m.valueBegin);
        unsigned hiddenLen = len < 0 ? 0 : (unsigned(len) < LINE_SIZE ? unsigned(len) : LINE_SIZE);
        if (hiddenLen > line.room()) line.handOff();
        for (unsigned k = 0; k < hiddenLen; k++) line.put(hidden[k]);
        produced += hiddenLen;
        i = m.end;
        continue;
      }
      if (hit)
      {
        maskBegin = m.valueBegin;
        maskEnd = m.valueEnd;
      }
    }
    line.put(i >= maskBegin && i < maskEnd ? '*' : harmlessJson(text[i]));
    produced++;
    i++;
  }
  line.finish();
}

const ZeDebug::JsonFilter ZeDebug::secretMembers[3] = {{"jwt", 0}, {"login", 0}, {"token", 2}};

const ZeDebug::JsonFilter *ZeDebug::findSecret(const char *name, size_t length)
{
  for (const JsonFilter &f : secretMembers)
    if (strlen(f.name) == length && memcmp(f.name, name, length) == 0) return &f;
  return nullptr;
}

std::string ZeDebug::maskedValue(const JsonFilter &filter, size_t length)
{
  if (filter.divisor >= 2) return std::string(length, '*');
  KOR_GCC12_BOGUS_RESTRICT_BEGIN
  return "[" + std::to_string(length) + " bytes]";
  KOR_GCC12_BOGUS_RESTRICT_END
}

ZeDebug::DebugFn ZeDebug::setExternalDebug(DebugFn fn)
{
  DebugLockGuard guard;
  DebugFn old = extDbg;
  extDbg = fn;
  return old;
}

ZeDebug::DebugFn ZeDebug::redirectDebug(DebugFn fn)
{
  DebugLockGuard guard;
  DebugFn old = redirectDbg;
  redirectDbg = fn;
  return old;
}
