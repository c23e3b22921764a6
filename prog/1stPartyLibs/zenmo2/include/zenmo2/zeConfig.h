// ZeConfig: keys with sets of text values in a root section and named sections, read from INI-like text
// (with #include and #ifdef directives in comments) or from a program's arguments.
#pragma once

#include <zenmo2/zePath.h>

#include <map>
#include <set>
#include <string>
#include <vector>

class ZeConfigSection
{
public:
  typedef std::set<std::string> Values;
  typedef std::map<std::string, Values> Keys;
  typedef std::map<std::string, ZeConfigSection> Sections;

  class ZeConfigParser;

  // The key's first (smallest) value, or nilString / `def` when the key is missing.
  const std::string &getStr(const std::string &key) const;
  const std::string &getStr(const std::string &key, const std::string &def) const;
  // "1", "true", "yes" and "on" (any letter case) are true, any other value false; no value gives `def`.
  bool getBool(const std::string &key, bool def) const;
  bool getBool(const std::string &key) const { return getBool(key, false); }
  // The leading decimal number of the first value (strtol, cut to int); no value gives `def`.
  int getInt(const std::string &key, int def) const;
  int getInt(const std::string &key) const { return getInt(key, 0); }
  const Values &getStrSet(const std::string &key) const;
  std::set<std::string> getKeys() const;
  // "key = value" lines to the SDK debug log; values of the members the log hides are masked.
  void dumpDebug() const;

  static const std::string nilString;
  static const Values nilStringSet;

protected:
  friend class ZeConfig;
  Keys keys;
};

class ZeConfig : public ZeConfigSection
{
public:
  // Replaces the root keys (sections stay) by those of the file; includes are found beside it.
  bool load(const ZePath &path);
  // The same, with each name of `defines` first set to "1" so that #ifdef sees it.
  bool load(const ZePath &path, const std::set<std::string> &defines);
  bool parse(const std::vector<char> &text, bool clearRoot);
  bool parse(const std::vector<char> &text, const ZePath &folder, bool clearRoot);
  void clear();

  const ZeConfigSection &getSection(const std::string &name) const;
  std::set<std::string> getSectionNames() const;
  void dumpDebug() const;

  // "-name value" and "--name value" pairs into the root; a name without a value gets "1". False at the first
  // value that follows no name.
  bool parseCommandLine(const char *const *argv, int argc, int first);
  // The same, plus "key:value" arguments; a stray value is logged and skipped.
  bool parseCommandLineWithColon(const char *const *argv, int argc, int first);
  // Each "-key<delim>value" stands alone; "-key" gets "1"; anything else is logged and skipped.
  void parseCommandLineDelim(const char *const *argv, int argc, char delim, int first);

  // The message of the last failed load or parse.
  std::string errorText;

  static const ZeConfigSection nilSection;

private:
  bool readFile(const ZePath &path, std::vector<char> &data);
  bool parseText(const std::vector<char> &text, const ZePath &folder, const std::string &file);

  Sections sections;
};
