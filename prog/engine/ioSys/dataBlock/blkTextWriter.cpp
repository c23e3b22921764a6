// The BLK text writer: the indented, compact and limited styles, value formats, quoting and the file savers.
#include "blkShared.h"

#include <debug/kor_assert.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_fileIo.h>
#include <ioSys/kor_genIo.h>

#include <charconv>
#include <climits>
#include <stdio.h>
#include <stdlib.h>

namespace
{
inline void put(IGenSave &cb, const char *s, size_t n)
{
  if (n) cb.write(s, int(n));
}
inline void put(IGenSave &cb, const char *s)
{
  put(cb, s, strlen(s));
}

// Two spaces a level, written in runs of up to 8: level 5 puts 8 and then 2. Level 0 and the
// compact style's -1 put nothing.
void write_indent(IGenSave &cb, int level)
{
  static const char spaces[] = "        ";
  for (int n = level > 0 ? level * 2 : 0; n > 0; n -= 8) put(cb, spaces, n < 8 ? n : 8);
}

inline bool is_bare_name_char(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '~' ||
         c == '-' || c == '.';
}

// Kept comments are named "@", form feed and the kind byte.
inline bool is_comment_name(const char *name)
{
  return name && name[0] == '@' && name[1] == '\f';
}

inline bool is_trailing_comment_name(const char *name)
{
  return is_comment_name(name) && (name[2] == 0x11 || name[2] == 0x12);
}

// A float as the shortest text that reads back to the same bits: "%g" where that already does.
int format_real(char *buf, size_t size, float v)
{
  int n = snprintf(buf, size, "%g", double(v));
  // Reading the text back is the test: 0.1 survives "%g", but 16777216 becomes 1.67772e+07, which
  // reads as 16777200, so to_chars writes it instead.
  float back = strtof(buf, nullptr);
  if (memcmp(&back, &v, sizeof(v)) == 0) return n;
  std::to_chars_result r = std::to_chars(buf, buf + size - 1, v);
  *r.ptr = '\0';
  return int(r.ptr - buf);
}

int format_reals(char *buf, size_t size, const float *v, int count)
{
  int n = 0;
  for (int i = 0; i < count; i++)
  {
    if (i) n += snprintf(buf + n, size - n, ", ");
    n += format_real(buf + n, size - n, v[i]);
  }
  return n;
}
} // namespace

void writeString(IGenSave &cb, const char *s)
{
  if (s) put(cb, s);
}

// Text with a line break goes between tripled quotes that stand on their own lines, other text
// between single marks. The mark is the double quote unless the text has double quotes and no
// single ones, which saves escapes: say "hi" is put in single quotes.
void writeStringValue(IGenSave &cb, const char *s)
{
  if (!s) s = "";
  const bool lines = strpbrk(s, "\r\n") != nullptr;
  const bool dq = strchr(s, '"') != nullptr, sq = strchr(s, '\'') != nullptr;
  const char q = dq && !sq ? '\'' : '"';
  const char open[] = {q, q, q, '\n'};
  put(cb, open + (lines ? 0 : 2), lines ? 4 : 1);

  char esc[2] = {'~', 0};
  // Each pass writes the longest run that needs no escape, then the one byte that stopped it,
  // usually escaped with ~: a tab becomes ~t, a tilde ~~.
  for (const char *run = s;;)
  {
    const char *p = run;
    while (*p && *p != '~' && *p != '\t' && *p != q && *p != '\r' && (lines || *p != '\n')) p++;
    put(cb, run, p - run);
    if (!*p) break;
    // Inside tripled quotes a lone quote mark can stand as it is. One followed by another is
    // escaped, so three bare ones never meet and end the text early.
    if (*p == q && lines && p[1] != q)
    {
      put(cb, p, 1);
    }
    else
    {
      esc[1] = *p == '\t' ? 't' : *p == '\r' ? 'r' : *p == '\n' ? 'n' : *p;
      put(cb, esc, 2);
    }
    run = p + 1;
  }

  const char close[] = {'\n', q, q, q};
  put(cb, lines ? close : close + 3, lines ? 4 : 1);
}

namespace
{
// A name goes bare only when all its bytes are bare-name characters. An empty one is quoted too,
// since otherwise nothing would stand before the colon or brace.
void write_name(IGenSave &cb, const char *name)
{
  if (!name) return writeStringValue(cb, "@null");
  const char *p = name;
  while (is_bare_name_char(*p)) p++;
  if (*name && !*p) return put(cb, name, p - name);
  writeStringValue(cb, name);
}

void write_comment(IGenSave &cb, char kind, const char *text)
{
  // Masking out the trailing bit makes 0x12 and 0x02 alike. A line comment gets no end here, so
  // the caller must write a line end before anything else.
  const bool block = (kind & ~0x10) == 2;
  put(cb, block ? "/*" : "//", 2);
  writeString(cb, text);
  if (block) put(cb, "*/", 2);
}

// Line ends of one style; the limited one counts them down and stops when the budget reaches 0.
struct LineEnds
{
  IGenSave &cb;
  bool crlf;
  int *lines;

  // The line end is written before the count drops: with a budget of 3, the third call still
  // writes its end and then returns false. Without a counter the result is always true.
  bool end()
  {
    put(cb, crlf ? "\r\n" : "\n", crlf ? 2 : 1);
    return !lines || --*lines != 0;
  }
};
} // namespace

namespace
{
// The text of a value that is not a string, as the text reader takes it back, into buf; -1 for an unknown type code.
int format_value(char *buf, size_t size, const DataBlock::Param &p, const char *d)
{
  int n = 0;
  switch (p.type)
  {
  case DataBlock::TYPE_INT:
    return snprintf(buf, size, "%d", int(p.v));
  case DataBlock::TYPE_REAL:
  case DataBlock::TYPE_POINT2:
  case DataBlock::TYPE_POINT3:
  case DataBlock::TYPE_POINT4:
  {
    float f[4];
    const int count = p.type == DataBlock::TYPE_REAL ? 1 : int(p.type) - DataBlock::TYPE_POINT2 + 2;
    memcpy(f, d, count * sizeof(float));
    return format_reals(buf, size, f, count);
  }
  case DataBlock::TYPE_IPOINT2:
  case DataBlock::TYPE_IPOINT3:
  case DataBlock::TYPE_IPOINT4:
  {
    int32_t k[4];
    const int count = p.type == DataBlock::TYPE_IPOINT4 ? 4 : int(p.type) - DataBlock::TYPE_IPOINT2 + 2;
    memcpy(k, d, count * sizeof(int32_t));
    for (int c = 0; c < count; c++) n += snprintf(buf + n, size - n, c ? ", %d" : "%d", k[c]);
    return n;
  }
  case DataBlock::TYPE_BOOL:
    return snprintf(buf, size, "%s", (p.v & 0xFF) ? "yes" : "no");
  case DataBlock::TYPE_R3OZEZOD:
    // The top byte, which read_color takes as the fourth number, is written last, so the text
    // reads back in the same order: 0xFF102030 gives 16, 32, 48, 255.
    return snprintf(buf, size, "%d, %d, %d, %d", int((p.v >> 16) & 0xFF), int((p.v >> 8) & 0xFF), int(p.v & 0xFF),
                    int(p.v >> 24));
  case DataBlock::TYPE_MATRIX:
  {
    float f[12];
    memcpy(f, d, sizeof(f));
    n = snprintf(buf, size, "[");
    for (int g = 0; g < 4; g++)
    {
      n += snprintf(buf + n, size - n, g ? " [" : "[");
      n += format_reals(buf + n, size - n, f + g * 3, 3);
      n += snprintf(buf + n, size - n, "]");
    }
    return n + snprintf(buf + n, size - n, "]");
  }
  case DataBlock::TYPE_INT64:
  {
    int64_t v;
    memcpy(&v, d, sizeof(v));
    return snprintf(buf, size, "%lld", (long long)v);
  }
  default:
    return -1;
  }
}
} // namespace

// Writes the parameters in stored order and counts in written those that are not skipped. False
// means that the line budget ran out, and writeText passes that up without writing the blocks.
template <bool limited> bool DataBlock::writeParamsText(IGenSave &cb, int level, int *lines, uint32_t &written) const
{
  LineEnds eol{cb, !limited && level >= 0, limited ? lines : nullptr};
  const bool keepComments = parseCommentsAsParams;
  // Must agree with childCompactOne in writeBlocksText: that one decides the line end after the
  // opening brace, this one the single parameter's space and semicolon.
  const bool compactOne = paramsCount == 1 && blocksCount == 0 && (level < 0 || writeOneParamBlockCompact);
  // Room for the longest value, a matrix: 12 floats of at most 15 characters plus commas, spaces
  // and brackets stay under 210.
  char buf[256];

  bool noIndent = false;
  for (uint32_t i = 0; i < paramsCount; i++)
  {
    const Param &p = param(i);
    const char *name = getName(paramNameId(p));
    const bool isString = p.type == TYPE_STRING;
    if (isString && is_comment_name(name) && !keepComments) continue;
    written++;
    if (level > 0 && !noIndent) compactOne ? put(cb, " ", 1) : write_indent(cb, level);
    noIndent = false;

    if (isString && name && strcmp(name, "@include") == 0)
    {
      put(cb, "include ", 8);
      writeStringValue(cb, paramString(p));
      if (!eol.end()) return false;
      continue;
    }
    if (isString && is_comment_name(name))
    {
      write_comment(cb, name[2], paramString(p));
      if (!eol.end()) return false;
      continue;
    }

    write_name(cb, name);
    put(cb, ":", 1);
    put(cb, blk_type_short_id(int(p.type)));
    put(cb, "=", 1);
    if (isString)
      writeStringValue(cb, paramString(p));
    else
    {
      int n = format_value(buf, sizeof(buf), p, getParamData(p));
      if (n < 0)
      {
        if (kor_assert_failed(false, __FILE__, __LINE__, __FUNCTION__, "0", "%u[%s]:%u=%u (%s)", p.nameId,
                              name ? name : "", unsigned(p.type), p.v,
                              cb.getTargetName() ? cb.getTargetName() : "<null>"))
          kor_debug_trap();
        n = 0;
      }
      put(cb, buf, n);
    }

    // The semicolon ends a single parameter on the line of its braces. Otherwise a trailing
    // comment kept next takes a space in place of the line end, as in a:i=1 //note, and noIndent
    // stops the next pass from indenting it.
    if (compactOne)
      put(cb, ";", 1);
    else if (keepComments && i + 1 < paramsCount && param(i + 1).type == TYPE_STRING &&
             is_trailing_comment_name(getName(paramNameId(param(i + 1)))))
    {
      put(cb, " ", 1);
      noIndent = true;
    }
    else if (!eol.end())
      return false;
  }
  return true;
}

template <bool limited>
bool DataBlock::writeBlocksText(IGenSave &cb, int level, int *lines, int depth, bool emptyLineDue) const
{
  LineEnds eol{cb, !limited && level >= 0, limited ? lines : nullptr};
  const bool keepComments = parseCommentsAsParams;
  const int childLevel = level < 0 ? -1 : level + 1;
  for (uint32_t j = 0; j < blocksCount; j++)
  {
    const DataBlock &b = *getBlock(j);
    const char *name = b.getBlockName();
    if (is_comment_name(name))
    {
      if (!keepComments) continue;
      // At the top level and in the compact style a comment gets no empty line before it; one that
      // is due waits for the next ordinary block.
      if (level > 0)
      {
        if (emptyLineDue && !eol.end()) return false;
        emptyLineDue = false;
        write_indent(cb, level);
      }
      const char *text = b.paramsCount && b.getParamType(0) == TYPE_STRING ? b.getStr(0) : "";
      write_comment(cb, name[2], text);
      if (!eol.end()) return false;
      continue;
    }

    if (emptyLineDue && !eol.end()) return false;
    emptyLineDue = false;
    write_indent(cb, level);
    write_name(cb, name);
    if (b.paramsCount == 0 && b.blocksCount == 0)
    {
      put(cb, "{}", 2);
      if (!eol.end()) return false;
      continue;
    }
    // The depth falls by one a level and cuts only at exactly 1: starting from 2, the top blocks
    // are opened and their non-empty children become { ... }. Starting from 0 or below, it never
    // cuts.
    if (limited && depth == 1)
    {
      put(cb, "{ ... }", 7);
      if (!eol.end()) return false;
      continue;
    }

    const bool childCompactOne =
        b.paramsCount == 1 && b.blocksCount == 0 && (childLevel < 0 || writeOneParamBlockCompact);
    put(cb, "{", 1);
    if (!childCompactOne && !eol.end()) return false;
    if (!b.writeText<limited>(cb, childLevel, lines, depth - 1)) return false;
    if (level >= 1) childCompactOne ? put(cb, " ", 1) : write_indent(cb, level);
    put(cb, "}", 1);
    if (childCompactOne && writeOneParamBlockCompact)
    {
      // A one-line block ends in a bare line feed, even where the style uses CR LF, and no empty
      // line follows it.
      LineEnds lf{cb, false, eol.lines};
      if (!lf.end()) return false;
      continue;
    }
    if (!eol.end()) return false;
    // The empty line parts this block from the next one, so none is put before the closing brace.
    if (j + 1 < blocksCount && level >= 0 && !eol.end()) return false;
  }
  return true;
}

template <bool limited> bool DataBlock::writeText(IGenSave &cb, int level, int *lines, int depth) const
{
  uint32_t written = 0;
  if (!writeParamsText<limited>(cb, level, lines, written)) return false;
  // Below the compact style's top, an empty line parts the parameters written from the first child.
  return writeBlocksText<limited>(cb, level, lines, depth, level >= 0 && written > 0);
}

template bool DataBlock::writeText<false>(IGenSave &, int, int *, int) const;
template bool DataBlock::writeText<true>(IGenSave &, int, int *, int) const;

bool DataBlock::saveToTextStream(IGenSave &cb) const
{
  try
  {
    // The result can be ignored: with no line counter, only an exception stops the writer early.
    writeText<false>(cb, 0, nullptr, 0);
    return true;
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
}

bool DataBlock::saveToTextStreamCompact(IGenSave &cb) const
{
  try
  {
    writeText<false>(cb, -1, nullptr, 0);
    return true;
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
}

namespace
{
bool save_to_file(const DataBlock &blk, const char *fileName, bool (DataBlock::*save)(IGenSave &) const)
{
  FullFileSaveCB cb(fileName);
  if (!cb.fileHandle) return false;
  bool ok = (blk.*save)(cb);
  // The close comes first so that it also runs after a failed save, and its own failure fails the
  // whole save.
  return cb.close() && ok;
}
} // namespace

bool dblk::save_to_text_file(const DataBlock &blk, const char *fileName)
{
  return save_to_file(blk, fileName, &DataBlock::saveToTextStream);
}

bool dblk::save_to_text_file_compact(const DataBlock &blk, const char *fileName)
{
  return save_to_file(blk, fileName, &DataBlock::saveToTextStreamCompact);
}

// True when the line limit did not cut the text, even if the depth limit left out blocks; a text
// cut by lines ends in a line of dots. A negative line limit means INT_MAX, and an init_indent of
// -1 selects the compact form.
bool dblk::print_to_text_stream_limited(const DataBlock &blk, IGenSave &cb, int max_out_line_num, int max_level_depth,
                                        int init_indent)
{
  int lines = max_out_line_num < 0 ? INT_MAX : max_out_line_num;
  try
  {
    if (blk.writeText<true>(cb, init_indent, &lines, max_level_depth)) return true;
    put(cb, "...\n", 4);
    return false;
  }
  catch (const IGenSave::SaveException &)
  {
    return false;
  }
}
