// Comments kept as data: trailing ones stored at once, the others queued until the next statement.
#include "blkParser.h"

namespace
{
// Kinds of kept comments, the third byte of their names.
constexpr char LINE_COMMENT = 0x01;
constexpr char BLOCK_COMMENT = 0x02;
// Set on top of the kind when a comment shares a line with the item before it: a trailing block
// comment is 0x12, a value the writer tests for.
constexpr char TRAILING = 0x10;
} // namespace

// As a parameter the text goes straight into blk; otherwise a new child block of the same name
// holds it as its one parameter.
bool DataBlockParser::keepComment(DataBlock &blk, char kind, const char *start, const char *end, bool asParam)
{
  const char name[4] = {'@', '\f', kind, '\0'};
  String text(tmpmem);
  text.append(start, int(end - start));
  const char *value = text.str();
  const char *valueEnd = value + text.length() + 1;
  if (asParam)
  {
    if (blk.addParam(name, DataBlock::TYPE_STRING, value, valueEnd, lineNumber, fileName, -1) >= 0) return true;
    errorReported = true; // addParam has told why
    return false;
  }
  DataBlock *holder = blk.blockCount() >= DataBlock::maxBlocksCount ? nullptr : blk.addNewBlock(name);
  if (!holder)
  {
    syntaxError("blocks count exceeds maximum value");
    return false;
  }
  if (holder->addParam(name, DataBlock::TYPE_STRING, value, valueEnd, lineNumber, fileName, -1) >= 0) return true;
  errorReported = true;
  return false;
}

bool DataBlockParser::onComment(const char *start, const char *end, bool lineComment)
{
  const char kind = lineComment ? LINE_COMMENT : BLOCK_COMMENT;
  // With no new line since the last item the comment is a trailing one. After a parameter it is
  // stored as a parameter too, so that the writer finds it right behind its item.
  if (!newLineSeen && lastItemKind != -1)
    return keepComment(*currentBlock, kind | TRAILING, start, end, lastItemKind == 0);
  // Offsets rather than pointers, because an include inserted by replaceText can move the buffer
  // before the queue is flushed.
  pendingComments.push_back(
      PendingComment{uint32_t(start - bufferStart), uint32_t(end - bufferStart), lineComment ? 1 : 0});
  return true;
}

bool DataBlockParser::flushPendingComments(DataBlock &blk, bool asParams)
{
  for (const PendingComment &c : pendingComments)
    if (!keepComment(blk, c.lineComment ? LINE_COMMENT : BLOCK_COMMENT, bufferStart + c.start, bufferStart + c.end,
                     asParams))
    {
      pendingComments.clear();
      return false;
    }
  pendingComments.clear();
  return true;
}
