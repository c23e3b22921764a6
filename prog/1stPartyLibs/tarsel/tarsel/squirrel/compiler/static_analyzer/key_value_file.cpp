// The analyzer's configuration text: a byte scan of "key = value" lines with comments, continuations and includes.
#include "key_value_file.h"

#include <stdio.h>
#include <string.h>

using SQCompilation::DiagString;

size_t KeyValueFile::maxTextLength = size_t(INT32_MAX) + 1;

namespace
{
// Byte classes compare bytes as signed 8-bit values: bytes 0x80 to 0xFF count as blanks.
bool isBlank(char c)
{
  return (signed char)c <= 0x20;
}
bool isValueByte(char c)
{
  return (signed char)c > 0x1F;
}
// A byte that the byte-wise scan appends to the key it is reading and that starts no comment or continuation.
bool isKeyRunByte(char c)
{
  return !isBlank(c) && c != '=' && c != '\\' && c != ';';
}
// A byte that the byte-wise scan appends to the value after '=' and that starts no comment or continuation.
bool isValueRunByte(char c)
{
  return isValueByte(c) && c != '\\' && c != ';';
}

// Drops leading and trailing spaces and tabs in place, keeping the string's buffer for the next line.
void trim(DiagString &s)
{
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
  s.erase(e);
  s.erase(0, b);
}

// What continuationEnd answers for a backslash that continues no line.
constexpr size_t NO_CONTINUATION = size_t(-1);

// The position after the line end when the backslash at p continues its line, which it does when only blanks (or
// a comment after a blank) follow it up to a line end; NO_CONTINUATION otherwise.
size_t continuationEnd(const char *text, size_t len, size_t p)
{
  bool comment = false;
  for (size_t q = p + 1; q < len; q++)
  {
    char b = text[q];
    if (b == '\n' || (b == '\r' && q + 1 < len && text[q + 1] == '\n')) return q + (b == '\r' ? 2 : 1);
    if (comment) continue;
    if (b == ';' && (text[q - 1] == ' ' || text[q - 1] == '\t'))
      comment = true;
    else if (!isBlank(b))
      return NO_CONTINUATION;
  }
  return NO_CONTINUATION;
}
} // namespace

void KeyValueFile::message(std::initializer_list<const char *> parts) const
{
  if (!printFn) return;
  DiagString text;
  for (const char *p : parts) text += p;
  printFn(text.c_str());
}

void KeyValueFile::lineMessage(const char *text, int32_t line) const
{
  char number[16];
  snprintf(number, sizeof(number), "%d", line);
  message({"ERROR: ", text, fileName.c_str(), "' line ", number, "\n"});
}

void KeyValueFile::errorParam(const char *text, const char *key) const
{
  message({"ERROR: ", text, ", at file '", fileName.c_str(), "', key '", key, "'\n"});
}

bool KeyValueFile::finishLine(DiagString &key, DiagString &value, bool equalsSeen, bool includeLine, int32_t line)
{
  trim(key);
  trim(value);
  if (key.empty()) return true; // a blank or comment line
  if (includeLine)
  {
    if (!fileName.empty()) return includeFile(value.c_str(), includeDepth);
    lineMessage("File name must be passed to loadFromString() when you are using 'include'. At file '", line);
    return false;
  }
  if (!equalsSeen)
  {
    lineMessage("Expected '=' at file '", line);
    return false;
  }
  if (value.empty())
  {
    lineMessage("Expected value after '=' at file '", line);
    return false;
  }
  entries.push_back({key, value});
  return true;
}

bool KeyValueFile::loadFromString(const char *text, const char *name)
{
  fileName = name ? name : "";
  if (!text) return false;
  size_t len = strlen(text);
  if (len >= maxTextLength)
  {
    message({"ERROR: File '", fileName.c_str(), "' is too large\n"});
    return false;
  }
  if (len >= 3 && (unsigned char)text[0] == 0xEF && (unsigned char)text[1] == 0xBB && (unsigned char)text[2] == 0xBF)
    text += 3, len -= 3;

  DiagString key, value;
  bool keyMode = true, inComment = false, equalsSeen = false, includeLine = false, failed = false;
  int32_t line = 1;
  bool skipContinuationCheck = false; // the first byte after a continuation is never a continuation itself

  for (size_t p = 0; p <= len; p++)
  {
    char c = p < len ? text[p] : 0;
    if (c == '\\' && !skipContinuationCheck)
    {
      size_t q = continuationEnd(text, len, p);
      if (q != NO_CONTINUATION)
      {
        line++;
        if (inComment) lineMessage("Line concatenation inside comment. At file '", line - 1);
        p = q - 1; // the loop moves on to the first byte of the next line
        char first = q < len ? text[q] : 0;
        if (!isBlank(first) && first != ';')
          lineMessage("The next line after the line concatenation symbol '\\' must be started with space. At file '",
                      line);
        skipContinuationCheck = true;
        continue;
      }
    }
    skipContinuationCheck = false;

    if (c == '\r' || c == '\n' || c == 0)
    {
      if (!finishLine(key, value, equalsSeen, includeLine, line)) failed = true;
      key.clear();
      value.clear();
      keyMode = true;
      inComment = equalsSeen = includeLine = false;
      if (c == '\n') line++;
      continue;
    }
    if (c == ';' && (p == 0 || text[p - 1] == ' ' || text[p - 1] == '\t' || text[p - 1] == '\n'))
    {
      inComment = true;
      continue;
    }
    if (inComment)
    {
      // The bytes up to the next backslash or line end change nothing.
      while (p + 1 < len && text[p + 1] != '\\' && text[p + 1] != '\r' && text[p + 1] != '\n') p++;
      continue;
    }
    if (keyMode)
    {
      if (!isBlank(c) && c != '=')
      {
        // The run of key bytes up to a backslash or semicolon, which take the byte-wise path.
        size_t q = p + 1;
        while (q < len && isKeyRunByte(text[q])) q++;
        key.append(text + p, q - p);
        p = q - 1;
        continue;
      }
      if (key.empty()) continue;
      keyMode = false;
      if (c == '=') equalsSeen = true;
      includeLine = key == "include";
      continue;
    }
    if (c == '=' && !equalsSeen)
    {
      equalsSeen = true;
      continue;
    }
    if (equalsSeen && !includeLine && isValueByte(c))
    {
      // The run of value bytes up to a backslash or semicolon, which take the byte-wise path.
      size_t q = p + 1;
      while (q < len && isValueRunByte(text[q])) q++;
      value.append(text + p, q - p);
      p = q - 1;
      continue;
    }
    if ((isValueByte(c) && equalsSeen) || includeLine) value += c;
  }
  return !failed;
}

bool KeyValueFile::loadFromFile(const char *name)
{
  if (!name) return false;
  FILE *f = fopen(name, "rb");
  DiagString content;
  bool ok = f != nullptr;
  if (ok)
  {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    {
      content.append(buf, n);
      if (content.size() >= maxTextLength) break;
    }
    ok = !ferror(f);
    fclose(f);
  }
  if (!ok)
  {
    fileName = name;
    message({"ERROR: Cannot open file '", name, "'\n"});
    return false;
  }
  if (content.size() >= maxTextLength)
  {
    fileName = name;
    message({"ERROR: File '", name, "' is too large\n"});
    return false;
  }
  return loadFromString(content.c_str(), name);
}

bool KeyValueFile::includeFile(const char *name, int depth)
{
  if (depth >= 16)
  {
    message({"ERROR: Maximum include depth exceeded on file '", name, "'\n"});
    return false;
  }
  size_t slash = fileName.find_last_of("/\\");
  DiagString path = slash == DiagString::npos ? DiagString() : fileName.substr(0, slash + 1);
  path += name;
  // An empty name would open the including folder itself: it fails as a file that cannot be opened.
  if (!*name)
  {
    message({"ERROR: Cannot open file '", path.c_str(), "'\n"});
    return false;
  }
  KeyValueFile included(printFn, depth + 1);
  if (!included.loadFromFile(path.c_str())) return false;
  for (const StringKeyValue &e : included.entries) entries.push_back(e);
  return true;
}

const char *KeyValueFile::firstValue(const char *key) const
{
  for (const StringKeyValue &e : entries)
    if (e.key == key) return e.value.c_str();
  return nullptr;
}

bool KeyValueFile::readBool(const char *key) const
{
  const char *v = firstValue(key);
  if (!v) return false;
  if (!*v) errorParam("Value is empty", key);
  if (strcmp(v, "1") == 0 || strncmp(v, "yes", 3) == 0 || strncmp(v, "true", 4) == 0) return true;
  if (strcmp(v, "0") == 0 || strncmp(v, "no", 2) == 0 || strncmp(v, "false", 5) == 0) return false;
  errorParam("Invalid boolean value, expected yes,true,1 or no,false,0", key);
  return false;
}

void KeyValueFile::appendWords(const char *key, std::vector<std::string> &list) const
{
  std::vector<std::string> words;
  for (const StringKeyValue &e : entries)
  {
    if (e.key != key) continue;
    const char *s = e.value.c_str();
    while (*s)
    {
      while (*s && isBlank(*s)) s++;
      const char *start = s;
      while (*s && !isBlank(*s)) s++;
      if (s > start) words.emplace_back(start, size_t(s - start));
    }
  }
  list.insert(list.end(), words.begin(), words.end());
}
