// BLK text parser: statements, names, the three value forms, comments, arrays and the reported errors.
#include "blkTextUtil.h"

namespace
{
// Feeds short BLK texts to the parser and checks the tree or the error that results. Accepted
// texts go into a fresh DataBlock and are mostly written back in the compact style, so a table row
// covers reader and writer together. Rejected texts are judged by the message a Reporter catches
// or by the log lines held in Sinks. Parser options are static members of DataBlock, so a test
// that sets one has to restore it before another test runs.
struct Good
{
  const char *text;
  const char *compact; // the tree written back in the compact style
};

TEST(BlkParser, StatementsNamesAndValues)
{
  // In the '~' escape row, ~t is a tab, ~n a line break, ~~ a tilde and ~' a quote. The value then
  // contains a line break, so it comes back triple quoted, with the tab and the tilde still
  // escaped.
  const Good cases[] = {
      {"a:i=1", "a:i=1;"},
      {"a : i = 1", "a:i=1;"},
      {"a:i=1;b:i=2", "a:i=1\nb:i=2\n"},
      {"b{a:i=1}", "b{a:i=1;}\n"},
      {"a\n:\ni\n=1\n", "a:i=1;"},
      {"s:t='a~tb~nc~~d~'e'", "s:t=\"\"\"\na~tb\nc~~d'e\n\"\"\";"},
      {"s:t='say \"hi\"'", "s:t='say \"hi\"';"},
      {"s:t=\"\"\"\nline1\nline2\n\"\"\"", "s:t=\"\"\"\nline1\nline2\n\"\"\";"},
      {"s:t='''x''' n:i=2", "s:t=\"x\"\nn:i=2\n"},
      {"v:t=abc /* c */", "v:t=\"abc\";"},
      {"v:t=abc // c", "v:t=\"abc\";"},
      {"v:t=a/* c */b", "v:t=\"ab\";"},
      {"v:t=a/b", "v:t=\"a/b\";"},
      {"v:t=a /* x\n y */", "v:t=\"a\";"},
      {"x:i[]=[1;2;3;]", "x:i=1\nx:i=2\nx:i=3\n"},
      {"s:t[]=['a' 'b']", "s:t=\"a\"\ns:t=\"b\"\n"},
      {"x:i[]=[\n1\n2\n]", "x:i=1\nx:i=2\n"},
      {"x:i[]=[]", ""},
      {"'@null'{ a:i=1 }", "\"@null\"{a:i=1;}\n"},
      {"a-b.c~d_E9:i=1", "a-b.c~d_E9:i=1;"},
      {"'a b':i=1", "\"a b\":i=1;"},
      {"/* a /* b */ c */ a:i=1", "a:i=1;"},
      {"a{b{c{}}}", "a{\nb{\nc{}\n}\n}\n"},
      {"a:i=1\r\nb{}\r\n", "a:i=1\nb{}\n"},
      {"a:t=x\tb\t ", "a:t=\"x~tb\";"},
      {"\x1a a:i=1", "a:i=1;"},
  };
  for (const Good &c : cases)
  {
    SCOPED_TRACE(c.text);
    DataBlock blk;
    // A failed ASSERT leaves the whole test, so later rows do not run; a mismatch in the written
    // text only marks its own row and the loop goes on.
    ASSERT_TRUE(parse_text(blk, c.text));
    EXPECT_EQ(write_text(blk), c.compact);
  }
}

TEST(BlkParser, TripleQuotedValueKeepsLinesAndCountsThem)
{
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  DataBlock blk;
  EXPECT_FALSE(parse_text(blk, "s:t='''\n  one\r\ntwo\n'''\nbad bad\n"));
  EXPECT_STREQ(blk.getStr("s"), "  one\ntwo");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.last(), "BLK error 't.blk',5: syntax error:\n\nbad bad\n");
}

struct Bad
{
  const char *text;
  int line;
  const char *message;
};

TEST(BlkParser, ErrorsAreReportedWithTheirLine)
{
  const Bad cases[] = {
      {"a:i=\nb:i=1", 1, "unexpected CR/LF"},
      {"a:i= // c\n", 1, "unexpected CR/LF"},
      {"}", 1, "unexpected '}' in top block"},
      {"b{a:i=1", 1, "unexpected EOF"},
      {"a:i=1 // c\nb c", 2, "syntax error"},
      {"x /* a /* b */", 1, "unexpected EOF inside comment"},
      {"=1", 1, "expected identifier"},
      {"a:=1", 1, "expected type identifier"},
      {"a:int=1", 1, "unknown type"},
      {"a:I=1", 1, "unknown type"},
      {"a:i 1", 1, "expected '='"},
      {"'@x':i[]=[1]", 1, "wrong identifier"},
      {"a:i[]=1", 1, "expected '['"},
      {"a:t='abc\n'", 1, "unclosed string"},
      {"a:t='abc~", 1, "unclosed string"},
      {"a:t='abc", 1, "unexpected EOF"},
      {"a:t=\"\"\"abc", 1, "unexpected EOF"},
      {"a:t=x /* a", 1, "unexpected EOF"},
      {"a:t=x /* a\n b", 2, "unclosed string"},
      {"a:t[]=[}", 1, "syntax error"},
      {"a", 1, "unexpected EOF"},
      {"a:i", 1, "unexpected EOF"},
  };
  for (const Bad &c : cases)
  {
    SCOPED_TRACE(c.text);
    Reporter r;
    DataBlock::InstallReporterRAII guard(&r);
    DataBlock blk;
    EXPECT_FALSE(parse_text(blk, c.text));
    ASSERT_EQ(r.messages.size(), 1u);
    // The colon after the message makes the match exact: "unexpected EOF:" does not accept
    // "unexpected EOF inside comment:". What follows the head is not compared.
    std::string head = "BLK error 't.blk'," + std::to_string(c.line) + ": " + c.message + ":";
    EXPECT_EQ(r.last().substr(0, head.size()), head);
  }
}

TEST(BlkParser, RefusedValueEndsTheParseAndKeepsWhatCameBefore)
{
  Sinks sinks;
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  const char *texts[] = {"a:i=7\nx:i[]=[1;2;3]", "a:i=7\nx:i[]=[1 2]", "a:i=7\nx:r=1,5"};
  for (const char *text : texts)
  {
    SCOPED_TRACE(text);
    // The log list is static and Sinks empties it only on construction, so without this the count
    // of one error would fail from the second text on.
    Sinks::logged.clear();
    DataBlock blk;
    EXPECT_FALSE(parse_text(blk, text));
    EXPECT_EQ(blk.getInt("a"), 7);
    ASSERT_EQ(Sinks::errors().size(), 1u);
    EXPECT_NE(Sinks::errors()[0].find("DataBlockParser: invalid value '"), std::string::npos);
    EXPECT_NE(Sinks::errors()[0].find("at line 2 of file 't.blk'"), std::string::npos);
  }
}

TEST(BlkParser, NamedBlocksBeyondTheLimitAreRefused)
{
  std::string text;
  // The inclusive bound produces one block more than the limit; the parse must fail on that one
  // and leave the earlier ones in the tree.
  for (uint32_t i = 0; i <= DataBlock::maxBlocksCount; i++) text += "b{}";
  Reporter r;
  DataBlock::InstallReporterRAII guard(&r);
  DataBlock blk;
  EXPECT_FALSE(parse_text(blk, text));
  EXPECT_EQ(blk.blockCount(), DataBlock::maxBlocksCount);
  EXPECT_NE(r.last().find("blocks count exceeds maximum value"), std::string::npos);
}

TEST(BlkParser, SimpleStringsOnlyWhenAllowed)
{
  DataBlock blk;
  {
    Reporter r;
    DataBlock::InstallReporterRAII guard(&r);
    EXPECT_FALSE(parse_text(blk, "a=hello"));
  }
  DataBlock::allowSimpleString = true;
  DataBlock simple;
  EXPECT_TRUE(parse_text(simple, "a=\n hello world ;b:i=1"));
  // Restored ahead of the checks, so the static flag does not leak into other tests whatever they
  // find.
  DataBlock::allowSimpleString = false;
  EXPECT_STREQ(simple.getStr("a"), "hello world");
  EXPECT_EQ(simple.getInt("b"), 1);
}

TEST(BlkParser, DirectiveBlocksAreCheckedAndIncludesKeptAsParams)
{
  DataBlock blk;
  // A block with this directive name leaves nothing in the tree, unlike '@null' in the table
  // above, yet its content is still parsed: the missing value in the next text fails the parse.
  EXPECT_TRUE(parse_text(blk, "'@something'{ a:i=1 } b:i=2"));
  EXPECT_EQ(write_text(blk), "b:i=2;");
  {
    Reporter r;
    DataBlock::InstallReporterRAII guard(&r);
    DataBlock bad;
    EXPECT_FALSE(parse_text(bad, "'@something'{ a:i= }"));
  }
  DataBlock::parseIncludesAsParams = true;
  DataBlock inc;
  EXPECT_TRUE(parse_text(inc, "include 'sub.blk'\n"));
  DataBlock::parseIncludesAsParams = false;
  EXPECT_STREQ(inc.getStr("@include"), "sub.blk");
  EXPECT_EQ(write_text(inc), "include \"sub.blk\"\n");
}
} // namespace
