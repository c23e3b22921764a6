// The analyzer's configuration text: "key = value" lines with comments, line continuation and nested includes.
#pragma once

#include <compilationcontext.h>

#include <stdint.h>
#include <string>
#include <vector>

class KeyValueFile
{
public:
  // Receives every message, one zero-terminated text ending in a line feed.
  typedef void (*PrintFn)(const char *text);

  struct StringKeyValue
  {
    SQCompilation::DiagString key;
    SQCompilation::DiagString value;
  };

  explicit KeyValueFile(PrintFn printFn_ = nullptr, int32_t includeDepth_ = 0)
      : printFn(printFn_), includeDepth(includeDepth_)
  {
  }

  // Parses text as coming from fileName (not null; empty refuses includes), appending its entries; false for a
  // null or too large text or when any line failed.
  bool loadFromString(const char *text, const char *fileName);
  // Reads the whole file (up to its first zero byte) and parses it; false when it cannot be read or parsed.
  bool loadFromFile(const char *fileName);
  // Loads an included file, named relative to this text's folder, into this object; depth is this object's depth.
  bool includeFile(const char *name, int depth);
  // Sends "ERROR: message, at file 'F', key 'K'" and a line feed.
  void errorParam(const char *message, const char *key) const;

  // The value of the first entry with exactly this key, or null.
  const char *firstValue(const char *key) const;
  // The first value of key read as yes/true/1 or no/false/0; false when absent or invalid (with a message).
  bool readBool(const char *key) const;
  // Appends the words (runs of visible bytes) of every entry with this key, in entry order.
  void appendWords(const char *key, std::vector<std::string> &list) const;

  // Texts of this many bytes or more are refused; lowered only by tests.
  static size_t maxTextLength;

  PrintFn printFn;
  SQCompilation::DiagString fileName;
  std::vector<StringKeyValue, SQCompilation::KorMemAllocator<StringKeyValue>> entries;
  int32_t includeDepth;

private:
  // Sends the concatenation of the parts when a sink is set.
  void message(std::initializer_list<const char *> parts) const;
  void lineMessage(const char *text, int32_t line) const;
  // Ends the line numbered line, whose key and value are trimmed in place: an include line reads its file, a line
  // with a key must have '=' and a value and becomes an entry; a blank or comment line adds nothing. False after a
  // reported fault.
  bool finishLine(SQCompilation::DiagString &key, SQCompilation::DiagString &value, bool equalsSeen, bool includeLine,
                  int32_t line);
};
