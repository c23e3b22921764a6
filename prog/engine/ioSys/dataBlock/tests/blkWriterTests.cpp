// BLK text writer: layouts of the three styles, value formats, quoting, kept items, the file savers, round trips.
#include "blkTextUtil.h"

#include <ioSys/kor_dataBlockUtils.h>

#include <kor_testSupport.h>

#include <cmath>
#include <random>

namespace
{
DataBlock sample()
{
  DataBlock blk;
  blk.addInt("a", 1);
  blk.addNewBlock("b")->addStr("c", "x");
  return blk;
}

std::string limited(const DataBlock &blk, int lines, int depth, int indent, bool *ok = nullptr)
{
  DynamicMemGeneralSaveCB cb(tmpmem);
  bool r = dblk::print_to_text_stream_limited(blk, cb, lines, depth, indent);
  if (ok) *ok = r;
  // data() may be null when nothing was printed, and a std::string must not be built from a null
  // pointer.
  return std::string(cb.data() ? cb.data() : "", size_t(cb.size()));
}

TEST(BlkWriter, IndentedAndCompactLayouts)
{
  DataBlock blk = sample();
  // The indented style ends lines with CR LF and puts an empty line between parameters and blocks.
  // The compact one uses LF alone and keeps a block with one parameter on a single line.
  EXPECT_EQ(write_text(blk, Style::Indented), "a:i=1\r\n\r\nb{\r\n  c:t=\"x\"\r\n}\r\n");
  EXPECT_EQ(write_text(blk, Style::Compact), "a:i=1\nb{c:t=\"x\";}\n");

  DataBlock two;
  two.addNewBlock("p")->addInt("x", 1);
  two.addNewBlock("e");
  two.addNewBlock("q")->addNewBlock("r")->addInt("y", 2);
  // The empty line follows "p" because it has content. The empty block "e" stays on one line and
  // none follows it, nor does one follow the last block.
  EXPECT_EQ(write_text(two, Style::Indented),
            "p{\r\n  x:i=1\r\n}\r\n\r\ne{}\r\nq{\r\n  r{\r\n    y:i=2\r\n  }\r\n}\r\n");

  DataBlock empty;
  EXPECT_EQ(write_text(empty, Style::Indented), "");
  DataBlock one;
  one.addInt("a", 1);
  EXPECT_EQ(write_text(one, Style::Compact), "a:i=1;");
}

TEST(BlkWriter, OneParamBlocksOnOneLineWhenAsked)
{
  DataBlock blk;
  blk.addNewBlock("b")->addInt("x", 1);
  blk.addNewBlock("c")->addNewBlock("d")->addInt("y", 2);
  // The switch is static, so it is turned off again directly after the one call that needs it.
  DataBlock::writeOneParamBlockCompact = true;
  std::string text = write_text(blk, Style::Indented);
  DataBlock::writeOneParamBlockCompact = false;
  // "c" is not joined into one line because its only content is a block, not a parameter.
  EXPECT_EQ(text, "b{ x:i=1;}\nc{\r\n  d{ y:i=2; }\n}\r\n");
}

TEST(BlkWriter, QuotingOfStringsAndNames)
{
  struct Case
  {
    const char *value, *written;
  };
  // Plain double quotes come first, then single ones if the value has double quotes. If it has
  // both kinds, double quotes are used and those inside get a ~. A line feed calls for the triple
  // forms under the same rule, where CR still becomes ~r.
  const Case cases[] = {
      {"x", "\"x\""},
      {"", "\"\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"q\"", "\"it's ~\"q~\"\""},
      {"a\nb", "\"\"\"\na\nb\n\"\"\""},
      {"a\n\"b\"", "'''\na\n\"b\"\n'''"},
      {"a\n\"\"\"b'", "\"\"\"\na\n~\"~\"\"b'\n\"\"\""},
      {"tab\there", "\"tab~there\""},
      {"til~de", "\"til~~de\""},
      {"cr\r\nlf", "\"\"\"\ncr~r\nlf\n\"\"\""},
  };
  for (const Case &c : cases)
  {
    DataBlock blk;
    blk.addStr("s", c.value);
    EXPECT_EQ(write_text(blk), std::string("s:t=") + c.written + ";") << c.value;
  }

  DataBlock names;
  names.addInt("a b", 1);
  names.addInt("k:v", 2);
  names.addInt("x-1.5", 3);
  names.addInt("", 4);
  names.addNewBlock(nullptr)->addInt("z", 5);
  // Letters, digits, minus and dot need no quotes, while a blank, a colon or an empty name does. A
  // block without a name is written as "@null".
  EXPECT_EQ(write_text(names), "\"a b\":i=1\n\"k:v\":i=2\nx-1.5:i=3\n\"\":i=4\n\"@null\"{z:i=5;}\n");
}

TEST(BlkWriter, ValueFormats)
{
  DataBlock blk;
  blk.addBool("f", true);
  blk.addBool("g", false);
  blk.addR3ozezod("c", R3OZEZOD(255, 0, 0, 128));
  blk.addReal("r1", 0.1f);
  blk.addReal("r2", 1234567.f);
  blk.addReal("r3", 1e-7f);
  blk.addInt64("l", -5000000000LL);
  blk.addIPoint2("ip", IPoint2{-1, 2});
  // 16777216 is 2 to the 24th and must appear in full, without an exponent.
  blk.addPoint2("p", Point2{0.5f, 16777216.f});
  EXPECT_EQ(write_text(blk), "f:b=yes\ng:b=no\nc:c=255, 0, 0, 128\nr1:r=0.1\nr2:r=1234567\nr3:r=1e-07\n"
                             "l:i64=-5000000000\nip:ip2=-1, 2\np:p2=0.5, 16777216\n");
}

TEST(BlkWriter, KeptItemsAndComments)
{
  DataBlock blk;
  // Includes and comments are held as items with reserved names, so they keep their place among
  // the ordinary parameters.
  blk.addStr("@include", "sub.blk");
  blk.addStr("@\f\x01", " line");
  blk.addInt("x", 1);
  blk.addStr("@\f\x12", " trailing ");
  // A comment that stands among the blocks is itself a block, holding its text in a parameter of
  // the same name.
  blk.addNewBlock("@\f\x02")->addStr("@\f\x02", " block ");
  blk.addNewBlock("b");

  DataBlock::parseCommentsAsParams = true;
  std::string kept = write_text(blk, Style::Indented);
  DataBlock::parseCommentsAsParams = false;
  EXPECT_EQ(kept, "include \"sub.blk\"\r\n// line\r\nx:i=1 /* trailing */\r\n/* block */\r\n\r\nb{}\r\n");
  // With the switch off the comments are left out, but the include is still written.
  EXPECT_EQ(write_text(blk, Style::Indented), "include \"sub.blk\"\r\nx:i=1\r\n\r\nb{}\r\n");

  DataBlock onlyComment;
  onlyComment.addStr("@\f\x01", "c");
  onlyComment.addNewBlock("b")->addInt("y", 1);
  // The skipped comment is the only parameter, so no empty line may appear before "b" as it would
  // after a written one.
  EXPECT_EQ(write_text(onlyComment, Style::Indented), "b{\r\n  y:i=1\r\n}\r\n");
}

TEST(BlkWriter, LimitedPrinterStopsAtLinesAndDepth)
{
  DataBlock blk;
  blk.addInt("a", 1);
  blk.addInt("b", 2);
  blk.addNewBlock("c")->addNewBlock("d")->addInt("e", 3);
  blk.addNewBlock("f");

  bool ok = true;
  // The empty line before the blocks counts as the third line. Running out of lines prints the
  // dots and makes the result false.
  EXPECT_EQ(limited(blk, 3, 0, 0, &ok), "a:i=1\nb:i=2\n\n...\n");
  EXPECT_FALSE(ok);
  // Cutting at a depth is no failure: the result stays true, and "f", which has nothing to hide,
  // is written as usual.
  EXPECT_EQ(limited(blk, -1, 1, 0, &ok), "a:i=1\nb:i=2\n\nc{ ... }\nf{}\n");
  EXPECT_TRUE(ok);
  // A limit of 0 means no limit for lines and depth alike. The indent counts levels of two blanks,
  // and -1 below selects the compact style.
  EXPECT_EQ(limited(blk, 0, 0, 1, &ok), "  a:i=1\n  b:i=2\n\n  c{\n    d{\n      e:i=3\n    }\n  }\n\n  f{}\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(limited(blk, -1, 0, -1), write_text(blk, Style::Compact));
}

TEST(BlkWriter, UnknownTypeIsAPreconditionFailure)
{
  Sinks sinks;
  DataBlock blk;
  blk.addInt("a", 1);
  // Only the type is overwritten, so the name and the value 1 still appear in the assert text
  // while the written parameter has no value.
  const_cast<DataBlock::Param *>(blk.getParamsPtr())[0].type = 20;
  EXPECT_EQ(write_text(blk), "a:err=;");
  ASSERT_EQ(Sinks::asserts.size(), 1u);
  EXPECT_EQ(Sinks::asserts[0], "0: 0[a]:20=1 ((mem))");
}

// A corpus with every type, quotes, tabs, CR and LF.
DataBlock corpus()
{
  DataBlock blk;
  // The fixed seed gives the same tree on every call, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> real(-1e6f, 1e6f);
  const char *strings[] = {"plain",
                           "",
                           "tab\tand ~tilde",
                           "q\"uote",
                           "both ' and \"",
                           "cr\ronly",
                           "lf\nonly",
                           "crlf\r\n\r\nend\n",
                           "\"\"\"triple\"\"\"",
                           "'''single'''\n",
                           "\n",
                           "  lead\n x",
                           "ends with quote\n\"",
                           "~\"~'"};
  // All strings share one name, so the round trip also has to keep the order of equal names.
  for (const char *s : strings) blk.addStr("s", s);
  for (int i = 0; i < 20; i++)
  {
    DataBlock *b = blk.addNewBlock(i % 3 ? "node" : "other name");
    b->addInt("i", int(rng()));
    b->addInt64("i64", int64_t(rng()) << 31 | rng());
    b->addReal("r", real(rng));
    // At most about 1e-34 in size, so the text needs an exponent to bring the value back.
    b->addReal("tiny", real(rng) * 1e-40f);
    b->addPoint2("p2", Point2{real(rng), real(rng)});
    b->addPoint3("p3", Point3{real(rng), real(rng), real(rng)});
    b->addPoint4("p4", Point4{real(rng), real(rng), real(rng), real(rng)});
    b->addIPoint2("ip2", IPoint2{int(rng()), int(rng())});
    b->addIPoint3("ip3", IPoint3{int(rng()), int(rng()), int(rng())});
    b->addIPoint4("ip4", IPoint4{int(rng()), int(rng()), int(rng()), int(rng())});
    b->addBool("b", rng() & 1);
    b->addR3ozezod("c", R3OZEZOD(uint32_t(rng())));
    TMatrix tm;
    for (auto &row : tm.m)
      for (float &f : row) f = real(rng);
    b->addTm("m", tm);
    b->addStr("t", strings[i % std::size(strings)]);
    if (i % 4 == 0) b->addNewBlock("inner")->addNewBlock("deeper");
  }
  return blk;
}

TEST(BlkWriter, TextTreeTextTreeRoundTrips)
{
  const DataBlock src = corpus();
  for (Style style : {Style::Indented, Style::Compact})
  {
    std::string first = write_text(src, style);
    DataBlock back;
    ASSERT_TRUE(parse_text(back, first));
    EXPECT_TRUE(back == src);
    std::string second = write_text(back, style);
    // Writing the tree that was read must give the same bytes, so the text is stable after the
    // first pass.
    EXPECT_EQ(second, first);
    DataBlock again;
    ASSERT_TRUE(parse_text(again, second));
    EXPECT_TRUE(again == src);
  }
}

TEST(BlkWriter, FileSaversWriteTheStyles)
{
  TempDir dir;
  const std::string indented = dir.file("a.blk"), compact = dir.file("b.blk");
  const DataBlock src = corpus();
  ASSERT_TRUE(dblk::save_to_text_file(src, indented.c_str()));
  ASSERT_TRUE(dblk::save_to_text_file_compact(src, compact.c_str()));
  const std::string saved = read_file(indented);
  EXPECT_EQ(saved, write_text(src, Style::Indented));
  EXPECT_EQ(read_file(compact), write_text(src, Style::Compact));

  DataBlock back;
  ASSERT_TRUE(parse_text(back, saved));
  ASSERT_TRUE(dblk::save_to_text_file(back, indented.c_str()));
  EXPECT_EQ(read_file(indented), saved);
  // A missing directory is not created; the saver returns false.
  EXPECT_FALSE(dblk::save_to_text_file(src, dir.file("no/such/dir.blk").c_str()));
}
} // namespace
