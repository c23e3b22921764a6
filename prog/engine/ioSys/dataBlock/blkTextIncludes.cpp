// Include statements: another file's text read in place of the statement, or the statement kept as a parameter.
#include "blkParser.h"

#include "blkShared.h"

#include <debug/kor_log.h>
#include <ioSys/kor_memIo.h>
#include <osApiWrappers/kor_files.h>

namespace
{
// An include file's bytes, answering the image the file was read from so that its shared name map is found.
class IncludeLoadCB final : public InPlaceMemLoadCB
{
public:
  IncludeLoadCB(const void *data, int size, VirtualRomFsData *vromfs) : InPlaceMemLoadCB(data, size), vromfs(vromfs) {}
  VirtualRomFsData *getTargetVromFs() const override { return vromfs; }

private:
  VirtualRomFsData *vromfs;
};

struct FileCloser
{
  file_ptr_t fp;
  ~FileCloser() { kf_close(fp); }
};

// Binary forms 1 to 5, or the old binary form.
bool is_binary_blk(const char *p, size_t n)
{
  return (n > 1 && p[0] >= 1 && p[0] <= 5) || (n >= 4 && memcmp(p, "\0BBF", 4) == 0);
}
} // namespace

bool DataBlockParser::includeError(DataBlock &blk, int line, const char *fmt, const char *name)
{
  String msg(tmpmem);
  msg.printf(0, fmt, name);
  errorReported = true;
  blk.issue_error_parsing(fileName, line, msg.str(), " ");
  return false;
}

void DataBlockParser::replaceText(size_t at, size_t removed, const char *text, size_t added)
{
  // Pointers into the buffer become offsets; those past the replaced bytes move with the bytes after them.
  auto offset = [&](const char *p)
  {
    const size_t o = size_t(p - bufferStart);
    return o < at + removed ? o : o - removed + added;
  };
  const size_t cur = offset(cursor), line = offset(lineStart), end = offset(textEnd);
  if (added > removed)
    buffer.insert(buffer.begin() + (at + removed), added - removed, ' ');
  else
    buffer.erase(buffer.begin() + (at + added), buffer.begin() + (at + removed));
  if (text) memcpy(buffer.data() + at, text, added);
  bufferStart = buffer.data();
  cursor = bufferStart + cur;
  lineStart = bufferStart + line;
  textEnd = bufferStart + end;
}

void DataBlockParser::onIncludeEnd()
{
  memfree_anywhere(includeStack.back());
  includeStack.pop_back();
  fileName = includeStack.back();
  lineNumber = lineStack.back();
  lineStack.pop_back();
}

bool DataBlockParser::parseInclude(DataBlock &blk, const char *statementStart)
{
  const int line = lineNumber;
  TempString name;
  if (!getValue(name)) return false;
  if (DataBlock::parseIncludesAsParams)
  {
    if (DataBlock::parseCommentsAsParams && !flushPendingComments(blk, true)) return false;
    return addValue(blk, "@include", DataBlock::TYPE_STRING, name);
  }

  if (blk.flags() & DataBlockShared::NO_INCLUDES)
    return includeError(blk, line, "include refused in untrusted text '%s'", name.str());
  String path(name.str(), tmpmem);
  if (!blk_resolve_include_name(path, fileName))
    return includeError(blk, line, "include outside the root refused '%s'", name.str());
  for (const char *open : includeStack)
    if (strcmp(open, path.str()) == 0) return includeError(blk, line, "recursive include of '%s'", path.str());
  if (includeStack.size() > BLK_MAX_INCLUDE_DEPTH)
    return includeError(blk, line, "includes nested too deep at '%s'", path.str());
  if (fileNotify) fileNotify->onFileLoaded(path.str());
  return readInclude(blk, path.str(), statementStart, line);
}

bool DataBlockParser::readInclude(DataBlock &blk, const char *path, const char *statementStart, int line)
{
  file_ptr_t fp = kf_open(path, KF_READ | (robustIncludes ? KF_QUIET_MISSING : 0));
  if (!fp) return includeError(blk, line, "can't open include file '%s'", path);
  FileCloser closer{fp};
  const int64_t length = kf_length(fp);
  // The text, with every include inserted, must stay addressable by the parser's 32-bit counts.
  if (length < 0 || uint64_t(length) + buffer.size() + 3 > uint64_t(INT32_MAX))
    return includeError(blk, line, "error loading include file '%s'", path);

  // The statement becomes the end-of-include marker, with the file's bytes and a line break in front of it.
  // Comments queued from inside the statement go with it.
  const size_t at = size_t(statementStart - bufferStart);
  const size_t n = size_t(length);
  while (!pendingComments.empty() && pendingComments.back().start >= at) pendingComments.pop_back();
  replaceText(at, size_t(cursor - statementStart), nullptr, n + 3);
  char *bytes = buffer.data() + at;
  memcpy(bytes + n, "\r\n", 3); // the line break and the marker NUL
  cursor = lineStart = bufferStart + at;
  if (n && kf_read(fp, bytes, int(n)) != int(n))
  {
    errorReported = true;
    blk.issue_error_parsing(path, 1, "error loading include file", " ");
    return false;
  }

  if (is_binary_blk(bytes, n))
  {
    // Read as a tree and written out as text in place of the bytes.
    logwarn("including binary file '%s', not fastest codepath", path);
    DataBlock tree(tmpmem);
    tree.shared->blkFlags |= blk.flags() & DataBlockShared::ROBUST_LOAD;
    IncludeLoadCB stream(bytes, int(n), kf_get_vromfs_for_file_ptr(fp));
    DynamicMemGeneralSaveCB text(tmpmem, n * 2, 4096);
    if (!tree.loadFromStream(stream, path, fileNotify, unsigned(n)) || !tree.saveToTextStream(text) ||
        uint64_t(text.size()) + buffer.size() > uint64_t(INT32_MAX))
      return includeError(blk, line, "error loading include file '%s'", path);
    replaceText(at, n, text.data(), size_t(text.size()));
  }
  else
  {
    for (size_t i = 0; i < n; i++)
      if (!bytes[i]) bytes[i] = ' ';
    if (n > 2 && memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) replaceText(at, 3, nullptr, 0);
  }

  includeStack.push_back(str_dup(path, midmem));
  fileName = includeStack.back();
  lineStack.push_back(line);
  lineNumber = 1;
  lastItemKind = -1;
  return true;
}
