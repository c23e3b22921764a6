// ZeConfigParser: keys, values, section headers and comment directives, one byte at a time.
#include "zeConfigParser.h"

#include <zenmo2/zeFs.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

typedef ZeConfigSection::ZeConfigParser Parser;

namespace
{
inline bool isBlank(char c)
{
  return c == ' ' || c == '\t';
}
inline bool isLineEnd(char c)
{
  return c == 0 || c == '\n' || c == '\r';
}
// Unlike isLineEnd, this leaves out the zero byte: a zero doesn't end a comment or value, it is
// only skipped or trimmed around them.
inline bool endsLine(char c)
{
  return c == '\n' || c == '\r';
}
inline bool isLetterOrDigit(char c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
inline bool isKeyChar(char c)
{
  return isLetterOrDigit(c) || c == ',' || c == '-' || c == '_';
}
inline bool isSectionChar(char c)
{
  return isLetterOrDigit(c) || c == '-' || c == '.' || c == '_';
}
} // namespace

// realpath resolves links and relative parts, so one file reached by two paths has one id and
// cmdInclude can spot a loop. If it fails, the path as given serves. The buffer comes from malloc,
// hence the free.
std::string Parser::fileId(const ZePath &path)
{
  char *real = realpath(path.str().c_str(), nullptr);
  if (!real) return path.str();
  std::string text(real);
  free(real);
  return text;
}

// A start other than 0 lets a section's body continue in the same text. Passing an includer makes
// this parser one level deeper than it.
Parser::ZeConfigParser(std::string &errorText, size_t start, const ZeConfigParser *includer, std::string file)
    : errorText(errorText), pos(start), includer(includer), file(std::move(file)),
      includeDepth(includer ? includer->includeDepth + 1 : 0)
{
}

// Formats twice: once to measure, on a copy because a va_list can't be walked again, and once to
// write. errorText is overwritten in between, so no argument may point into it. Always returns
// false, for callers to pass on.
bool Parser::fail(const char *format, ...)
{
  va_list args, copy;
  va_start(args, format);
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  errorText.assign(n > 0 ? size_t(n) : 0, 0);
  if (n > 0) vsnprintf(errorText.data(), size_t(n) + 1, format, args);
  va_end(args);
  return false;
}

bool Parser::doParse(const std::vector<char> &text, Keys &keys, Sections &sections, const ZePath &folder,
                     bool stopAtBracket)
{
  if (text.empty()) return true;
  const size_t size = text.size();
  size_t mark = 0; // where the key, value, comment or section name began
  std::string key, name;
  bool nameEnded = false;

  while (pos < size)
  {
    char c = text[pos];
    // A section body ends where a line opens the next header; a '[' anywhere else is an ordinary byte.
    if (stopAtBracket && state == 1 && c == '[') break;
    // States: 0 comment, 1 between entries, 2 key, 3 after the key, 4 after '=', 5 value, 6 after
    // '[', 7 section name. "a = b c" goes 2 at 'a', 3 at the blank, 4 at '=' and 5 at 'b'; the
    // line end stores "b c" and returns to 1.
    switch (state)
    {
    case 0:
      if (endsLine(c))
      {
        if (!parseComment(std::string(&text[mark], pos - mark), keys, sections, folder)) return false;
        state = 1;
      }
      break;
    case 1:
      if (isBlank(c) || isLineEnd(c)) break;
      if (c == '#' || c == ';')
        mark = pos, state = 0;
      else if (c == '[')
        name.clear(), state = 6;
      else if (isKeyChar(c))
        mark = pos, state = 2;
      else
        return fail("Unexpected character %c in state %d", c, state);
      break;
    case 2:
      if (isKeyChar(c)) break;
      // A line end is accepted here and in state 3, so the '=' may stand on a later line than its
      // key.
      if (c != '=' && !isBlank(c) && !isLineEnd(c)) return fail("Unexpected character %c in state %d", c, state);
      key.assign(&text[mark], pos - mark);
      state = c == '=' ? 4 : 3;
      break;
    case 3:
      if (isBlank(c) || isLineEnd(c)) break;
      if (c != '=') return fail("Unexpected character %c in state %d", c, state);
      state = 4;
      break;
    case 4:
      // "key=" closing its line has the empty value.
      if (endsLine(c))
      {
        if (storing()) keys[key].insert(std::string());
        key.clear();
        state = 1;
      }
      else if (!isBlank(c) && c != 0)
        mark = pos, state = 5;
      break;
    case 5:
      if (endsLine(c))
      {
        if (storing()) addValue(keys, text, mark, key);
        key.clear();
        state = 1;
      }
      break;
    case 6:
      if (isBlank(c) || isLineEnd(c)) break;
      if (!isSectionChar(c)) return fail("Unexpected character %c in state %d", c, state);
      mark = pos, nameEnded = false, state = 7;
      break;
    case 7:
      if (isSectionChar(c))
      {
        // Blanks may surround a name but not split it: "[ a ]" is section a, "[a b]" an error.
        if (nameEnded) return fail("Unexpected character %c in state %d", c, state);
      }
      else if (isBlank(c) || isLineEnd(c))
      {
        if (!nameEnded) name.assign(&text[mark], pos - mark), nameEnded = true;
      }
      else if (c == ']')
      {
        if (!nameEnded) name.assign(&text[mark], pos - mark);
        // The body gets this parser's own includer and file, not this parser as includer, so a
        // section doesn't count as an include level. Its conditions are its own too: an #ifdef
        // block can't run across a section header.
        ZeConfigParser body(errorText, pos + 1, includer, file);
        if (!body.doParse(text, sections[name].keys, sections, folder, true)) return false;
        // The body stopped on the next '[' or at the end of the text. Going on without the pos++
        // below lets state 1 see that '['.
        pos = body.pos;
        state = 1;
        continue;
      }
      else
        return fail("Unexpected character %c in state %d", c, state);
      break;
    }
    pos++;
  }

  // The last line may lack its line end, so a comment, an empty value or a value still open is
  // finished here. A key without '=' or an unclosed header is an error.
  switch (state)
  {
  case 0:
    if (!parseComment(std::string(&text[mark], pos - mark), keys, sections, folder)) return false;
    break;
  case 4:
    if (storing()) keys[key].insert(std::string());
    break;
  case 5:
    if (!storing()) return fail("Closing #endif lost");
    addValue(keys, text, mark, key);
    break;
  case 2:
  case 3:
  case 6:
  case 7:
    return fail("Unexpected EOF in state %d", state);
  }
  if (condition != 0) return fail("Closing #endif lost");
  return true;
}

// The value runs from valueStart up to pos, less trailing blanks. A '#' or ';' inside it is
// ordinary text: "a = b # c" stores "b # c".
void Parser::addValue(Keys &keys, const std::vector<char> &text, size_t valueStart, const std::string &key)
{
  size_t end = pos;
  while (end > valueStart && (isBlank(text[end - 1]) || isLineEnd(text[end - 1]))) end--;
  keys[key].insert(std::string(&text[valueStart], end - valueStart));
}

// Gives at least one token, so the caller may read tokens[0] unchecked.
std::vector<std::string> Parser::tokenizeComent(const std::string &comment)
{
  std::vector<std::string> tokens;
  size_t start = 0;
  for (size_t i = 0; i < comment.size(); i++)
  {
    if (!isBlank(comment[i])) continue;
    if (i > 0) tokens.push_back(comment.substr(start, i - start));
    start = i + 1;
  }
  tokens.push_back(comment.substr(start));
  return tokens;
}

// #include and #undef act only while storing, but the conditional directives are handled in
// skipped parts too, or a skipped part could never end. Anything else is a plain comment.
bool Parser::parseComment(const std::string &comment, Keys &keys, Sections &sections, const ZePath &folder)
{
  std::vector<std::string> tokens = tokenizeComent(comment);
  const std::string &directive = tokens[0];
  bool named = tokens.size() >= 2;
  if (directive == "#include" && named) return storing() ? cmdInclude(tokens, keys, sections, folder) : true;
  if (directive == "#undef" && named)
  {
    if (storing()) cmdUndef(keys, tokens[1]);
    return true;
  }
  if (directive == "#ifdef" && named) return cmdIfdef(keys, tokens[1], true, "#ifdef");
  if (directive == "#ifndef" && named) return cmdIfdef(keys, tokens[1], false, "#ifndef");
  if (directive == "#elif" && named) return cmdElif(keys, tokens[1]);
  if (directive == "#else") return cmdElse();
  if (directive == "#endif") return cmdEndif();
  return true;
}

// condition is 0 outside a block, 1 in the branch in use, 2 while no branch has matched and 3 once
// one has been used. Blocks can't nest. Names are looked up among the keys read so far at the
// current level, so inside a section the root keys don't count.
bool Parser::cmdIfdef(const Keys &keys, const std::string &name, bool wanted, const char *directive)
{
  if (condition != 0) return fail("Unexpected %s before closing #endif", directive);
  condition = (keys.count(name) != 0) == wanted ? 1 : 2;
  return true;
}

// With #ifdef A, #elif B, #else: if A is set condition goes 1, 3, 3; if only B is set 2, 1, 3; if
// neither is 2, 2, 1. So one branch at most is used.
bool Parser::cmdElif(const Keys &keys, const std::string &name)
{
  if (condition == 0) return fail("Unexpected #elif");
  if (condition == 2)
    condition = keys.count(name) ? 1 : 2;
  else
    condition = 3;
  return true;
}

bool Parser::cmdElse()
{
  if (condition == 0) return fail("Unexpected #else");
  condition = condition == 2 ? 1 : 3;
  return true;
}

bool Parser::cmdEndif()
{
  if (condition == 0) return fail("Unexpected #endif");
  condition = 0;
  return true;
}

void Parser::cmdUndef(Keys &keys, const std::string &name)
{
  keys.erase(name);
}

bool Parser::cmdInclude(const std::vector<std::string> &tokens, Keys &keys, Sections &sections, const ZePath &folder)
{
  std::string name = tokens[1];
  char quote = name.empty() ? 0 : name[0];
  // The size test catches a name that is one lone quote, which is its own first and last
  // character; it becomes empty and is refused below.
  if ((quote == '"' || quote == '\'') && name.back() == quote)
    name = name.size() >= 2 ? name.substr(1, name.size() - 2) : std::string();
  if (name.empty()) return fail("Empty file name to include");

  ZePath path = ZePath::combine(folder, name);
  const char *shown = path.str().c_str();
  std::string id = fileId(path);
  // Starts at this parser, so a file including itself is caught as well as a longer loop. The
  // depth limit stops long chains of different files.
  for (const ZeConfigParser *p = this; p; p = p->includer)
    if (p->file == id) return fail("Recursive include of config file %s", shown);
  if (includeDepth + 1 > MAX_INCLUDE_DEPTH) return fail("Too deep include of config file %s", shown);

  std::vector<char> data;
  if (!ZeFs::loadFile(path, data)) return fail("Couldn't include config file %s", shown);
  // The included file reports into its own string because fail() overwrites errorText while still
  // reading its arguments.
  std::string subError;
  ZeConfigParser sub(subError, 0, this, id);
  // The included text stores into the current keys, so an include inside a section adds its
  // leading keys to that section. Its own includes are resolved from its own folder.
  if (!sub.parse(data, keys, sections, path.base()))
    return fail("Couldn't parse included config file %s: %s", shown, subError.c_str());
  return true;
}
