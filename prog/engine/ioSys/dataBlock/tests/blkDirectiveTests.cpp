// BLK text directives and kept comments: what each directive does to the tree, its messages, the switches, and
// comments read as data and written back.
#include "blkTextUtil.h"

#include <fstream>
#include <sstream>

namespace
{
// Restores the parser's switches at the end of a scope.
struct Switches
{
  // The initializers read the current values, so an object of this type must be created before the
  // first switch is changed.
  bool notApply = DataBlock::parseOverridesNotApply, ignored = DataBlock::parseOverridesIgnored;
  bool typeChange = DataBlock::allowVarTypeChange, simple = DataBlock::allowSimpleString;
  bool comments = DataBlock::parseCommentsAsParams, includes = DataBlock::parseIncludesAsParams;
  // The switches are static and shared by all tests. Restoring them in a destructor also covers
  // the early return of a failed ASSERT.
  ~Switches()
  {
    DataBlock::parseOverridesNotApply = notApply;
    DataBlock::parseOverridesIgnored = ignored;
    DataBlock::allowVarTypeChange = typeChange;
    DataBlock::allowSimpleString = simple;
    DataBlock::parseCommentsAsParams = comments;
    DataBlock::parseIncludesAsParams = includes;
  }
};

// Names with their control bytes spelled out, so that kept-comment names can be compared.
std::string shown(const char *name)
{
  // Keeps a missing name apart from an empty one, which gives an empty string.
  if (!name) return "@null";
  std::string s;
  for (const char *p = name; *p; p++)
  {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // taken for control bytes.
    if (uint8_t(*p) >= 0x20)
      s += *p;
    else
    {
      char buf[8];
      // Two hex digits make four characters per byte, so the bytes 0c 01 come out as \x0c\x01.
      snprintf(buf, sizeof(buf), "\\x%02x", unsigned(uint8_t(*p)));
      s += buf;
    }
  }
  return s;
}

// The tree in one line: parameters as name:type=value and children as name{...}, in order, separated by spaces.
std::string dump(const DataBlock &blk)
{
  std::string s;
  // Parameters are printed before blocks whatever their order in the text, so "b{} x:i=1" gives
  // "x:i=1 b{}". The expected strings must follow this.
  for (uint32_t i = 0; i < blk.paramCount(); i++)
  {
    if (!s.empty()) s += ' ';
    s += shown(blk.getParamName(i)) + ":" + blk_type_short_id(blk.getParamType(i)) + "=";
    switch (blk.getParamType(i))
    {
    case DataBlock::TYPE_STRING:
      // Values are read by index, because a lookup by name could not tell repeated names apart.
      s += std::string("'") + blk.getStr(int(i)) + "'";
      break;
    case DataBlock::TYPE_INT:
      s += std::to_string(blk.getInt(int(i)));
      break;
    case DataBlock::TYPE_REAL:
    {
      char buf[32];
      // %g drops trailing zeros, so a real of 2.0 is printed as 2.
      snprintf(buf, sizeof(buf), "%g", blk.getReal(int(i)));
      s += buf;
      break;
    }
    default:
      // Other types show only their name and type; a case that depends on such a value needs a
      // branch of its own here.
      s += "?";
    }
  }
  for (uint32_t i = 0; i < blk.blockCount(); i++)
  {
    if (!s.empty()) s += ' ';
    s += shown(blk.getBlock(i)->getBlockName()) + "{" + dump(*blk.getBlock(i)) + "}";
  }
  return s;
}

// Separate bits, so that a case can combine switches with |.
enum Switch : unsigned
{
  NONE = 0,
  TYPE_CHANGE = 1,
  NOT_APPLY = 2,
  IGNORED = 4,
  SIMPLE = 8,
};

struct DirectiveCase
{
  const char *text;
  std::string tree;                // dump() of the result
  std::vector<std::string> errors; // logged at error level, in order
  unsigned switches = NONE;
};

// Parses into a tree whose file name is d.blk, under the switches, catching the log.
std::string parse_logged(const char *text, unsigned switches, bool &ok, std::vector<std::string> &errors)
{
  // Has to come before the assignments below, so that it saves the values the caller had.
  Switches keep;
  // A masked bit converts to bool, so NONE turns all four switches off whatever they were before.
  DataBlock::allowVarTypeChange = switches & TYPE_CHANGE;
  DataBlock::parseOverridesNotApply = switches & NOT_APPLY;
  DataBlock::parseOverridesIgnored = switches & IGNORED;
  DataBlock::allowSimpleString = switches & SIMPLE;
  // Local to the call, so each parse starts with its own log.
  Sinks sinks;
  Reporter reporter;
  DataBlock::InstallReporterRAII guard(&reporter);
  DataBlock blk;
  // Set directly in the storage, since the text comes from memory; the expected messages contain
  // this name.
  DataBlockInternals::storage(blk)->setSrcFilename("d.blk");
  ok = parse_text(blk, text);
  // Read while sinks is still alive.
  errors = Sinks::errors();
  return dump(blk);
}

TEST(BlkDirectives, EachDirectiveActsOnEarlierContent)
{
  // Ordinals count from 1 at the first match, or from -1 at the last, and a missing one means 1.
  // With two blocks b, [2], [+2], [2x] and [-1] all pick the second, while [0] and [-3] find
  // nothing. A directive sees only what stands before it. The body or value of a deletion is not
  // used. With TYPE_CHANGE, an override by another type removes the old parameter and those of its
  // type that conflict, then appends the new one. NOT_APPLY keeps directives as plain data, and
  // IGNORED drops them.
  const DirectiveCase cases[] = {
      // Blocks: override by ordinal, from the first or the last.
      {"b{x:i=1} b{x:i=2} '@override:b[-1]'{ '@override:x':i=3 }", "b{x:i=1} b{x:i=3}", {}},
      {"b{x:i=1} b{x:i=2} '@override:b[-1]'{ x:i=3 }", "b{x:i=1} b{x:i=2 x:i=3}", {}},
      {"b{x:i=1} b{x:i=2} '@override:b'{ y:i=3 }", "b{x:i=1 y:i=3} b{x:i=2}", {}},
      {"b{x:i=1} b{x:i=2} '@override:b[+2]'{ y:i=3 }", "b{x:i=1} b{x:i=2 y:i=3}", {}},
      {"b{x:i=1} b{x:i=2} '@override:b[2x]'{ y:i=3 }", "b{x:i=1} b{x:i=2 y:i=3}", {}},
      {"b{x:i=1} b{x:i=2} '@override:b[-3]'{ y:i=3 }",
       "b{x:i=1} b{x:i=2}",
       {"cannot find block <b> (ordinal -3) for override in file d.blk"}},
      {"b{x:i=1} '@override:b[0]'{ y:i=3 }",
       "b{x:i=1}",
       {"cannot find block <b> (ordinal 0) for override in file d.blk"}},
      {"'@override:zz'{ y:i=3 } z:i=1", "z:i=1", {"cannot find block <zz> (ordinal 1) for override in file d.blk"}},
      // Blocks: deletion.
      {"b{x:i=1} b{x:i=2} '@delete:b[2]'{}", "b{x:i=1}", {}},
      {"b{x:i=1} b{x:i=2} '@delete:b'{ y:i=1 }", "b{x:i=2}", {}},
      {"b{x:i=1} b{x:i=2} '@delete:b[3]'{} c{}",
       "b{x:i=1} b{x:i=2} c{}",
       {"cannot find block b (ordinal 3) for deletion in file d.blk"}},
      {"b{x:i=1} '@delete:b[-1]'{}", "b{x:i=1}", {"cannot find block b (ordinal -1) for deletion in file d.blk"}},
      {"b{x:i=1} c{} b{x:i=2} '@delete-all:b'{}", "c{}", {}},
      {"c{} '@delete-all:b'{}", "c{}", {}},
      // Blocks: the last child.
      {"b{} c{x:i=1} '@override-last'{ y:i=2 }", "b{} c{x:i=1 y:i=2}", {}},
      {"a:i=1; '@override-last'{ y:i=2 }", "a:i=1", {"cannot find block for @override-last in file d.blk"}},
      {"b{} c{} '@delete-last'{}", "b{}", {}},
      {"'@delete-last'{}", "", {"cannot find block for @delete-last in file d.blk"}},
      // Blocks: clones of the previous child.
      {"b{x:i=1; s{t:i=4}} '@clone-last:c'{ y:i=2 }", "b{x:i=1 s{t:i=4}} c{x:i=1 y:i=2 s{t:i=4}}", {}},
      {"'@clone-last:c'{ y:i=2 }", "c{y:i=2}", {}},
      // Unknown directives drop their body.
      {"'@something'{ a:i=1 } b:i=2", "b:i=2", {}},
      // Parameters: override in place, by ordinal.
      {"x:i=1; x:i=2; x:i=3; '@override:x[2]':i=9", "x:i=1 x:i=9 x:i=3", {}},
      {"x:i=1; x:i=2; y:i=0; '@override:x[-1]':i=9", "x:i=1 x:i=9 y:i=0", {}},
      {"x:i=1; '@override:x[-2]':i=9", "x:i=1", {"cannot find param <x> (ordinal -2) for override in file d.blk"}},
      {"x:i=1; '@override:y':i=9", "x:i=1", {"cannot find param <y> (ordinal 1) for override in file d.blk"}},
      {"x:i=1; '@override:x':r=2",
       "x:i=1",
       {"different types (3 != 2) of param <x> (ordinal 1) for override in file d.blk"}},
      {"y:i=0; x:i=1; z:i=5; x:i=7; '@override:x':r=2", "y:i=0 z:i=5 x:r=2", {}, TYPE_CHANGE},
      // Parameters: deletion.
      {"x:i=1; x:i=2; x:i=3; '@delete:x[2]':i=0", "x:i=1 x:i=3", {}},
      {"x:i=1; '@delete:x[5]':i=0", "x:i=1", {"cannot find param x (ordinal 5) for deletion in file d.blk"}},
      {"x:i=1; '@delete:x[0]':i=0", "x:i=1", {"cannot find param x (ordinal 0) for deletion in file d.blk"}},
      {"x:i=1; y:i=2; x:i=3; '@delete-all:x':i=0", "y:i=2", {}},
      // Parameters: kept includes and comments read back; other names are dropped.
      {"'@include':t='a.blk' '@\f\x01':t=' c' '@other':i=1", "@include:t='a.blk' @\\x0c\\x01:t=' c'", {}},
      // The switches.
      {"'@override:b'{ x:i=1 } '@delete:y':i=2", "@delete:y:i=2 @override:b{x:i=1}", {}, NOT_APPLY},
      {"b{x:i=1} '@override:b'{ x:i=5 } '@delete:b'{} '@override:x':i=3; x:i=1; '@include':t=a",
       "x:i=1 b{x:i=1}",
       {},
       IGNORED},
      // The untyped string form.
      {"s=a; s=b; '@override:s[2]'=c", "s:t='a' s:t='c'", {}, SIMPLE},
      {"s=a; '@override:s[-1]'=c",
       "s:t='a'",
       {"cannot find param <s> (ordinal -1) for override in file d.blk"},
       SIMPLE},
      {"i:i=1; '@override:i'=c",
       "i:i=1",
       {"different types (1 != 2) of param <i> (ordinal 1) for override in file d.blk"},
       SIMPLE},
      {"s=a; s=b; '@delete:s'=x; t=1; '@delete-all:t'=x", "s:t='b'", {}, SIMPLE},
      {"'@include'=a.blk; '@\f\x11'=note; '@other'=z", "@include:t='a.blk' @\\x0c\\x11:t='note'", {}, SIMPLE},
  };
  for (const DirectiveCase &c : cases)
  {
    SCOPED_TRACE(c.text);
    bool ok = false;
    std::vector<std::string> errors;
    EXPECT_EQ(parse_logged(c.text, c.switches, ok, errors), c.tree);
    // A target that can't be found is logged, but the parse goes on and succeeds.
    EXPECT_TRUE(ok);
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(BlkDirectives, SkippedBodiesMustStillParse)
{
  // A missing value, an unknown type name and an unclosed brace, each inside a body whose content
  // would not be used.
  const char *texts[] = {
      "'@something'{ a:i= }",
      "b{} '@delete:b'{ x:int=1 }",
      "'@override:zz'{ a{ }",
  };
  for (const char *text : texts)
  {
    SCOPED_TRACE(text);
    // Starts as true, so that a parse has to report the failure itself.
    bool ok = true;
    std::vector<std::string> errors;
    parse_logged(text, NONE, ok, errors);
    EXPECT_FALSE(ok);
  }
  bool ok = true;
  std::vector<std::string> errors;
  // The body of an ignored directive is parsed as well, even though its target exists and would be
  // left alone.
  parse_logged("b{} '@override:b'{ x:i= }", IGNORED, ok, errors);
  EXPECT_FALSE(ok);
}

TEST(BlkDirectives, RefusedValuesOfOverrides)
{
  // In place, the old value stays and parsing goes on.
  bool ok = false;
  std::vector<std::string> errors;
  // The type stays int, so nothing has been removed when abc is refused: x keeps 1 and y is still
  // read.
  EXPECT_EQ(parse_logged("x:i=1; '@override:x':i=abc; y:i=2", NONE, ok, errors), "x:i=1 y:i=2");
  EXPECT_TRUE(ok);
  // With a type change the refusal ends the parse, after the old values are gone: a bad value, or an earlier x
  // of the old type that the new one would contradict.
  const char *texts[] = {"x:i=1; '@override:x':r=abc; y:i=2", "x:i=1; z:i=5; x:i=7; '@override:x[2]':r=2; y:i=2"};
  // In the first text the only x is removed before abc is refused, which leaves nothing. In the
  // second, x[2] is removed, but the first x is still an int and contradicts the new real. In
  // both, y is never reached.
  const char *trees[] = {"", "x:i=1 z:i=5"};
  for (int i = 0; i < 2; i++)
  {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(parse_logged(texts[i], TYPE_CHANGE, ok, errors), trees[i]);
    EXPECT_FALSE(ok);
    // Stops the test here if nothing was logged, since the next line reads errors[0].
    ASSERT_EQ(errors.size(), 1u);
    // Position 0 means the message starts with this text; the value that follows differs between
    // the cases.
    EXPECT_EQ(errors[0].find("DataBlockParser: invalid value '"), 0u);
  }
}

struct CommentCase
{
  const char *text;
  std::string tree;
};

TEST(BlkComments, KeptAsParametersAndBlocksByPlace)
{
  // Restores the switches at the end of the test, including the one changed again halfway.
  Switches keep;
  DataBlock::parseCommentsAsParams = true;
  const CommentCase cases[] = {
      {"x:i=5 // note", "x:i=5 @\\x0c\\x11:t=' note'"},
      {"// note\nx:i=5", "@\\x0c\\x01:t=' note' x:i=5"},
      {"// note\nb{}", "@\\x0c\\x01{@\\x0c\\x01:t=' note'} b{}"},
      {"v:t=abc /* c */\n", "v:t='abc' @\\x0c\\x12:t=' c '"},
      {"v:t=abc /* c */\nw:i=1", "v:t='abc' @\\x0c\\x12:t=' c ' w:i=1"},
      {"v:t=\"\"\"a\"\"\" // c\nw:i=1", "v:t='a' @\\x0c\\x11:t=' c' w:i=1"},
      {"b{} // t\n", "b{} @\\x0c\\x11{@\\x0c\\x11:t=' t'}"},
      {"b{ // in\n}", "b{@\\x0c\\x01{@\\x0c\\x01:t=' in'}}"},
      {"b{ // in\nx:i=1 }", "b{@\\x0c\\x01:t=' in' x:i=1}"},
      {"x:i=1\n/* a\n /* n */ b */\n//\ny:i=2", "x:i=1 @\\x0c\\x02:t=' a\n /* n */ b ' @\\x0c\\x01:t='' y:i=2"},
      {"a:i=1\n// end", "a:i=1 @\\x0c\\x01{@\\x0c\\x01:t=' end'}"},
      {"b{}\n// one\n/* two */", "b{} @\\x0c\\x01{@\\x0c\\x01:t=' one'} @\\x0c\\x02{@\\x0c\\x02:t=' two '}"},
      {"'@something'{ // gone\n a:i=1 // gone\n} z:i=1", "z:i=1"},
  };
  for (const CommentCase &c : cases)
  {
    SCOPED_TRACE(c.text);
    DataBlock blk;
    ASSERT_TRUE(parse_text(blk, c.text));
    EXPECT_EQ(dump(blk), c.tree);
  }
  DataBlock::parseCommentsAsParams = false;
  DataBlock plain;
  ASSERT_TRUE(parse_text(plain, "// a\nx:i=5 // b\nb{ /* c */ }\n// d"));
  // With the switch off, the comments leave neither parameters nor blocks behind, and b stays
  // empty.
  EXPECT_EQ(dump(plain), "x:i=5 b{}");
}

// Returns the whole file, or an empty string if it can't be opened, so the caller has to check for
// that.
std::string read_fixture(const char *name)
{
  // Binary mode keeps line ends as they are in the file; a translation would defeat the comparison
  // by bytes.
  std::ifstream in(std::string(BLK_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BlkComments, CommentedFileReadsAndWritesBackByteForByte)
{
  const std::string text = read_fixture("commented.blk");
  // Without this, a fixture that can't be read would give an empty tree, and the comparison would
  // be between two empty texts.
  ASSERT_FALSE(text.empty());
  Switches keep;
  DataBlock::parseCommentsAsParams = true;
  // Keeps the include line as a parameter, so that it can be read as data and written out again.
  DataBlock::parseIncludesAsParams = true;
  DataBlock blk;
  ASSERT_TRUE(parse_text(blk, text));
  EXPECT_STREQ(blk.getStr("@include"), "#common/base.blk");
  // This can only hold for a fixture laid out exactly as the indented style writes it, so edits to
  // the file must keep that layout.
  EXPECT_EQ(write_text(blk, Style::Indented), text);

  // Without kept comments the same file is plain data.
  DataBlock::parseCommentsAsParams = false;
  DataBlock plain;
  ASSERT_TRUE(parse_text(plain, text));
  // Kept comments have names that start with @ and a form feed, so the second character tells them
  // apart. In a name of one character, index 1 is the terminator. Only the parameters of the root
  // are checked. The include switch is still on, so @include is among them and passes.
  for (uint32_t i = 0; i < plain.paramCount(); i++) EXPECT_NE(plain.getParamName(i)[1], '\f');
}
} // namespace
