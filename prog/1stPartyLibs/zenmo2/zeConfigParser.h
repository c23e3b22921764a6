// The character state machine that reads ZeConfig text into the keys of a section and the config's sections.
#pragma once

#include <zenmo2/zeConfig.h>
#include <zenmo2/zePath.h>

#include <string>
#include <vector>

class ZeConfigSection::ZeConfigParser
{
public:
  // Reads from `start`. `file` names the text's own file (empty for text from memory) and `includer` the
  // parser whose text includes it: together they refuse include cycles and too deep includes.
  ZeConfigParser(std::string &errorText, size_t start = 0, const ZeConfigParser *includer = nullptr,
                 std::string file = std::string());

  bool parse(const std::vector<char> &text, Keys &keys, Sections &sections, const ZePath &folder)
  {
    return doParse(text, keys, sections, folder, false);
  }
  // With `stopAtBracket` the text is a section body, which ends at a '[' opening a line.
  bool doParse(const std::vector<char> &text, Keys &keys, Sections &sections, const ZePath &folder, bool stopAtBracket);
  // Where the parse stopped.
  size_t position() const { return pos; }

  // The file's real path, so that one file reached by two names is known as one.
  static std::string fileId(const ZePath &path);

  static const unsigned MAX_INCLUDE_DEPTH = 16;

private:
  bool parseComment(const std::string &comment, Keys &keys, Sections &sections, const ZePath &folder);
  static std::vector<std::string> tokenizeComent(const std::string &comment);
  bool cmdInclude(const std::vector<std::string> &tokens, Keys &keys, Sections &sections, const ZePath &folder);
  // The value from `valueStart` to the current position, without trailing blanks and line ends.
  void addValue(Keys &keys, const std::vector<char> &text, size_t valueStart, const std::string &key);
  bool cmdIfdef(const Keys &keys, const std::string &name, bool wanted, const char *directive);
  bool cmdElif(const Keys &keys, const std::string &name);
  bool cmdElse();
  bool cmdEndif();
  void cmdUndef(Keys &keys, const std::string &name);
  bool fail(const char *format, ...) __attribute__((format(printf, 2, 3)));

  // Whether key lines are stored: outside a conditional or in its taken branch.
  bool storing() const { return condition < 2; }

  int state = 1;     // scanner: 0 comment, 1 line start, 2 key, 3 after key, 4 after '=', 5 value, 6 '[', 7 name
  int condition = 0; // 0 none, 1 in the taken branch, 2 skipping before it, 3 skipping after it
  std::string &errorText;
  size_t pos;
  const ZeConfigParser *includer;
  std::string file;
  unsigned includeDepth;
};
