// The BLK text parser: reads statements from a text held in one byte vector into a DataBlock tree.
#pragma once

#include <generic/kor_vector.h>
#include <ioSys/kor_dataBlock.h>
#include <memory/kor_memBase.h>

#include <stdint.h>
#include <string.h>

// A text collected by the parser: up to 28 characters and the NUL inline, longer ones on the heap.
class TempString
{
public:
  TempString() = default;
  TempString(const TempString &) = delete;
  TempString &operator=(const TempString &) = delete;
  ~TempString()
  {
    if (ptr != inlineBuf) memfree_anywhere(ptr);
  }

  void clear() { count = 0; }
  void push(char c)
  {
    if (count + 1 > capacity) grow(count + 1);
    ptr[count++] = c;
  }
  void append(const char *s, size_t n)
  {
    if (count + n > capacity) grow(count + n);
    char *d = ptr + count;
    count += uint32_t(n);
    // Names and most values are short: two overlapping moves of a fixed size beat a call.
    if (n >= 16 && n <= 32)
    {
      char a[16], b[16];
      memcpy(a, s, 16);
      memcpy(b, s + n - 16, 16);
      memcpy(d, a, 16);
      memcpy(d + n - 16, b, 16);
    }
    else if (n >= 8 && n < 16)
    {
      uint64_t a, b;
      memcpy(&a, s, 8);
      memcpy(&b, s + n - 8, 8);
      memcpy(d, &a, 8);
      memcpy(d + n - 8, &b, 8);
    }
    else if (n >= 4 && n < 8)
    {
      uint32_t a, b;
      memcpy(&a, s, 4);
      memcpy(&b, s + n - 4, 4);
      memcpy(d, &a, 4);
      memcpy(d + n - 4, &b, 4);
    }
    else if (n < 4)
    {
      for (size_t i = 0; i < n; i++) d[i] = s[i];
    }
    else
      memcpy(d, s, n);
  }
  // Ends the text with its NUL, which the length then counts.
  void terminate() { push('\0'); }
  void erase(uint32_t pos, uint32_t n)
  {
    memmove(ptr + pos, ptr + pos + n, count - pos - n);
    count -= n;
  }
  // Trailing spaces and tabs of an unterminated text.
  void trimRight()
  {
    while (count && (ptr[count - 1] == ' ' || ptr[count - 1] == '\t')) count--;
  }

  char *str() { return ptr; }
  const char *str() const { return ptr; }
  uint32_t length() const { return count; }
  char back() const { return ptr[count - 1]; }

private:
  static constexpr uint32_t INLINE_SIZE = 29;

  char inlineBuf[INLINE_SIZE];
  char *ptr = inlineBuf;
  uint32_t count = 0;
  uint32_t capacity = INLINE_SIZE;

  // Doubles below 4096 bytes, grows by half from there, never to less than 16 bytes nor than need.
  void grow(size_t need)
  {
    size_t cap = capacity < 4096 ? size_t(capacity) * 2 : capacity + capacity / 2;
    if (cap < 16) cap = 16;
    if (cap < need) cap = need;
    char *p = (char *)memalloc(cap);
    memcpy(p, ptr, count);
    if (ptr != inlineBuf) memfree_anywhere(ptr);
    ptr = p;
    capacity = uint32_t(cap);
  }
};

// Bytes where skipping white space has work to do: blanks, the substitute byte, NUL, line breaks and the slash.
struct BlkWhiteTable
{
  bool in[256] = {};
  constexpr BlkWhiteTable()
  {
    for (char c : {' ', '\t', char(26), '\0', '\r', '\n', '/'}) in[uint8_t(c)] = true;
  }
};
inline constexpr BlkWhiteTable blk_white_table{};

class DataBlockParser
{
public:
  // buffer holds the text followed by two NUL bytes, which stay outside the parse range.
  DataBlockParser(kor::Vector<char> &buffer, const char *fileName, bool robustIncludes,
                  DataBlock::IFileNotify *fileNotify);
  ~DataBlockParser();
  DataBlockParser(const DataBlockParser &) = delete;
  DataBlockParser &operator=(const DataBlockParser &) = delete;

  // Reads statements into blk up to its closing brace, or to the end of the text at top level; false after the
  // first error, which has been reported.
  bool parse(DataBlock &blk, bool isTopLevel);

  // Returns at once when the cursor is on a byte that cannot start white space or a comment.
  bool skipWhite(bool lineBreaks, bool markNewLine, bool comments)
  {
    if (cursor < textEnd && !blk_white_table.in[uint8_t(*cursor)]) return true;
    return skipWhiteSlow(lineBreaks, markNewLine, comments);
  }
  bool getIdent(TempString &name);
  bool getValue(TempString &value);
  void syntaxError(const char *msg);

  // A comment's text by its offsets in buffer, which stay put: only text after the comment is ever replaced.
  struct PendingComment
  {
    uint32_t start, end;
    int lineComment; // 1 for //, 0 for /* */
  };

  kor::Vector<char> &buffer;
  const char *bufferStart;
  const char *cursor;
  const char *textEnd;
  const char *fileName;
  int32_t lineNumber = 1;
  const char *lineStart;
  kor::Vector<char *> includeStack{kor::MemPtrAllocator(tmpmem)};
  kor::Vector<int32_t> lineStack{kor::MemPtrAllocator(midmem)};
  DataBlock *currentBlock = nullptr;
  bool robustIncludes;
  bool newLineSeen = false;
  int32_t lastItemKind = -1;
  uint32_t blockDepth = 0; // blocks open around the cursor
  kor::Vector<PendingComment> pendingComments{kor::MemPtrAllocator(midmem)};
  DataBlock::IFileNotify *fileNotify;

private:
  bool errorReported = false;

  bool skipWhiteSlow(bool lineBreaks, bool markNewLine, bool comments);

  void newLine(const char *next)
  {
    lineNumber++;
    lineStart = next;
  }
  bool getUnquotedValue(TempString &value);
  bool getQuotedValue(TempString &value, char quote);
  bool getTripleQuotedValue(TempString &value, char quote);
  bool parseBlock(DataBlock &blk, const TempString &name);
  bool parseTypedParam(DataBlock &blk, const TempString &name, TempString &type, TempString &value);
  bool parseSimpleParam(DataBlock &blk, const TempString &name, TempString &value);
  bool addValue(DataBlock &blk, const char *name, int type, TempString &value);
  bool isRobustLoad(const DataBlock &blk) const;

  // Where directives, kept comments and includes join the statements. The comment hooks return false after a
  // reported failure to store a comment.
  bool onComment(const char *start, const char *end, bool lineComment);
  bool flushPendingComments(DataBlock &blk, bool asParams);
  void onIncludeEnd();
  bool parseBlockDirective(DataBlock &blk, const char *name);
  // simple: the untyped string form, whose "@override:" sets a string in place.
  bool parseParamDirective(DataBlock &blk, const char *name, int type, TempString &value, bool simple);
  bool parseInclude(DataBlock &blk, const char *statementStart);

  bool keepComment(DataBlock &blk, char kind, const char *start, const char *end, bool asParam);
  bool skipBody(DataBlock &blk);
  bool includeError(DataBlock &blk, int line, const char *fmt, const char *name);
  bool readInclude(DataBlock &blk, const char *path, const char *statementStart, int line);
  // Replaces removed bytes at offset at with added ones (copied from text when given), keeping the pointers.
  void replaceText(size_t at, size_t removed, const char *text, size_t added);
};

// Include statements allow at most this many includes open at once.
inline constexpr uint32_t BLK_MAX_INCLUDE_DEPTH = 32;

// Turns the name written in an include statement into the name of the file to open, given the including file's
// name. False when the name would reach outside its starting folder and DataBlock::allowIncludesOutsideRoot is off.
bool blk_resolve_include_name(String &name, const char *includingFile);
