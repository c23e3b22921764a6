// The reader of semicolon-separated localization files: fields, the header row, and the one- and multi-column walks.
#include <localization/kor_locTable.h>

#include <debug/kor_log.h>
#include <memory/kor_memBase.h>

#include <algorithm>
#include <emmintrin.h>
#include <stdint.h>
#include <string.h>

bool (*kor_on_duplicate_loc_key)(const char *key) = nullptr;
const char *LocalizationTable::lastFileNameForDebug = nullptr;

namespace
{
// Keys and header fields hold at most MAX_KEY_LEN decoded bytes; a longer key up to MAX_REPORTED_KEY_LEN bytes is
// shown whole in its report.
constexpr int MAX_KEY_LEN = 255;
constexpr int MAX_REPORTED_KEY_LEN = 4096;

// The first byte at or after p that is one of Stops, or end; sixteen bytes at a time while they last.
template <char... Stops> inline const char *find_stop(const char *p, const char *end)
{
  for (; end - p >= 16; p += 16)
  {
    __m128i bytes = _mm_loadu_si128((const __m128i *)p), hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(Stops)))), ...);
    if (int mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(unsigned(mask));
  }
  while (p < end && ((*p != Stops) && ...)) p++;
  return p;
}

// The stops of a run of plain bytes in an unquoted field, in a quoted field, and in a row-end scan.
inline const char *skip_unquoted(const char *p, const char *end)
{
  return find_stop<';', '\r', '\n', '\\', '\0'>(p, end);
}
inline const char *skip_quoted(const char *p, const char *end)
{
  return find_stop<'"', '\\', '\0'>(p, end);
}
inline const char *skip_to_row_stop(const char *p, const char *end)
{
  return find_stop<'"', '\r', '\n'>(p, end);
}

const char *file_name()
{
  return LocalizationTable::lastFileNameForDebug ? LocalizationTable::lastFileNameForDebug : "";
}

inline bool at_field_end(const char *p, const char *end)
{
  return p >= end || *p == ';' || *p == '\r' || *p == '\n' || *p == 0;
}

inline bool at_row_break(const char *p, const char *end)
{
  return p >= end || *p == '\r' || *p == '\n' || *p == 0;
}

inline void skip_separator(const char *&p, const char *end)
{
  if (p < end && *p == ';') p++;
}

// Decoded output of a field: up to `cap` bytes go to `out` (when there is one); `len` counts them all.
struct FieldOut
{
  char *out;
  int cap;
  int len = 0;

  void put(const char *s, size_t n)
  {
    if (out && len < cap) memcpy(out + len, s, std::min(n, size_t(cap - len)));
    len += int(n);
  }
  void put(char c) { put(&c, 1); }
};

// A backslash pair at p: "\r", "\n" and "\t" decode to their control byte; any other backslash stays itself and
// the byte after it is read normally.
inline void put_backslash(const char *&p, const char *end, FieldOut &f)
{
  char next = p + 1 < end ? p[1] : 0;
  char decoded = next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : 0;
  f.put(decoded ? decoded : '\\');
  p += decoded ? 2 : 1;
}

// Walks the field at p and moves p behind it; returns the decoded length. A quote left open is reported when `warn`.
int read_field(const char *&p, const char *end, char *out, int cap, bool warn)
{
  FieldOut f{out, cap};
  if (p >= end || *p != '"')
  {
    for (;;)
    {
      const char *q = skip_unquoted(p, end);
      f.put(p, size_t(q - p));
      p = q;
      if (p >= end || *p != '\\') return f.len;
      put_backslash(p, end, f);
    }
  }

  const char *start = p++;
  for (;;)
  {
    const char *q = skip_quoted(p, end);
    f.put(p, size_t(q - p));
    p = q;
    if (p >= end || *p == 0)
    {
      if (warn) logwarn("missing terminating quote in CSV item (%s):\n%.*s", file_name(), int(end - start), start);
      return f.len;
    }
    if (*p == '\\')
      put_backslash(p, end, f);
    else if (p + 1 < end && p[1] == '"')
    {
      f.put('"');
      p += 2;
    }
    else
    {
      p++;
      return f.len;
    }
  }
}

// After a field only blanks may come before the separator or the line break.
void after_field(const char *&p, const char *end, const char *field_start)
{
  if (at_field_end(p, end)) return;
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\v')) p++;
  if (at_field_end(p, end)) return;
  size_t shown = std::min(size_t(p - field_start) + 17, size_t(end - field_start));
  logerr("parse error at <%.*s>, missing ';' or <CR> after field", int(shown), field_start);
}

void pass_field(const char *&p, const char *end)
{
  const char *start = p;
  read_field(p, end, nullptr, 0, true);
  after_field(p, end, start);
}

// Reads the field at p into `field`; false (after a report) when it is longer than a key may be.
bool read_key_field(const char *&p, const char *end, char (&field)[MAX_KEY_LEN + 1], int &len)
{
  const char *start = p;
  len = read_field(p, end, field, MAX_KEY_LEN, true);
  after_field(p, end, start);
  field[std::min(len, MAX_KEY_LEN)] = 0;
  return len <= MAX_KEY_LEN;
}

enum class RowEnd
{
  BREAK,
  TEXT_END,
  TEXT_END_IN_QUOTES,
};

// Moves p past the line break that ends the row, stepping over quoted runs.
RowEnd next_row(const char *&p, const char *end)
{
  bool inQuotes = false;
  for (;; p++)
  {
    p = skip_to_row_stop(p, end);
    if (p >= end) return inQuotes ? RowEnd::TEXT_END_IN_QUOTES : RowEnd::TEXT_END;
    if (*p == '"')
    {
      if (p + 1 < end && p[1] == '"')
        p++;
      else
        inQuotes = !inQuotes;
      continue;
    }
    if (inQuotes) continue;
    p += *p == '\r' && p + 1 < end && p[1] == '\n' ? 2 : 1;
    return RowEnd::BREAK;
  }
}

// Moves p behind the quoted run that opens at p.
void skip_quoted_run(const char *&p, const char *end)
{
  for (p++; p < end; p += 2)
  {
    p = (const char *)memchr(p, '"', size_t(end - p));
    if (!p) break;
    if (p + 1 >= end || p[1] != '"')
    {
      p++;
      return;
    }
  }
  p = end;
}

struct RowCount
{
  int rows;
  const char *secondRow; // null without a line break
};

// Counts the rows: line breaks outside quoted runs, and one more when bytes follow the last break.
RowCount count_rows(const char *p, const char *end)
{
  RowCount rc = {0, nullptr};
  const char *afterLastBreak = p;
  while ((p = skip_to_row_stop(p, end)) < end)
  {
    if (*p == '"')
    {
      if (p + 1 < end && p[1] == '"')
        p += 2;
      else
        skip_quoted_run(p, end);
      continue;
    }
    p += *p == '\r' && p + 1 < end && p[1] == '\n' ? 2 : 1;
    rc.rows++;
    if (!rc.secondRow) rc.secondRow = p;
    afterLastBreak = p;
  }
  if (afterLastBreak < end) rc.rows++;
  return rc;
}

// Passes over the header row; false when nothing follows its line break. Without any break nothing is skipped.
bool skip_header_row(const char *&p, const char *end, RowCount &rc)
{
  if (rc.secondRow)
  {
    if (rc.secondRow >= end) return false;
    p = rc.secondRow;
  }
  rc.rows--;
  return true;
}

void skip_bom(char *&text, int &len)
{
  if (len > 2 && (uint8_t)text[0] == 0xEF && (uint8_t)text[1] == 0xBB && (uint8_t)text[2] == 0xBF)
  {
    text += 3;
    len -= 3;
  }
}

void report_long_key(const char *start, const char *end, int len)
{
  if (len > MAX_REPORTED_KEY_LEN)
  {
    logerr("key longer than 4096 bytes in CSV");
    return;
  }
  char key[MAX_REPORTED_KEY_LEN + 1];
  read_field(start, end, key, MAX_REPORTED_KEY_LEN, false);
  key[len] = 0;
  logerr("Too long key in CSV, len = %d, key = %s", len, key);
}

// Reads the key of a row into `key` and resolves it with the receiver; false when the row is to be skipped.
bool read_row_key(const char *&p, const char *end, char (&key)[MAX_KEY_LEN + 1], ICsvParserCB *cb, bool full, int &id)
{
  const char *start = p;
  int len = 0;
  if (!read_key_field(p, end, key, len))
  {
    report_long_key(start, end, len);
    return false;
  }
  if (len == 0) return false;

  id = cb->getKey(key, full);
  if (id >= 0) return !kor_on_duplicate_loc_key || kor_on_duplicate_loc_key(key);
  char *copy = cb->addKey(id, len + 1);
  memcpy(copy, key, size_t(len) + 1);
  cb->onKeyProcessed(id, copy, full);
  id = cb->getKey(key, full);
  return true;
}

// Measures the value at p, fills a buffer of the receiver with it and hands it back.
void read_value(const char *&p, const char *end, ICsvParserCB *cb, int id, int lang_idx)
{
  const char *start = p, *q = p;
  int len = read_field(q, end, nullptr, 0, true);
  char *buf = cb->addValue(id, len + 1, lang_idx);
  read_field(p, end, buf, len, false);
  buf[len] = 0;
  after_field(p, end, start);
  cb->onValueProcessed(id, buf);
}

// The line break that ends the header row, stepping over quoted runs; null when there is none.
const char *first_row_end(const char *p, const char *end)
{
  while ((p = skip_to_row_stop(p, end)) < end)
  {
    if (*p != '"') return p;
    skip_quoted_run(p, end);
  }
  return nullptr;
}

bool header_matches(const char *field, const char *lang, size_t lang_len)
{
  const char *lt = strchr(field, '<');
  if (lt && strncmp(lt + 1, lang, lang_len) == 0) return true;
  return strncmp(field, lang, lang_len) == 0;
}
} // namespace

int LocalizationTable::getColForLang(char *text, int len, const char *lang)
{
  if (!text || len <= 0) return -1;
  skip_bom(text, len);
  const char *p = text, *end = text + len;
  const char *rowEnd = first_row_end(p, end);
  if (!rowEnd || rowEnd == text) return -1;

  if (!lang) lang = "";
  size_t langLen = strlen(lang);
  char field[MAX_KEY_LEN + 1];
  int fieldLen = 0;
  const char *longHeader = "CSV header is too long, make sure the CSV separator is semicolon";
  if (!read_key_field(p, end, field, fieldLen)) logerr(longHeader);
  for (int col = 0; p < rowEnd && !at_row_break(p, end); col++)
  {
    skip_separator(p, end);
    if (!read_key_field(p, end, field, fieldLen))
      logerr(longHeader);
    else if (header_matches(field, lang, langLen))
      return col;
  }
  return -1;
}

bool LocalizationTable::parseCsvV2(char *buffer, int len, int lang_col, ICsvParserCB *cb, bool skip_header)
{
  if (!buffer || len < 0) len = 0;
  skip_bom(buffer, len);
  if (len == 0) return !skip_header;
  const char *p = buffer, *end = buffer + len;
  RowCount rc = count_rows(p, end);
  if (skip_header && !skip_header_row(p, end, rc)) return false;

  char key[MAX_KEY_LEN + 1];
  for (int row = 1; row <= rc.rows && p < end; row++)
  {
    int id = -1;
    bool read = read_row_key(p, end, key, cb, false, id);
    if (p >= end)
    {
      logerr("unexpected end in row %d (%s), %s", row, key, file_name());
      return false;
    }
    for (int col = 0; col < lang_col; col++)
    {
      skip_separator(p, end);
      pass_field(p, end);
      if (p >= end)
      {
        logerr("unexpected end in row %d (%s), lang column %d, %s", row, key, col + 1, file_name());
        return false;
      }
    }
    if (*p == ';' && p + 1 == end)
    {
      logerr("unexpected end in row %d (%s), %s", row, key, file_name());
      return false;
    }
    skip_separator(p, end);
    if (read)
      read_value(p, end, cb, id, -1);
    else
      pass_field(p, end);

    RowEnd e = next_row(p, end);
    if (e == RowEnd::TEXT_END_IN_QUOTES)
    {
      logerr("Non-paired quotation marks in row %d (%s), %s", row, key, file_name());
      return false;
    }
    if (e == RowEnd::TEXT_END) return true;
  }
  return true;
}

bool LocalizationTable::parseCsvV2Full(char *buffer, int len, kor::Span<const int> lang_col, ICsvParserCB *cb,
                                       bool skip_header)
{
  int maxCol = -1;
  for (int col : lang_col) maxCol = std::max(maxCol, col);
  if (maxCol < 0)
  {
    logerr("parseCsvV2Full found no required translations");
    return false;
  }
  kor::Vector<int> colToLang{kor::MemPtrAllocator(tmpmem)};
  colToLang.resize(size_t(maxCol) + 1, -1);
  for (size_t i = 0; i < lang_col.size(); i++)
    if (lang_col[i] >= 0) colToLang[lang_col[i]] = int(i);

  if (!buffer || len < 0) len = 0;
  skip_bom(buffer, len);
  const char *p = buffer, *end = buffer + len;
  RowCount rc = count_rows(p, end);
  if (skip_header && !skip_header_row(p, end, rc)) return false;
  cb->reserve(rc.rows);

  char key[MAX_KEY_LEN + 1];
  for (int row = 1; row <= rc.rows && p < end; row++)
  {
    int id = -1;
    bool read = read_row_key(p, end, key, cb, true, id);
    for (int col = 0; col <= maxCol; col++)
    {
      skip_separator(p, end);
      if (read && colToLang[col] >= 0)
        read_value(p, end, cb, id, colToLang[col]);
      else
        pass_field(p, end);
    }

    RowEnd e = next_row(p, end);
    if (e == RowEnd::TEXT_END_IN_QUOTES)
    {
      logerr("Non-paired quotation marks in csv file %s", file_name());
      return false;
    }
    if (e == RowEnd::TEXT_END) return true;
  }
  return true;
}
