// The BLK text parser: white space and comments, names, the three value forms and the statement loop.
#include "blkParser.h"

#include "blkShared.h"

#include <debug/kor_log.h>
#include <osApiWrappers/kor_direct.h>

namespace
{
// Letters, digits and _ ~ - . make up a bare name.
struct IdentTable
{
  bool in[256] = {};
  constexpr IdentTable()
  {
    // The ranges rest on letters and digits lying in unbroken runs, as they do in ASCII. Bytes
    // from 128 up stay false, so a name holding them has to be quoted.
    for (int c = 'a'; c <= 'z'; c++) in[c] = true;
    for (int c = 'A'; c <= 'Z'; c++) in[c] = true;
    for (int c = '0'; c <= '9'; c++) in[c] = true;
    in[int('_')] = in[int('~')] = in[int('-')] = in[int('.')] = true;
  }
};
constexpr IdentTable ident_table;

inline bool is_ident_char(char c)
{
  // The cast keeps a byte above 127 from becoming a negative index where char is signed.
  return ident_table.in[uint8_t(c)];
}

// Bytes that end a run of plain value text: bit 1 unquoted, bit 2 quoted by either quote, bits 4 and 8 the quotes.
enum : uint8_t
{
  STOP_UNQUOTED = 1,
  STOP_QUOTED = 2,
  STOP_DQUOTE = 4,
  STOP_SQUOTE = 8,
};
struct ValueStopTable
{
  uint8_t in[256] = {};
  constexpr ValueStopTable()
  {
    // Quotes and the tilde are not stops here, so an unquoted value takes them as plain text and
    // has no escapes.
    for (char c : {';', '\r', '\n', '\0', '}', '/'}) in[uint8_t(c)] |= STOP_UNQUOTED;
    for (char c : {'~', '\r', '\n', '\0'}) in[uint8_t(c)] |= STOP_QUOTED;
    in[uint8_t('"')] |= STOP_DQUOTE;
    in[uint8_t('\'')] |= STOP_SQUOTE;
  }
};
constexpr ValueStopTable value_stop_table;

// The stop bits of a quoted run ended by quote q.
inline uint8_t quoted_stops(char q)
{
  // Only the opening quote's bit is added, so the other kind of quote is ordinary text: 'say "hi"'
  // needs no escapes.
  return STOP_QUOTED | (q == '"' ? STOP_DQUOTE : STOP_SQUOTE);
}

// The byte a tilde escape stands for.
inline char unescape(char c)
{
  switch (c)
  {
  case 'n':
    return '\n';
  case 'r':
    return '\r';
  case 't':
    return '\t';
  // Covers ~~, ~" and ~', and also a tilde before a real line break, which puts that break into
  // the value.
  default:
    return c;
  }
}

struct TypeId
{
  const char *id;
  int type;
};
constexpr TypeId type_ids[] = {
    {"t", DataBlock::TYPE_STRING},    {"i", DataBlock::TYPE_INT},       {"r", DataBlock::TYPE_REAL},
    {"p2", DataBlock::TYPE_POINT2},   {"p3", DataBlock::TYPE_POINT3},   {"p4", DataBlock::TYPE_POINT4},
    {"ip2", DataBlock::TYPE_IPOINT2}, {"ip3", DataBlock::TYPE_IPOINT3}, {"b", DataBlock::TYPE_BOOL},
    {"c", DataBlock::TYPE_R3OZEZOD},  {"m", DataBlock::TYPE_MATRIX},    {"i64", DataBlock::TYPE_INT64},
    {"ip4", DataBlock::TYPE_IPOINT4},
};

// The type code of a type id, or 0.
int find_type(const char *id)
{
  // Ids are one to three characters: compared in place, byte by byte.
  for (const TypeId &t : type_ids)
  {
    const char *a = t.id, *b = id;
    while (*a && *a == *b) a++, b++;
    // Equal here only when both texts ended together. For "ip2" the entry "i" stops with its NUL
    // against 'p' and the search goes on.
    if (*a == *b) return t.type;
  }
  // The caller takes 0 for an unknown type, so no table entry may carry that code.
  return 0;
}

// "@null" as a name stands for no name.
inline const char *name_or_null(const TempString &name)
{
  // The result points into the TempString, so it holds only until that text is changed or
  // destroyed.
  const char *s = name.str();
  return s[0] == '@' && strcmp(s, "@null") == 0 ? nullptr : s;
}
} // namespace

DataBlockParser::DataBlockParser(kor::Vector<char> &buffer_, const char *fileName_, bool robustIncludes_,
                                 DataBlock::IFileNotify *fileNotify_)
    : buffer(buffer_), bufferStart(buffer_.data()), cursor(buffer_.data()),
      textEnd(buffer_.data() + (buffer_.size() >= 2 ? buffer_.size() - 2 : 0)), fileName(""), lineStart(buffer_.data()),
      robustIncludes(robustIncludes_), fileNotify(fileNotify_)
{
  // The root's name is always the first entry, so a stack larger than one means an include is
  // open. The stack owns the copies, and fileName merely points at one.
  includeStack.push_back(str_dup(fileName_ ? fileName_ : "", midmem));
  fileName = includeStack.back();
}

DataBlockParser::~DataBlockParser()
{
  for (char *name : includeStack) memfree_anywhere(name);
}

bool DataBlockParser::isRobustLoad(const DataBlock &blk) const
{
  return blk.flags() & DataBlockShared::ROBUST_LOAD;
}

void DataBlockParser::syntaxError(const char *msg)
{
  // Only the first error of a parse is told: the report cuts the line it quotes out of the buffer.
  if (errorReported) return;
  // Callers may report again while the failure travels up; this flag keeps those later messages
  // silent.
  errorReported = true;
  const char *first = buffer.data(), *last = buffer.data() + buffer.size();
  if (lineStart < first || lineStart >= last)
  {
    lineStart = first;
    lineNumber = 1;
  }
  char *line = const_cast<char *>(lineStart);
  // Cutting at the line feed lets the line be printed as a C string. It damages the text, so
  // parsing must not go on after an error. A last line without a line feed ends at the NUL bytes
  // behind the text.
  if (char *lf = (char *)memchr(line, '\n', last - line)) *lf = '\0';
  currentBlock->issue_error_parsing(fileName, lineNumber, msg, line);
}

// White space, line breaks and comments

bool DataBlockParser::skipWhiteSlow(bool lineBreaks, bool markNewLine, bool comments)
{
  // True is also the answer at the end of the text, so callers compare cursor with textEnd
  // themselves. False means a comment failed and the error is already reported.
  while (cursor < textEnd)
  {
    const char c = *cursor;
    if (c == ' ' || c == '\t' || c == 26)
    {
      cursor++;
      continue;
    }
    if (c == '\0')
    {
      // A NUL within the range closes the innermost include; with only the root open it is passed
      // over like a blank.
      if (includeStack.size() > 1) onIncludeEnd();
      cursor++;
      continue;
    }
    if (lineBreaks && (c == '\r' || c == '\n'))
    {
      // A lone CR is skipped without counting a line, while CR LF counts once. Looking one byte
      // ahead is fine even on the last byte, because two NUL bytes follow the range.
      if (c == '\r' && cursor[1] != '\n')
      {
        cursor++;
        continue;
      }
      cursor += c == '\r' ? 2 : 1;
      newLine(cursor);
      // Only the statement loop asks for this mark, and only when comments are kept. Storing a
      // parameter or opening a block clears it.
      if (markNewLine) newLineSeen = true;
      continue;
    }
    // Stops on a line break the caller did not want skipped, or on a slash that opens no comment;
    // judging that byte is left to the caller.
    if (!comments || c != '/' || cursor + 1 >= textEnd) return true;

    if (cursor[1] == '/')
    {
      const char *start = cursor + 2;
      cursor = start;
      while (cursor < textEnd && *cursor != '\r' && *cursor != '\n') cursor++;
      // The text passed on has neither the slashes nor the line break. The break stays unread, so
      // the next pass of the loop counts it, or stops at it when lineBreaks is off.
      if (DataBlock::parseCommentsAsParams && !onComment(start, cursor, true)) return false;
      continue;
    }
    if (cursor[1] != '*') return true;

    const char *start = cursor + 2;
    cursor = start;
    for (int depth = 1; depth > 0;)
    {
      if (cursor + 1 >= textEnd)
      {
        syntaxError("unexpected EOF inside comment");
        return false;
      }
      if (cursor[0] == '*' && cursor[1] == '/')
      {
        cursor += 2;
        depth--;
      }
      else if (cursor[0] == '/' && cursor[1] == '*')
      {
        cursor += 2;
        depth++;
      }
      else if (cursor[0] == '\n' || (cursor[0] == '\r' && cursor[1] == '\n'))
      {
        cursor += cursor[0] == '\r' ? 2 : 1;
        newLine(cursor);
      }
      else
        cursor++;
    }
    // cursor is already past the closing mark; minus 2 leaves it out of the comment's text.
    if (DataBlock::parseCommentsAsParams && !onComment(start, cursor - 2, false)) return false;
  }
  return true;
}

// Names and values

bool DataBlockParser::getIdent(TempString &name)
{
  if (!skipWhite(true, false, true)) return false;
  if (cursor >= textEnd) return false;
  // A quoted name follows the rules of quoted values, so it may hold spaces and tilde escapes, and
  // the result is already terminated.
  if (*cursor == '"' || *cursor == '\'') return getValue(name);
  if (!is_ident_char(*cursor)) return false;
  const char *start = cursor;
  while (cursor < textEnd && is_ident_char(*cursor)) cursor++;
  name.clear();
  name.append(start, cursor - start);
  name.terminate();
  return true;
}

bool DataBlockParser::getValue(TempString &value)
{
  value.clear();
  if (cursor >= textEnd)
  {
    syntaxError("unexpected EOF");
    return false;
  }
  const char q = *cursor;
  bool ok;
  // Three equal quotes open the multi-line form. Two followed by anything else are an empty quoted
  // value.
  if (q != '"' && q != '\'')
    ok = getUnquotedValue(value);
  else if (cursor[1] == q && cursor[2] == q && cursor + 2 < textEnd)
    ok = getTripleQuotedValue(value, q);
  else
    ok = getQuotedValue(value, q);
  // Added last, since the three readers trim and measure the bare text. From here on length()
  // includes the NUL.
  if (ok) value.terminate();
  return ok;
}

bool DataBlockParser::getUnquotedValue(TempString &value)
{
  for (;;)
  {
    const char *start = cursor;
    while (cursor < textEnd && !(value_stop_table.in[uint8_t(*cursor)] & STOP_UNQUOTED)) cursor++;
    value.append(start, cursor - start);
    if (cursor >= textEnd) break;
    if (*cursor == ';')
    {
      cursor++;
      break;
    }
    // A line break, NUL or '}' ends the value but stays unread: in "{a:i=5}" the statement loop
    // must still see the brace to close the block.
    if (*cursor != '/') break;
    // The line comment is left in place for the next skipWhite, which can then keep it.
    if (cursor[1] == '/') break;
    if (cursor[1] != '*' || cursor + 1 >= textEnd)
    {
      // A slash that opens no comment belongs to the value, so a path such as a/b needs no quotes.
      value.push('/');
      cursor++;
      continue;
    }

    // A block comment inside the value: skipped; the value ends with it when it spans lines or ends its line.
    const char *commentStart = cursor, *savedLineStart = lineStart;
    const int savedLine = lineNumber;
    bool multiLine = false;
    cursor += 2;
    for (int depth = 1; depth > 0;)
    {
      if (cursor >= textEnd)
      {
        syntaxError(multiLine ? "unclosed string" : "unexpected EOF");
        return false;
      }
      const char c = *cursor;
      // Stricter than skipWhiteSlow: a NUL inside this comment is an error, so a value cannot run
      // on past the end of an include.
      if (c == '\0')
      {
        syntaxError("unclosed string");
        return false;
      }
      if (c == '*' && cursor[1] == '/')
      {
        cursor += 2;
        depth--;
      }
      else if (c == '/' && cursor[1] == '*')
      {
        cursor += 2;
        depth++;
      }
      else if (c == '\n' || (c == '\r' && cursor[1] == '\n'))
      {
        cursor += c == '\r' ? 2 : 1;
        newLine(cursor);
        multiLine = true;
      }
      else
        cursor++;
    }
    if (!multiLine && *cursor != '\r' && *cursor != '\n') continue;
    if (DataBlock::parseCommentsAsParams)
    {
      // The statement loop reads the comment again and keeps it.
      cursor = commentStart;
      // The line state goes back along with the cursor; otherwise the comment's lines would be
      // counted twice.
      lineStart = savedLineStart;
      lineNumber = savedLine;
    }
    break;
  }
  // Blanks before a semicolon, brace or comment are not part of the value: "hello world  ;" gives
  // "hello world".
  value.trimRight();
  return true;
}

bool DataBlockParser::getQuotedValue(TempString &value, char q)
{
  const uint8_t stops = quoted_stops(q);
  cursor++;
  for (;;)
  {
    const char *start = cursor;
    while (cursor < textEnd && !(value_stop_table.in[uint8_t(*cursor)] & stops)) cursor++;
    value.append(start, cursor - start);
    if (cursor >= textEnd)
    {
      syntaxError("unexpected EOF");
      return false;
    }
    const char c = *cursor;
    if (c == q)
    {
      cursor++;
      break;
    }
    // Besides the closing quote only a tilde, CR, LF or NUL stops the run, so everything but a
    // tilde with a byte behind it is an error. This form cannot hold a bare line break.
    if (c != '~' || cursor + 1 >= textEnd)
    {
      syntaxError("unclosed string");
      return false;
    }
    // In "a~"b" the tilde makes the inner quote text, and the value is a"b.
    value.push(unescape(cursor[1]));
    cursor += 2;
    // This looks at the raw byte in the text, not at the unescaped one: ~n puts a line feed into
    // the value but starts no new source line.
    if (cursor[-1] == '\n') newLine(cursor);
  }
  // With comments off this call cannot fail, so its result is not checked. It stays on the line,
  // so only a semicolon on the same line is taken.
  skipWhite(false, false, false);
  if (cursor < textEnd && *cursor == ';') cursor++;
  return true;
}

bool DataBlockParser::getTripleQuotedValue(TempString &value, char q)
{
  const uint8_t stops = quoted_stops(q);
  cursor += 3;
  const char *p = cursor;
  while (p < textEnd && (*p == ' ' || *p == '\r' || *p == '\t')) p++;
  if (p < textEnd && *p == '\n')
  {
    // When only blanks follow the opening quotes, that first line is dropped. Otherwise cursor has
    // not moved, and the blanks belong to the value.
    cursor = p + 1;
    newLine(cursor);
  }
  for (;;)
  {
    const char *start = cursor;
    while (cursor < textEnd && !(value_stop_table.in[uint8_t(*cursor)] & stops)) cursor++;
    value.append(start, cursor - start);
    if (cursor >= textEnd)
    {
      syntaxError("unexpected EOF");
      return false;
    }
    const char c = *cursor;
    if (c == q)
    {
      if (cursor[1] == q && cursor[2] == q && cursor + 2 < textEnd)
      {
        cursor += 3;
        break;
      }
      // One or two quotes in a row are text: a""b""" gives a""b.
      value.push(c);
      cursor++;
    }
    else if (c == '\r')
      cursor++;
    else if (c == '\n')
    {
      // The CR of a CR LF pair was dropped just before, so the stored text has LF alone whatever
      // the source's line ends.
      value.push(c);
      newLine(++cursor);
    }
    else if (c == '\0')
    {
      syntaxError("unclosed string");
      return false;
    }
    else // the tilde
    {
      if (cursor + 1 >= textEnd)
      {
        syntaxError("unclosed string");
        return false;
      }
      value.push(unescape(cursor[1]));
      cursor += 2;
      if (cursor[-1] == '\n') newLine(cursor);
    }
  }
  // Drops the break before closing quotes that stand on their own line, so a text laid out as one
  // line between them is stored without any break. A value that is nothing but one line feed keeps
  // it.
  if (value.length() > 1 && value.back() == '\n') value.erase(value.length() - 1, 1);
  if (DataBlock::parseCommentsAsParams)
  {
    // A comment behind the closing quotes follows this value: the statement loop keeps it once the value is stored.
    while (cursor < textEnd && (*cursor == ' ' || *cursor == '\t')) cursor++;
  }
  else if (!skipWhite(true, false, true))
    return false;
  // Unless comments are kept, the semicolon may also stand on a later line, since the skip above
  // crosses line breaks.
  if (cursor < textEnd && *cursor == ';') cursor++;
  return true;
}

// Statements

bool DataBlockParser::parse(DataBlock &blk, bool isTopLevel)
{
  // Undoes the count on every way out, errors included. The root counts as 1, so a limit of 3
  // allows two levels of blocks below it.
  struct DepthGuard
  {
    uint32_t &depth;
    ~DepthGuard() { depth--; }
  } guard{++blockDepth};
  if (blockDepth > DataBlock::maxBlockDepth)
  {
    syntaxError("blocks nested too deep");
    return false;
  }
  currentBlock = &blk;
  // Each level has its own texts, so reading a nested block leaves the names of the outer one
  // alone; reuse between statements keeps any heap buffer already grown.
  TempString name, type, value;
  for (;;)
  {
    if (!skipWhite(true, DataBlock::parseCommentsAsParams, true)) return false;
    if (cursor >= textEnd)
    {
      // Comments after the last statement close the root as they close any block: as its last children.
      if (isTopLevel) return !DataBlock::parseCommentsAsParams || flushPendingComments(blk, false);
      syntaxError("unexpected EOF");
      return false;
    }
    if (*cursor == '}')
    {
      if (isTopLevel)
      {
        syntaxError("unexpected '}' in top block");
        return false;
      }
      cursor++;
      return !DataBlock::parseCommentsAsParams || flushPendingComments(blk, false);
    }

    const char *statementStart = cursor;
    if (!getIdent(name))
    {
      // Stays silent if getIdent failed on an error it had reported itself.
      syntaxError("expected identifier");
      return false;
    }
    if (!skipWhite(true, false, true)) return false;
    if (cursor >= textEnd)
    {
      syntaxError("unexpected EOF");
      return false;
    }

    bool ok;
    // The byte after the name picks the form, and "include" is tested last. So include:t="x" is an
    // ordinary parameter, as is include="x" while simple strings are allowed.
    if (*cursor == '{')
      ok = parseBlock(blk, name);
    else if (*cursor == ':')
      ok = parseTypedParam(blk, name, type, value);
    else if (*cursor == '=' && DataBlock::allowSimpleString)
      ok = parseSimpleParam(blk, name, value);
    else if (kd_stricmp(name.str(), "include") == 0)
      ok = parseInclude(blk, statementStart);
    else
    {
      syntaxError("syntax error");
      return false;
    }
    if (!ok) return false;
  }
}

bool DataBlockParser::parseBlock(DataBlock &blk, const TempString &name)
{
  cursor++;
  if (DataBlock::parseCommentsAsParams)
  {
    newLineSeen = false;
    // -1 means no item yet, 0 a parameter and 1 a block.
    lastItemKind = -1;
    // Must come before the block is added, so that comments written ahead of it are stored in blk
    // ahead of it.
    if (!flushPendingComments(blk, false)) return false;
  }
  const char *text = name_or_null(name);
  if (text && text[0] == '@' && !DataBlock::parseOverridesNotApply)
  {
    if (!parseBlockDirective(blk, text)) return false;
  }
  else
  {
    // The limit is tested first, so a full parent and a refused block both end in the error below.
    DataBlock *target = blk.blockCount() >= DataBlock::maxBlocksCount ? nullptr : blk.addNewBlock(text);
    if (!target)
    {
      syntaxError("blocks count exceeds maximum value");
      return false;
    }
    if (!parse(*target, false)) return false;
  }
  lastItemKind = 1;
  // The nested parse left this on the child; later errors must be reported on the block now being
  // read.
  currentBlock = &blk;
  return true;
}

bool DataBlockParser::parseTypedParam(DataBlock &blk, const TempString &nameText, TempString &type, TempString &value)
{
  if (DataBlock::parseCommentsAsParams && !flushPendingComments(blk, true)) return false;
  cursor++;
  if (!getIdent(type))
  {
    syntaxError("expected type identifier");
    return false;
  }
  const int typeCode = find_type(type.str());
  if (!typeCode)
  {
    syntaxError("unknown type");
    return false;
  }
  if (!skipWhite(true, false, true)) return false;
  if (cursor >= textEnd)
  {
    syntaxError("unexpected EOF");
    return false;
  }
  // Only "[]" with nothing between the brackets marks an array, though white space may stand
  // before it and after it.
  const bool isArray = cursor[0] == '[' && cursor[1] == ']';
  if (isArray)
  {
    cursor += 2;
    if (!skipWhite(true, false, true)) return false;
  }
  // Needs no end test: behind the text lies a NUL, which fails the comparison.
  if (*cursor++ != '=')
  {
    syntaxError("expected '='");
    return false;
  }
  // Line breaks are not skipped, so the value has to start on the line of the '='. A block comment
  // in between may still span lines.
  if (!skipWhite(false, false, true)) return false;
  if (cursor >= textEnd)
  {
    syntaxError("unexpected EOF");
    return false;
  }
  if (*cursor == '\r' || *cursor == '\n')
  {
    syntaxError("unexpected CR/LF");
    return false;
  }

  const char *name = name_or_null(nameText);
  const bool directive = name && name[0] == '@' && !DataBlock::parseOverridesNotApply;
  if (isArray)
  {
    if (directive)
    {
      syntaxError("wrong identifier");
      return false;
    }
    if (!skipWhite(false, false, true)) return false;
    if (cursor >= textEnd || *cursor != '[')
    {
      syntaxError("expected '['");
      return false;
    }
    cursor++;
    for (;;)
    {
      // Elements may stand on separate lines. Each is stored as a parameter of its own under the
      // same name, and "[]" after the '=' stores none.
      if (!skipWhite(true, false, true)) return false;
      if (cursor < textEnd && *cursor == ']')
      {
        cursor++;
        break;
      }
      const char *before = cursor;
      // A closing bracket does not end an unquoted element, so the last one needs a semicolon or
      // line break before it, as in [1; 2;].
      if (!getValue(value)) return false;
      if (cursor == before)
      {
        // Only a '}' ends an element without being read: it cannot belong to the array.
        syntaxError("syntax error");
        return false;
      }
      if (!addValue(blk, name, typeCode, value)) return false;
    }
  }
  else
  {
    if (!getValue(value)) return false;
    if (directive ? !parseParamDirective(blk, name, typeCode, value, false) : !addValue(blk, name, typeCode, value))
      return false;
  }
  newLineSeen = false;
  lastItemKind = 0;
  return true;
}

bool DataBlockParser::parseSimpleParam(DataBlock &blk, const TempString &nameText, TempString &value)
{
  if (DataBlock::parseCommentsAsParams && !flushPendingComments(blk, true)) return false;
  cursor++;
  // Unlike the typed form, this one lets the value start on a later line.
  if (!skipWhite(true, false, true)) return false;
  if (cursor >= textEnd)
  {
    syntaxError("unexpected EOF");
    return false;
  }
  if (!getValue(value)) return false;
  const char *name = name_or_null(nameText);
  const bool directive = name && name[0] == '@' && !DataBlock::parseOverridesNotApply;
  if (directive ? !parseParamDirective(blk, name, DataBlock::TYPE_STRING, value, true)
                : !addValue(blk, name, DataBlock::TYPE_STRING, value))
    return false;
  newLineSeen = false;
  lastItemKind = 0;
  return true;
}

bool DataBlockParser::addValue(DataBlock &blk, const char *name, int type, TempString &value)
{
  const char *text = value.str();
  // The end passed is one past the NUL, because the value is terminated: "12" has length 3. A
  // negative result means the text was refused for this type.
  if (blk.addParam(name, type, text, text + value.length(), lineNumber, fileName, -1) >= 0) return true;
  // Robust loading only lowers the log level; the parse fails either way.
  logmessage(isRobustLoad(blk) ? LOGLEVEL_WARN : LOGLEVEL_ERR,
             "DataBlockParser: invalid value '%s' at line %d of file '%s'", text, lineNumber, fileName);
  // Set by hand, as this message does not go through syntaxError, which would otherwise report the
  // same failure again.
  errorReported = true;
  return false;
}
