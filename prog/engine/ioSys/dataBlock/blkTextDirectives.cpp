// The "@" directives of BLK text: override, clone and delete blocks and parameters that earlier text added.
#include "blkParser.h"

#include "blkShared.h"

#include <debug/kor_log.h>

#include <limits.h>

namespace
{
// The rest of name after prefix, or null when name does not begin with it.
const char *after_prefix(const char *name, const char *prefix)
{
  const size_t n = strlen(prefix);
  return strncmp(name, prefix, n) == 0 ? name + n : nullptr;
}

// A directive's target: the name N, and the ordinal k of "N[k]" (1 when not given).
struct Target
{
  String name{tmpmem};
  int ordinal = 1;

  explicit Target(const char *text)
  {
    const char *bracket = strchr(text, '[');
    if (!bracket)
    {
      name = text;
      return;
    }
    name.append(text, int(bracket - text));
    // A sign, then decimal digits up to the first other byte; kept within +-INT_MAX.
    const char *p = bracket + 1;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    long long k = 0;
    for (; *p >= '0' && *p <= '9'; p++)
      if (k < INT_MAX) k = k * 10 + (*p - '0');
    if (k > INT_MAX) k = INT_MAX;
    ordinal = int(negative ? -k : k);
  }
};

// Index of the k-th item named nameId counting from the first (k > 0) or the -k-th from the last (k < 0); -1 for
// k = 0, an unknown name, or too few such items.
template <typename Find, typename FindRev> int find_nth(int nameId, int k, int count, Find find, FindRev findRev)
{
  if (nameId < 0 || k == 0) return -1;
  int i = k > 0 ? -1 : count;
  for (int n = k > 0 ? k : -k; n > 0; n--)
  {
    i = k > 0 ? find(nameId, i) : findRev(nameId, i);
    if (i < 0) return -1;
  }
  return i;
}

int find_block(const DataBlock &blk, const Target &t)
{
  return find_nth(
      blk.getNameId(t.name.str()), t.ordinal, int(blk.blockCount()),
      [&](int id, int after) { return blk.findBlock(id, after); },
      [&](int id, int before) { return blk.findBlockRev(id, before); });
}

int find_param(const DataBlock &blk, const Target &t)
{
  return find_nth(
      blk.getNameId(t.name.str()), t.ordinal, int(blk.paramCount()),
      [&](int id, int after) { return blk.findParam(id, after); },
      [&](int id, int before) { return blk.findParamRev(id, before); });
}
} // namespace

bool DataBlockParser::skipBody(DataBlock &blk)
{
  // The body must still be valid text, and its includes are read: it goes into a scratch tree that shares the
  // tree's load flags, include refusal included.
  DataBlock scratch(tmpmem);
  scratch.shared->blkFlags |= blk.flags() & (DataBlockShared::ROBUST_LOAD | DataBlockShared::NO_INCLUDES);
  scratch.shared->setSrcFilename(blk.shared->srcFilename);
  const bool ok = parse(scratch, false);
  currentBlock = &blk;
  return ok;
}

bool DataBlockParser::parseBlockDirective(DataBlock &blk, const char *name)
{
  if (DataBlock::parseOverridesIgnored) return skipBody(blk);
  const char *file = blk.resolveFilename(true);
  const uint32_t count = blk.blockCount();
  DataBlock *target = nullptr;

  if (const char *n = after_prefix(name, "@clone-last:"))
  {
    target = count >= DataBlock::maxBlocksCount ? nullptr : blk.addNewBlock(n);
    if (!target)
    {
      syntaxError("blocks count exceeds maximum value");
      return false;
    }
    if (count > 0) target->setFrom(blk.getBlock(count - 1), nullptr);
  }
  else if (const char *n = after_prefix(name, "@override:"))
  {
    Target t(n);
    const int i = find_block(blk, t);
    if (i >= 0)
      target = blk.getBlock(uint32_t(i));
    else
      logerr("cannot find block <%s> (ordinal %d) for override in file %s", t.name.str(), t.ordinal, file);
  }
  else if (const char *n = after_prefix(name, "@delete:"))
  {
    Target t(n);
    const int i = t.ordinal > 0 ? find_block(blk, t) : -1;
    if (i >= 0)
      blk.removeBlock(uint32_t(i));
    else
      logerr("cannot find block %s (ordinal %d) for deletion in file %s", t.name.str(), t.ordinal, file);
  }
  else if (const char *n = after_prefix(name, "@delete-all:"))
    blk.removeBlock(n);
  else if (strcmp(name, "@override-last") == 0 || strcmp(name, "@delete-last") == 0)
  {
    if (count == 0)
      logerr("cannot find block for %s in file %s", name, file);
    else if (name[1] == 'o')
      target = blk.getBlock(count - 1);
    else
      blk.removeBlock(count - 1);
  }

  if (!target) return skipBody(blk);
  return parse(*target, false);
}

bool DataBlockParser::parseParamDirective(DataBlock &blk, const char *name, int type, TempString &value, bool simple)
{
  if (DataBlock::parseOverridesIgnored) return true;
  const char *file = blk.resolveFilename(true);

  if (const char *n = after_prefix(name, "@override:"))
  {
    Target t(n);
    // The untyped form counts from the first only.
    const int i = simple && t.ordinal <= 0 ? -1 : find_param(blk, t);
    if (i < 0)
    {
      logerr("cannot find param <%s> (ordinal %d) for override in file %s", t.name.str(), t.ordinal, file);
      return true;
    }
    const int oldType = blk.getParamType(uint32_t(i));
    if (oldType == type)
    {
      if (simple)
        blk.setStr(i, value.str());
      else if (blk.addParam(t.name.str(), type, value.str(), value.str() + value.length(), lineNumber, fileName, i) >=
               0)
        blk.removeParam(uint32_t(i) + 1); // the new value takes the old one's place
      return true;
    }
    if (simple || !DataBlock::allowVarTypeChange)
    {
      logerr("different types (%d != %d) of param <%s> (ordinal %d) for override in file %s", type, oldType,
             t.name.str(), t.ordinal, file);
      return true;
    }
    const int nameId = blk.getParamNameId(uint32_t(i));
    for (uint32_t j = blk.paramCount(); j-- > uint32_t(i);)
      if (blk.getParamNameId(j) == nameId) blk.removeParam(j);
    return addValue(blk, t.name.str(), type, value);
  }
  if (const char *n = after_prefix(name, "@delete:"))
  {
    Target t(n);
    const int i = t.ordinal > 0 ? find_param(blk, t) : -1;
    if (i >= 0)
      blk.removeParam(uint32_t(i));
    else
      logerr("cannot find param %s (ordinal %d) for deletion in file %s", t.name.str(), t.ordinal, file);
    return true;
  }
  if (const char *n = after_prefix(name, "@delete-all:"))
  {
    blk.removeParam(n);
    return true;
  }
  // Kept includes and comments read back as the parameters they were written from.
  if (strcmp(name, "@include") == 0 || name[1] == '\f') return addValue(blk, name, type, value);
  return true;
}
