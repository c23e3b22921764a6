// The localization file reader: fields, quotes and escapes, the header row, both walks, files written by Python's
// csv module, and load_col_from_csv.
#include <localization/kor_locTable.h>

#include "locTestUtil.h"

#include <memory/kor_memBase.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
// Feeds small CSV texts to the two parser walks, one column or several languages at once, and
// compares what arrives with the expected rows, log text and return value. The helpers run a parse
// with a fresh Recorder and LogCapture and pack the outcome into this struct, so a case is a line
// in a table. Further tests cover the search for a language's column in the header, a round trip
// through Python's csv writer, and the loading of one column from a file on disk.
struct Parsed
{
  bool ok;
  std::string rows;
  std::string log;
  int deliveries;
  int reserved;
};

// The text comes by value, so the parser gets a writable buffer of its own and the caller's string
// stays as it was.
Parsed parse_col(std::string text, int col, bool skip_header = true)
{
  LogCapture log;
  Recorder r;
  bool ok = LocalizationTable::parseCsvV2(text.data(), int(text.size()), col, &r, skip_header);
  // The log has to be read here, while the capture is alive. dump() without an argument looks up
  // the values stored under language index -1.
  return {ok, r.dump(), log.all(), r.deliveries, r.reserved};
}

// The rows of every requested language, languages separated by " / ".
Parsed parse_full(std::string text, std::vector<int> cols, bool skip_header = true)
{
  LogCapture log;
  Recorder r;
  bool ok = LocalizationTable::parseCsvV2Full(text.data(), int(text.size()),
                                              kor::Span<const int>(cols.data(), cols.size()), &r, skip_header);
  std::string rows;
  // All languages share one key list, so a key that has no value in some language still shows
  // there as a bare key, as in "k / k=a / k=b".
  for (size_t i = 0; i < cols.size(); i++) rows += (i ? " / " : "") + r.dump(int(i));
  return {ok, rows, log.all(), r.deliveries, r.reserved};
}
} // namespace

TEST(CsvParser, OneColumn)
{
  struct Case
  {
    // A std::string rather than a C string, because one case holds a NUL byte in the middle of a
    // field and has to carry its length, 15.
    std::string text;
    // Counts from the field after the key: in "k;a;b", 0 is a and 1 is b.
    int col;
    bool ok;
    std::string rows;
    std::string log; // a text the log must hold, or "" for an empty log
  };
  // The longest key that is accepted. One more character makes 256, which is logged and costs only
  // that row; the next row is still read.
  const std::string key255(255, 'k');
  // A failed parse keeps what it has already delivered: with "k;a" and then "m;b;c" read at column
  // 3, k arrives with an empty text, m stays a key without a value, and the result is false. Row
  // numbers in the messages count the header as row 0. Only the escapes for line feed, tab and
  // carriage return are decoded; a backslash before a quote or another backslash stays, and it
  // does not keep a quote from closing its field.
  const Case cases[] = {
      {"\xEF\xBB\xBF", 0, false, "", ""},
      {"key;English\n", 0, false, "", ""},
      {"key;English", 0, true, "", ""},
      {"key;English\n\nk;v\n;lost\n", 0, true, "k=v", ""},
      {"h\nk\n", 0, true, "k=", ""},
      {"h\r\nk;v\r\nk2;w\r\n", 0, true, "k=v|k2=w", ""},
      {"h\rk;v\rk2;w", 0, true, "k=v|k2=w", ""},
      // Quotes, doubled quotes and escapes; a line break inside quotes is part of the field.
      {"h\n\"a\"\"b\";\"x\\ny\"\n", 0, true, "a\"b=x\ny", ""},
      {"h\n\"a\"\"b\";\"x\ny\"\nnext;n\n", 0, true, "a\"b=x\ny|next=n", ""},
      {"h\nk;a\\\\b\\\"c\\td\\r\n", 0, true, "k=a\\\\b\\\"c\td\r", ""},
      {"h\nk;\"x\\\";y\n", 0, true, "k=x\\", ""},
      {"h\nk;\"x\\\";y\n", 1, true, "k=y", ""},
      {"h\nk;5\" screen\n", 0, true, "k=5\" screen", ""},
      // Stray bytes after a closing quote become a field of their own.
      {"h\nk;\"txt\" ab;next\n", 0, true, "k=txt",
       "E: parse error at <\"txt\" ab;next\n>, missing ';' or <CR> after field"},
      {"h\nk;\"txt\" ab;next\n", 1, true, "k=ab", "parse error at"},
      {"h\nk;\"txt\"  ;next\n", 1, true, "k=next", ""},
      // A row that ends before the column gives the empty text.
      {"h\nk;a\n", 2, true, "k=", ""},
      // The last row is read without a line end, but a text that ends before the value's field is cut.
      {"h\nk;v", 0, true, "k=v", ""},
      {"h\nk", 0, false, "k", "E: unexpected end in row 1 (k), \n"},
      {"h\nk;", 0, false, "k", "E: unexpected end in row 1 (k), \n"},
      {"h\nk;a;", 1, false, "k", "E: unexpected end in row 1 (k), \n"},
      {"h\nk;a", 1, false, "k", "E: unexpected end in row 1 (k), lang column 1, \n"},
      {"h\nk;a\nm;b;c", 3, false, "k=|m", "E: unexpected end in row 2 (m), lang column 2, \n"},
      {"h\nk;\"abc", 0, true, "k=abc", "W: missing terminating quote in CSV item ():\n\"abc"},
      {std::string("h\nk;ab\0cd\nk2;v\n", 15), 0, true, "k=ab|k2=v", ""},
      {"h\nk;v;\"open\nx\n", 0, false, "k=v", "E: Non-paired quotation marks in row 1 (k), "},
      {"h\n" + key255 + ";v\n", 0, true, key255 + "=v", ""},
      {"h\n" + key255 + "k;v\nnext;n\n", 0, true, "next=n",
       "E: Too long key in CSV, len = 256, key = " + key255 + "k\n"},
      {"h\n" + std::string(5000, 'k') + ";v\nnext;n\n", 0, true, "next=n", "E: key longer than 4096 bytes in CSV\n"},
  };
  for (const Case &c : cases)
  {
    Parsed p = parse_col(c.text, c.col);
    EXPECT_EQ(p.ok, c.ok) << c.text;
    EXPECT_EQ(p.rows, c.rows) << c.text;
    // A given text only has to occur somewhere in the log, but an empty one demands that nothing
    // at all was logged.
    if (!c.log.empty())
      EXPECT_NE(p.log.find(c.log), std::string::npos) << c.text << "\n" << p.log;
    else
      EXPECT_EQ(p.log, "") << c.text;
  }
}

TEST(CsvParser, HeaderRowAsData)
{
  // A text of nothing but the byte order mark is accepted when no header has to be skipped; with
  // skipping, the same text fails in the table above.
  EXPECT_TRUE(parse_col("\xEF\xBB\xBF", 0, false).ok);
  Parsed p = parse_col("\xEF\xBB\xBF"
                       "key;English\nk;v",
                       0, false);
  EXPECT_TRUE(p.ok);
  // The first key is plain "key", which shows that the byte order mark is removed even when the
  // first row counts as data.
  EXPECT_EQ(p.rows, "key=English|k=v");
}

TEST(CsvParser, RepeatedKeys)
{
  Parsed p = parse_col("h\nk;one\nk;two\n", 0);
  // Both values are delivered, and the second overwrites the first in the recorder.
  EXPECT_EQ(p.rows, "k=two");
  EXPECT_EQ(p.deliveries, 2);

  // The hook decides for each repeated key: false keeps the earlier value, true lets the later one
  // through. So k is delivered once and m twice, which makes 3.
  kor_on_duplicate_loc_key = [](const char *key) { return std::string(key) != "k"; };
  p = parse_col("h\nk;one\nk;two\nm;1\nm;2\n", 0);
  // The hook is global, so it is taken out before the checks; otherwise it would act on the tests
  // that follow.
  kor_on_duplicate_loc_key = nullptr;
  EXPECT_EQ(p.rows, "k=one|m=2");
  EXPECT_EQ(p.deliveries, 3);
}

TEST(CsvParser, SeveralColumns)
{
  struct Case
  {
    std::string text;
    // The index in this list is the language index and the number is its column; -1 marks a
    // language that the file lacks.
    std::vector<int> cols;
    bool ok;
    const char *rows;
    // The row count announced through reserve(). -1000 is the recorder's starting value and means
    // that reserve() was never called, which differs from an announced 0.
    int reserved;
    const char *log;
  };
  // The count leaves out the header, includes a last row without a line end, and takes a row with
  // a CR LF inside quotes as one. When no language has a column, the parse fails before anything
  // is reserved or recorded.
  const Case cases[] = {
      // Column 1 is language 0, column 0 language 2; the other columns are passed over.
      {"h;c0;c1;c2\nk;a;b;c\n", {1, -1, 0}, true, "k=b / k / k=a", 1, ""},
      {"h;c0;c1\nk;x\n", {0, 1}, true, "k=x / k=", 1, ""},
      // Languages 0 and 2 share column 1: the later one gets it, the earlier one reads nothing.
      {"h;c0;c1\nk;a;b\n", {1, 0, 1}, true, "k / k=a / k=b", 1, ""},
      {"h;c0\nk;a\nk2;b", {0}, true, "k=a|k2=b", 2, ""},
      {"h;c0\r\nk;\"a;\r\nb\"\r\n", {0}, true, "k=a;\r\nb", 1, ""},
      {"key;English", {0}, true, "", 0, ""},
      {"key;English\n", {0}, false, "", -1000, ""},
      {"h;c0\nk;a;\"b\nk2;c\n", {0}, false, "k=a", 1, "E: Non-paired quotation marks in csv file \n"},
      {"h;c0\nk;a\n", {}, false, "", -1000, "E: parseCsvV2Full found no required translations"},
      {"h;c0\nk;a\n", {-1, -1}, false, " / ", -1000, "E: parseCsvV2Full found no required translations"},
  };
  for (const Case &c : cases)
  {
    Parsed p = parse_full(c.text, c.cols);
    EXPECT_EQ(p.ok, c.ok) << c.text;
    EXPECT_EQ(p.rows, c.rows) << c.text;
    EXPECT_EQ(p.reserved, c.reserved) << c.text;
    if (*c.log)
      EXPECT_NE(p.log.find(c.log), std::string::npos) << c.text << "\n" << p.log;
    else
      EXPECT_EQ(p.log, "") << c.text;
  }
}

TEST(CsvParser, LanguageColumn)
{
  struct Case
  {
    std::string header;
    const char *lang;
    // Counted from the field after the key, as the parse functions expect it; -1 when the language
    // is not found.
    int col;
  };
  // Angle brackets around a name and a suffix such as " (US)" do not hinder the match, and an
  // empty language takes column 0. The key field itself is never a match. Only the first line is
  // searched, and it must have a line end, but a line break inside quotes does not end it.
  const Case cases[] = {
      {"key;<English>;<Russian>\n", "English", 0},
      {"key;<English>;<Russian>\n", "Russian", 1},
      {"key;<English>;<Russian>\n", "German", -1},
      {"key;English (US);Russian\n", "English", 0},
      {"key;Russian;English\nrow", "English", 1},
      {"key;English;German\n", "", 0},
      {"\xEF\xBB\xBFkey;English;German\r\n", "German", 1},
      {"key;\"Eng\nlish\";Russian\n", "Russian", 1},
      {"key\n", "key", -1},
      {"key;English", "English", -1},
      {"\nkey;English\n", "English", -1},
      {"", "English", -1},
  };
  LocalizationTable table;
  for (const Case &c : cases)
  {
    // Copied into a non-const string because the call is given a writable pointer.
    std::string text = c.header;
    EXPECT_EQ(table.getColForLang(text.data(), int(text.size()), c.lang), c.col) << c.header << " " << c.lang;
  }
}

TEST(CsvParser, LongHeaderFieldIsReportedNotFatal)
{
  LocalizationTable table;
  LogCapture log;
  // Without semicolons the whole line is one field of 4 + 300 + 8 = 312 characters, so there is no
  // language column to find.
  std::string commas = "key," + std::string(300, 'x') + ",English\nk,v\n";
  EXPECT_EQ(table.getColForLang(commas.data(), int(commas.size()), "English"), -1);
  std::string middle = "key;" + std::string(300, 'x') + ";English\n";
  // The long field is reported here too, but it still counts as column 0 and the search goes on to
  // English at 1.
  EXPECT_EQ(table.getColForLang(middle.data(), int(middle.size()), "English"), 1);
  EXPECT_EQ(log.count("E: CSV header is too long, make sure the CSV separator is semicolon"), 2) << log.all();
}

namespace
{
typedef std::vector<std::vector<std::string>> Rows;

// Hex digits let fields with spaces, quotes, semicolons and line breaks pass through a file split
// at spaces and line ends.
std::string hex(const std::string &s)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, UTF-8 bytes would be negative and index outside
  // the digits. The byte 0x6b becomes "6b".
  for (unsigned char c : s) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// The rows as Python's csv.writer with delimiter ';' writes them.
std::string python_csv(const TempDir &dir, const Rows &rows, const char *terminator)
{
  std::string spec;
  for (const auto &row : rows)
  {
    for (size_t i = 0; i < row.size(); i++) spec += (i ? " " : "") + hex(row[i]);
    spec += "\n";
  }
  std::string src = dir.write("rows.txt", spec), dst = dir.file("out.csv");
  // The terminator is passed as backslash-letter pairs, not as real line breaks, and the single
  // quotes keep the shell from changing it. The timeout stops a hanging interpreter from blocking
  // the test run.
  std::string cmd =
      std::string("timeout 60 python3 '") + KOR_WRITE_CSV + "' '" + src + "' '" + dst + "' '" + terminator + "'";
  // A fatal assertion cannot be used in a function that returns a value; the caller stops on an
  // empty result instead.
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  return read_file(dst);
}
} // namespace

TEST(CsvParser, ReadsWhatPythonWrites)
{
  // The first row is the header and the first field of each row is the key, so the text of
  // language n is at field n + 1.
  const Rows rows = {
      {"key", "English", "Russian", "German"},
      {"greeting", "Hello; world", "Привет", "Hallo"},
      {"quote", "He said \"hi\"", "\"", "\"\""},
      // Python leaves a lone CR unquoted unless the line end has one, so every CR here comes with a LF.
      {"multiline", "line 1\nline 2", "a\r\nb", "x\r\n\r\ny"},
      {"empty", "", "только", ""},
      {"spaces", "  padded  ", " ", "tab\there"},
      {"semi;key", ";", ";;", "end;"},
      {"quoted \"key\"", "v1", "v2", "v3"},
      {"utf8", "日本語", "ÄÖÜ", "emoji 😀"},
      {"last", "l1", "l2", "l3"},
  };
  TempDir dir;
  for (const char *terminator : {"\\r\\n", "\\n"})
  {
    const std::string written = python_csv(dir, rows, terminator);
    ASSERT_FALSE(written.empty());
    for (bool finalBreak : {true, false})
    {
      std::string text = written;
      // Removes the final line break only: the last field is "l3", so no line break that belongs
      // to a text is lost.
      if (!finalBreak) text.erase(text.find_last_not_of("\r\n") + 1);
      SCOPED_TRACE(std::string(terminator) + (finalBreak ? "" : ", no final line break"));

      std::string expected[3];
      for (int lang = 0; lang < 3; lang++)
        for (size_t r = 1; r < rows.size(); r++)
          expected[lang] += (r > 1 ? "|" : "") + rows[r][0] + "=" + rows[r][size_t(lang) + 1];

      LogCapture log;
      for (int lang = 0; lang < 3; lang++)
      {
        Parsed p = parse_col(text, lang);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.rows, expected[lang]);
      }
      Parsed full = parse_full(text, {0, 1, 2});
      EXPECT_TRUE(full.ok);
      EXPECT_EQ(full.rows, expected[0] + " / " + expected[1] + " / " + expected[2]);
      // Ten rows less the header make 9; the line breaks inside the "multiline" row must not add
      // to the count.
      EXPECT_EQ(full.reserved, int(rows.size()) - 1);
      EXPECT_EQ(log.all(), "");
    }
  }
}

TEST(LoadColFromCsv, OneColumnOfAFile)
{
  TempDir dir;
  std::string path = dir.write("col.csv", "id;text;other\nk1;one;x\nk2;two;y\nk1;again;z\nk3;three;w");
  LocNameMap ids;
  kor::Vector<char *> col;
  LogCapture log;
  ASSERT_TRUE(load_col_from_csv(path.c_str(), 0, &ids, &col));
  // The first text of a repeated key stays: k1 keeps "one", and "again" is dropped with this
  // message.
  EXPECT_EQ(log.count("E: Duplicate localization table entry 'k1'"), 1) << log.all();

  // The header is not skipped here, so "id" becomes entry 0. Names and texts run in parallel: the
  // id of a name is the index of its text.
  const char *expected[][2] = {{"id", "text"}, {"k1", "one"}, {"k2", "two"}, {"k3", "three"}};
  ASSERT_EQ(ids.nameCount(), 4);
  ASSERT_EQ(col.size(), 4u);
  for (int i = 0; i < 4; i++)
  {
    EXPECT_STREQ(ids.getName(i), expected[i][0]);
    EXPECT_STREQ(col[i], expected[i][1]);
  }
  // The texts belong to the caller and go back to inimem, not to delete.
  for (char *text : col) inimem->free(text);

  EXPECT_FALSE(load_col_from_csv(dir.file("missing.csv").c_str(), 0, &ids, &col));
}
