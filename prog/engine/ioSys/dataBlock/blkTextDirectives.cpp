// Where "@" directives, kept comments and includes join the BLK text parser. Until they are read in full:
// directive blocks are checked and dropped, kept-comment and "@include" parameters read back as parameters,
// comments are not kept, and an include is kept as a parameter or refused as a file that cannot be opened.
#include "blkParser.h"

#include "blkShared.h"

#include <util/kor_string.h>

void DataBlockParser::onComment(const char *, const char *, bool) {}

void DataBlockParser::flushPendingComments(DataBlock &, bool)
{
  pendingComments.clear();
}

void DataBlockParser::onIncludeEnd() {}

bool DataBlockParser::parseBlockDirective(DataBlock &blk, const char *)
{
  // The body must still be valid text: it is read into a scratch tree.
  DataBlock scratch(tmpmem);
  scratch.shared->blkFlags |= blk.flags() & DataBlockShared::ROBUST_LOAD;
  scratch.shared->setSrcFilename(blk.shared->srcFilename);
  bool ok = parse(scratch, false);
  currentBlock = &blk;
  return ok;
}

bool DataBlockParser::parseParamDirective(DataBlock &blk, const char *name, int type, TempString &value)
{
  if (strcmp(name, "@include") == 0 || name[1] == '\f') return addValue(blk, name, type, value);
  return true;
}

bool DataBlockParser::parseInclude(DataBlock &blk, const char *)
{
  const int line = lineNumber;
  TempString name;
  if (!getValue(name)) return false;
  if (DataBlock::parseIncludesAsParams) return addValue(blk, "@include", DataBlock::TYPE_STRING, name);
  String msg;
  msg.printf(0, "can't open include file '%s'", name.str());
  blk.issue_error_parsing(fileName, line, msg.str(), " ");
  return false;
}
