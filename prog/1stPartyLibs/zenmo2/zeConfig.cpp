// ZeConfig: typed lookups, loading and parsing texts, the dumps and the three command-line readers.
#include "zeConfigParser.h"

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// The lookups return references, so a missing key or section needs objects that outlive the call.
const std::string ZeConfigSection::nilString;
const ZeConfigSection::Values ZeConfigSection::nilStringSet;
const ZeConfigSection ZeConfig::nilSection;

namespace
{
void dumpKeys(const ZeConfigSection::Keys &keys)
{
  for (const auto &entry : keys)
  {
    // A value under a secret key is printed as a mask built from its length, never as its text.
    const ZeDebug::JsonFilter *secret = ZeDebug::findSecret(entry.first.data(), entry.first.size());
    for (const std::string &value : entry.second)
      ZeDebug::out("%s = %s", entry.first.c_str(),
                   secret ? ZeDebug::maskedValue(*secret, value.size()).c_str() : value.c_str());
  }
}

// The text after one dash, or after two.
const char *optionName(const char *arg)
{
  // Needs arg[0] to be '-'; arg[1] is then at least the terminating zero, and a lone "-" gives an
  // empty name.
  return arg[1] == '-' ? arg + 2 : arg + 1;
}
} // namespace

const std::string &ZeConfigSection::getStr(const std::string &key) const
{
  return getStr(key, nilString);
}

// Returns the first of the key's values. No key may be stored with an empty set, or begin() would
// have nothing to point at. The result may be def itself, so a temporary passed as def must not be
// kept by reference.
const std::string &ZeConfigSection::getStr(const std::string &key, const std::string &def) const
{
  Keys::const_iterator it = keys.find(key);
  return it == keys.end() ? def : *it->second.begin();
}

// The default serves only an absent or empty value: "off" and any unknown word give false even
// when def is true.
bool ZeConfigSection::getBool(const std::string &key, bool def) const
{
  const std::string &value = getStr(key);
  if (value.empty()) return def;
  const char *v = value.c_str();
  return strcmp(v, "1") == 0 || strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0 || strcasecmp(v, "on") == 0;
}

// Reads the leading number and ignores the rest: "12abc" gives 12, and "abc" gives 0, not def.
int ZeConfigSection::getInt(const std::string &key, int def) const
{
  const std::string &value = getStr(key);
  if (value.empty()) return def;
  return int(strtol(value.c_str(), nullptr, 10));
}

const ZeConfigSection::Values &ZeConfigSection::getStrSet(const std::string &key) const
{
  Keys::const_iterator it = keys.find(key);
  return it == keys.end() ? nilStringSet : it->second;
}

std::set<std::string> ZeConfigSection::getKeys() const
{
  std::set<std::string> names;
  for (const auto &entry : keys) names.insert(names.end(), entry.first);
  return names;
}

void ZeConfigSection::dumpDebug() const
{
  dumpKeys(keys);
}

bool ZeConfig::readFile(const ZePath &path, std::vector<char> &data)
{
  if (ZeFs::loadFile(path, data)) return true;
  errorText = "Couldn't read file " + path.str();
  return false;
}

// The file is read before the keys are cleared, so an unreadable one leaves the old configuration
// in place. Sections aren't cleared here; clear() empties both.
bool ZeConfig::load(const ZePath &path)
{
  std::vector<char> data;
  if (!readFile(path, data)) return false;
  keys.clear();
  return parseText(data, path.base(), ZeConfigParser::fileId(path));
}

// The defines go in as root keys with the value "1" before parsing, so that #ifdef finds them, and
// they stay afterwards as ordinary keys. An unreadable file leaves just the defines.
bool ZeConfig::load(const ZePath &path, const std::set<std::string> &defines)
{
  keys.clear();
  for (const std::string &name : defines) keys[name] = Values{"1"};
  std::vector<char> data;
  if (!readFile(path, data)) return false;
  return parseText(data, path.base(), ZeConfigParser::fileId(path));
}

bool ZeConfig::parse(const std::vector<char> &text, bool clearRoot)
{
  return parse(text, ZePath(), clearRoot);
}

// Without clearRoot the text adds to the root keys, and a key already there gains further values.
bool ZeConfig::parse(const std::vector<char> &text, const ZePath &folder, bool clearRoot)
{
  if (clearRoot) keys.clear();
  return parseText(text, folder, std::string());
}

// The parser writes straight into keys and sections, so a failure halfway keeps what was stored
// before it. An empty file id marks text that has no file of its own.
bool ZeConfig::parseText(const std::vector<char> &text, const ZePath &folder, const std::string &file)
{
  ZeConfigParser parser(errorText, 0, nullptr, file);
  return parser.parse(text, keys, sections, folder);
}

void ZeConfig::clear()
{
  keys.clear();
  sections.clear();
}

const ZeConfigSection &ZeConfig::getSection(const std::string &name) const
{
  Sections::const_iterator it = sections.find(name);
  return it == sections.end() ? nilSection : it->second;
}

std::set<std::string> ZeConfig::getSectionNames() const
{
  std::set<std::string> names;
  for (const auto &entry : sections) names.insert(names.end(), entry.first);
  return names;
}

void ZeConfig::dumpDebug() const
{
  dumpKeys(keys);
  for (const auto &entry : sections)
  {
    ZeDebug::out("[%s]", entry.first.c_str());
    dumpKeys(entry.second.keys);
  }
}

// An option waits in pending until the next argument shows whether it has a value: "-a 1 -b -c x"
// gives a=1, b=1 and c=x. A word starting with '-' is taken as a new option, so "-n -5" sets both
// n and 5 to "1". A stray word ends the reading with false, but the options before it stay stored.
bool ZeConfig::parseCommandLine(const char *const *argv, int argc, int first)
{
  std::string pending;
  for (int i = std::max(first, 0); i < argc; i++)
  {
    const char *arg = argv[i];
    if (!arg) continue;
    if (arg[0] == '-')
    {
      if (!pending.empty()) keys[pending].insert("1");
      pending = optionName(arg);
    }
    else if (!pending.empty())
    {
      keys[pending].insert(arg);
      pending.clear();
    }
    else
    {
      ZeDebug::out("Unexpected parameter %s", arg);
      return false;
    }
  }
  if (!pending.empty()) keys[pending].insert("1");
  return true;
}

bool ZeConfig::parseCommandLineWithColon(const char *const *argv, int argc, int first)
{
  std::string pending;
  for (int i = std::max(first, 0); i < argc; i++)
  {
    const char *arg = argv[i];
    if (!arg) continue;
    // The first colon splits name and value, so "a:b:c" gives a the value "b:c". Such an argument
    // is complete by itself and never waits in pending.
    const char *colon = strchr(arg, ':');
    if (colon || arg[0] == '-')
    {
      if (!pending.empty()) keys[pending].insert("1");
      pending.clear();
      if (colon)
        keys[std::string(arg, colon)].insert(colon + 1);
      else
        pending = arg + 1;
    }
    else if (!pending.empty())
    {
      keys[pending].insert(arg);
      pending.clear();
    }
    else
      ZeDebug::out("ZeConfig: Skipping unexpected parameter '%s'", arg);
  }
  if (!pending.empty()) keys[pending].insert("1");
  return true;
}

// Each argument stands alone: with '=' as delim, "--a=5" gives a=5, "-a=" an empty value and "-a"
// the value "1". Repeating an option collects its different values.
void ZeConfig::parseCommandLineDelim(const char *const *argv, int argc, char delim, int first)
{
  for (int i = std::max(first, 0); i < argc; i++)
  {
    const char *arg = argv[i];
    if (!arg) continue;
    if (arg[0] != '-')
    {
      ZeDebug::out("Unexpected parameter %s", arg);
      continue;
    }
    const char *name = optionName(arg);
    const char *at = static_cast<const char *>(memchr(name, delim, strlen(name)));
    if (at)
      keys[std::string(name, at)].insert(at + 1);
    else
      keys[name].insert("1");
  }
}
