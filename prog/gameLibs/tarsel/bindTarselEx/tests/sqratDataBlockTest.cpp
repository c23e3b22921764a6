// The "DataBlock" module: colour conversions against a python3 float32 model, the log texts of rejected values and
// limits, files written and read back (also by the engine's own loader), and the module without file access.
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"

#include <bindTarselEx/sqratKorvoMath.h>
#include <bindTarselEx/sqratDataBlock.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <kor_testSupport.h>
#include <sqmodules.h>

#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <sstream>

namespace
{
class DataBlockModule : public sqrat_test::VmTest
{
protected:
  // The fatal flags are switched off so that missing files, bad types and missing parameters come
  // back as results and log lines that the tests can check. They are static, so TearDown has to
  // set them again for whatever runs next.
  void SetUp() override
  {
    VmTest::SetUp();
    DataBlock::fatalOnMissingFile = DataBlock::fatalOnLoadFailed = false;
    DataBlock::fatalOnBadVarType = DataBlock::fatalOnMissingVar = false;
    modules = std::make_unique<SqModules>(v, &access);
    if (withMath) bindtarsel::sqrat_bind_korvo_math(modules.get());
    bindtarsel::sqrat_bind_datablock(modules.get(), fileAccess);
    // Native modules are reachable from script only through require. Copying their classes into
    // the root table lets the test snippets name them directly.
    for (const auto &m : modules->nativeModules)
      if (m.first == "korvo.math")
        for (const char *name : {"Point2", "Point3", "IPoint4", "R3OZEZOD", "Color4"})
          Sqrat::RootTable(v).SetValue(name, m.second.GetSlot(name));
      else if (m.first == "DataBlock")
        Sqrat::RootTable(v).SetValue("DataBlock", m.second);
  }
  void TearDown() override
  {
    // The module system holds objects of the VM, so it has to go before the base class takes the
    // VM down.
    modules.reset();
    VmTest::TearDown();
    DataBlock::fatalOnMissingFile = DataBlock::fatalOnLoadFailed = true;
    DataBlock::fatalOnBadVarType = DataBlock::fatalOnMissingVar = true;
  }

  // Runs the statements, then gives the value of the expression as text (or "error: ...").
  std::string eval(const std::string &stmts, const std::string &expr = "null")
  {
    // Clearing here means that the log checks after a call see only the lines of that call.
    sqrat_test::logLines.clear();
    // Each line compiles on its own, so that it sees the root-table slots the lines before made.
    std::istringstream lines(stmts + "\n::res <- (" + expr + ")");
    // The first line that fails ends the run, so the lines after it, and the expression, are not
    // evaluated.
    for (std::string line; std::getline(lines, line);)
      if (!run(line.c_str())) return "error: " + err;
    Sqrat::Object res = Sqrat::RootTable(v).GetSlot("res");
    if (res.IsNull()) return "null";
    sq_pushobj(v, res.GetObject());
    // The text is pushed on top of the value, hence the two pops below. It belongs to the VM, so
    // it is copied before they happen.
    sq_tostring(v, -1);
    const SQChar *s = nullptr;
    sq_getstring(v, -1, &s);
    std::string text = s;
    sq_pop(v, 2);
    return text;
  }
  // The native block of the root-table slot name.
  DataBlock *block(const char *name)
  {
    // The pointer refers to the object inside the script instance. It stays usable only while the
    // slot, or another script reference, keeps that instance alive.
    sq_pushobj(v, Sqrat::RootTable(v).GetSlot(name).GetObject());
    DataBlock *b = Sqrat::ClassType<DataBlock>::GetInstance(v, -1, true);
    sq_poptop(v);
    return b;
  }
  std::string logs() const
  {
    std::string all;
    for (const std::string &l : sqrat_test::logLines) all += l + "\n";
    return all;
  }

  // Derived fixtures change these before they call the base SetUp, which reads them once; a later
  // change has no effect.
  bool withMath = true, fileAccess = true;
  // Declared before the module system, which keeps a pointer to it, so that it is destroyed after
  // it.
  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules;
};

class DataBlockWithoutFiles : public DataBlockModule
{
protected:
  void SetUp() override
  {
    fileAccess = false;
    DataBlockModule::SetUp();
  }
};

class DataBlockWithoutMath : public DataBlockModule
{
protected:
  void SetUp() override
  {
    withMath = false;
    DataBlockModule::SetUp();
  }
};

// Kept outside the fixture because the handler is a plain function pointer and has no object to
// count in.
int assertions = 0;
bool count_assertion(bool, const char *, int, const char *, const char *, const char *, const KorvoSafeArg *, int)
{
  assertions++;
  return false;
}
} // namespace

TEST_F(DataBlockModule, ColourBytesRoundTripThroughColor4)
{
  // Neighbouring channels carry i and 255 - i, which differ for every i because 255 is odd, so
  // swapped channels are noticed. Each round goes from bytes to Color4 and back to bytes.
  EXPECT_EQ(eval("::b <- DataBlock()\n::bad <- []\n"
                 "for (local i = 0; i < 256; i++) {"
                 "  b.setR3ozezod(\"w\", R3OZEZOD(i, 255 - i, i, 255 - i));"
                 "  let c = b.w;"
                 "  b.w = c;"
                 "  let back = b.getR3ozezod(\"w\", R3OZEZOD());"
                 "  if (back.r != i || back.g != 255 - i || back.b != i || back.a != 255 - i) bad.append(i)"
                 "}",
                 "bad.len()"),
            "0");
  // The same round trip without the script. Byte 128 becomes 128/255, about 0.50196, which is
  // 128.5 steps of 1/256 and is cut back to 128.
  for (int i = 0; i < 256; i++)
    EXPECT_EQ(bindtarsel::color_channel_to_byte(bindtarsel::color_byte_to_channel(uint8_t(i))), i);
}

TEST_F(DataBlockModule, ColourChannelsMatchFloat32Model)
{
  // The values sit around the edges of the rule. 0.5 + 1 has the bits 0x3FC00000, and shifted
  // right by 15 and masked that gives 128. 1e-8 is lost in the sum and gives 0, and 1 reaches 2.0
  // and gives 255. A NaN is decided by its sign bit, since the bits are compared as a signed
  // integer.
  const float channels[] = {-1.f, 0.f, 1.f / 512, 0.5f, 255.f / 256, 1.f, 2.f, NAN, -NAN, 0.25f, 1e-8f, -0.5f};
  std::ostringstream in;
  for (float c : channels)
  {
    // The raw bits travel as an integer, so python starts from exactly the same float, the sign of
    // a NaN included, with no rounding through decimal text.
    uint32_t bits;
    memcpy(&bits, &c, 4);
    in << bits << "\n";
  }
  // The bit rule over single-precision sums, written from its description.
  std::string expected =
      run_python("import struct, sys\n"
                 "f = lambda b: struct.unpack('<f', struct.pack('<I', b))[0]\n"
                 "for line in sys.stdin:\n"
                 "    c = f(int(line))\n"
                 "    s = struct.unpack('<f', struct.pack('<f', c + 1.0))[0]\n"
                 "    bits = struct.unpack('<i', struct.pack('<f', s))[0]\n"
                 "    print(255 if bits > 0x3FFFFFFF else 0 if bits <= 0x3F800000 else (bits >> 15) & 255)\n",
                 in.str());
  std::string got, viaScript;
  for (float c : channels)
  {
    got += std::to_string(bindtarsel::color_channel_to_byte(c)) + "\n";
    Sqrat::RootTable(v).SetValue("ch", c);
    // Only the red channel carries the value, so one byte per line can be compared with the same
    // model output.
    viaScript += eval("::b <- DataBlock()\nb.w = Color4(ch, 0, 0, 0)", "b.getR3ozezod(\"w\", R3OZEZOD()).r") + "\n";
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(viaScript, expected);
  EXPECT_FLOAT_EQ(bindtarsel::color_byte_to_channel(128), 128 * (1.0f / 255));
}

TEST_F(DataBlockModule, RejectedValuesAndLimitsAreLogged)
{
  const struct
  {
    // The expression shows what the block looks like after the refusal. In the first four rows its
    // length stays 0, so a rejected value does not leave an empty parameter behind. The number in
    // the text is the VM's type tag in hex, A000020 for a table and 8000040 for an array.
    const char *stmts, *expr, *result, *log;
  } cases[] = {
      {"::b <- DataBlock()\nb.x = {}", "b.len()", "0", "Invalid type A000020 passed as value of 'x'"},
      {"::b <- DataBlock()\nb.x <- [1]", "b.len()", "0", "Invalid type 8000040 passed as value of 'x'"},
      {"::b <- DataBlock()\nb.x = IPoint4(1, 2, 3, 4)", "b.len()", "0", "Invalid instance type passed as value of 'x'"},
      {"::b <- DataBlock()\nb.x = R3OZEZOD(1, 2, 3, 4)", "b.len()", "0",
       "Invalid instance type passed as value of 'x'"},
      {"::b <- DataBlock()\nb.s <- \"t\"\nb.setParamFrom(\"x\", b, 5)", "b.len()", "1", "setParam: check failed: 0"},
      {"::b <- DataBlock()\nb.addBlock(\"c\").reset()", "b.c.getBlockName()", "c",
       "trying to reset child datablock: nameId=0 topMost=0"},
      {"::b <- DataBlock()\nb.changeBlockName(\"\")", "b.getBlockName()", "null",
       "DataBlock::changeBlockName: empty name for block ''"},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(eval(c.stmts, c.expr), c.result) << c.stmts;
    EXPECT_EQ(lastLog(), c.log) << c.stmts;
  }
  // The engine's own reports: a missing parameter, a parameter of another type, a type change refused.
  EXPECT_EQ(
      eval("::b <- DataBlock()\nb.s <- \"t\"", "[b.getInt(\"none\"), b.getInt(\"s\", 7), b.getInt(\"none\", 7)].len()"),
      "3");
  // Three reads give two reports: the missing name without a default and the string read as an
  // integer. The missing name with a default of 7 is silent.
  EXPECT_EQ(sqrat_test::logLines.size(), 2u) << logs();
  // The parameter keeps its first type: an integer assigned to a real is refused, not converted,
  // and the old value stays.
  EXPECT_EQ(eval("::b <- DataBlock()\nb.r <- 1.5\nb.r = 1", "b.r"), "1.5");
  EXPECT_EQ(sqrat_test::logLines.size(), 1u) << logs();
}

TEST_F(DataBlockModule, CountsStopAt65535)
{
  ASSERT_EQ(eval("::b <- DataBlock()"), "null");
  DataBlock *b = block("b");
  // Adding does not look for an existing name, so the same name fills the block up to the limit.
  for (int i = 0; i < 65535; i++) b->addInt("p", i);
  // Setting a name that does not exist yet would have to add it, so it fails with -1 just as
  // adding does.
  EXPECT_EQ(eval("", "[b.addInt(\"q\", 1), b.setInt(\"q\", 1), b.paramCount()].map(@(v) v.tostring()).reduce(@(a, v) "
                     "$\"{a},{v}\")"),
            "-1,-1,65535");
  EXPECT_NE(logs().find("already holds 65535 params"), std::string::npos) << logs();
  for (int i = 0; i < 65535; i++) b->addNewBlock("c");
  // Marks the last block, index 65534. At the limit addNewBlock returns this one instead of a new
  // block, which the name "c" and the value 1 show below.
  b->getBlock(65534)->addInt("last", 1);
  EXPECT_EQ(eval("::n <- b.addNewBlock(\"d\")",
                 "[n.getBlockName(), n.last, b.blockCount()].map(@(v) v.tostring()).reduce(@(a, v) $\"{a},{v}\")"),
            "c,1,65535");
  EXPECT_EQ(lastLog(), "DataBlock::addNewBlock(d) blockCount=65535 reaches limit of 65535 max blocks");
  // Creating a slot with a block as its value meets the same limit.
  EXPECT_EQ(eval("b.d <- DataBlock()", "b.blockCount()"), "65535");
}

TEST_F(DataBlockWithoutMath, UnboundValueClassReadsNull)
{
  kgs_assertion_handler_t previous = kgs_assertion_handler;
  kgs_assertion_handler = count_assertion;
  assertions = 0;
  ASSERT_EQ(eval("::b <- DataBlock()"), "null");
  // The value is stored natively, because without the maths module the script has no Point2 to
  // build one from.
  block("b")->setPoint2("p", Point2{1, 2});
  EXPECT_EQ(eval("", "[b.p, b.getParamValue(0), b % \"p\"].map(@(v) typeof v).reduce(@(a, v) $\"{a},{v}\")"),
            "null,null,array");
  EXPECT_EQ(eval("", "(b % \"p\")[0]"), "null");
  // One assertion for each value that could not be wrapped: three from the first expression and
  // one from the second. The % operator still returns an array, with null as its element.
  EXPECT_EQ(assertions, 4);
  kgs_assertion_handler = previous;
}

TEST_F(DataBlockModule, FilesRoundTrip)
{
  TempDir dir;
  Sqrat::RootTable(v).SetValue("dir", dir.path().c_str());
  // The block mixes an integer, a string with a space, nested blocks, a real, a point and a
  // colour, so both text forms have to keep each type. Taking the length only makes the saves run;
  // the loads below check what they wrote.
  ASSERT_EQ(eval("::b <- DataBlock()\nb.a <- 1\nb.s <- \"x y\"\nb.addBlock(\"c\").f <- 2.5\nb.c.addNewBlock(\"d\")\n"
                 "b.c.p <- Point3(1, 2, 3)\nb.w = Color4(1, 0.5, 0, 1)",
                 "[b.saveToTextFile($\"{dir}/t.blk\"), b.saveToTextFileCompact($\"{dir}/compact.blk\")].len()"),
            "2");
  DataBlock *orig = block("b");
  for (const char *file : {"t.blk", "compact.blk"})
  {
    DataBlock native;
    EXPECT_TRUE(dblk::load(native, (dir / file).c_str(), dblk::READ_TOLERANT)) << file;
    EXPECT_TRUE(native == *orig) << file;
    Sqrat::RootTable(v).SetValue("file", (dir / file).c_str());
    EXPECT_EQ(eval("::l <- DataBlock()", "l.load(file)"), "true");
    EXPECT_TRUE(*block("l") == *orig) << file;
  }
  // tryLoad finds each of the four names.
  std::string text = read_file(dir / "t.blk");
  for (const char *suffix : {"", ".blk", ".bin", ".blk.bin"})
  {
    // A new folder for each suffix leaves a single candidate on disk, so a match cannot come from
    // a file of an earlier round. The content is the same text under the .bin names too, so the
    // format cannot depend on the suffix.
    TempDir sub;
    write_file(sub / ("n" + std::string(suffix)), text);
    Sqrat::RootTable(v).SetValue("file", (sub / "n").c_str());
    EXPECT_EQ(eval("::l <- DataBlock()", "l.tryLoad(file)"), "true") << suffix;
    EXPECT_TRUE(*block("l") == *orig) << suffix;
  }
  Sqrat::RootTable(v).SetValue("file", (dir / "missing").c_str());
  // A failed tryLoad returns false and leaves the block as it was, so the parameter added before
  // is still there.
  EXPECT_EQ(eval("::l <- DataBlock()\nl.keep <- 1", "[l.tryLoad(file), l.keep].len() == 2 && l.keep == 1"), "true");
  EXPECT_EQ(eval("", "l.load(file)"),
            "error: Failed to load '" + dir.path() + "/missing':\n[E] BLK not found: '" + dir.path() + "/missing'\n");
}

TEST_F(DataBlockModule, LoadErrorsAndQuietFlag)
{
  TempDir dir;
  // Two errors in the text; the engine's parser stops at the first and reports it alone.
  std::string bad = dir.write("bad.blk", "a:i=1\nb:i=x\nc:i=2\nd:q=y\n");
  Sqrat::RootTable(v).SetValue("file", bad.c_str());
  EXPECT_EQ(eval("::l <- DataBlock()", "l.load(file)"), "error: Failed to load '" + bad +
                                                            "':\n[E] BLK invalid b (type int) value in line 2 of '" +
                                                            bad + "': 'x'\n");
  // Only a real boolean true makes the failure quiet. The string "yes" and the integer 0 below
  // both still raise the error; rfind with position 0 tests for a prefix.
  EXPECT_EQ(eval("", "l.tryLoad(file, true)"), "false");
  EXPECT_EQ(eval("", "l.tryLoad(file, \"yes\")").rfind("error: Failed to load", 0), 0u);
  EXPECT_EQ(eval("", "l.tryLoad(file, 0)").rfind("error: Failed to load", 0), 0u);
}

TEST_F(DataBlockModule, SavesFailInReadOnlyFolder)
{
  TempDir dir;
  std::string folder = dir / "ro";
  // Mode 0555 lets the folder be entered but not written to. The parent is opened to 0755 so that
  // another user can get as far as this folder.
  ASSERT_EQ(mkdir(folder.c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  Sqrat::RootTable(v).SetValue("file", (folder + "/x.blk").c_str());
  ASSERT_EQ(eval("::b <- DataBlock()\nb.a <- 1"), "null");
  // Root ignores the mode bits, so the saves would succeed if they ran with its rights. The result
  // is handed back as text.
  std::string result = run_unprivileged(
      [&]
      {
        return eval("", "[b.saveToTextFile(file), b.saveToTextFileCompact(file)]"
                        ".map(@(v) v.tostring()).reduce(@(a, v) $\"{a},{v}\")");
      });
  EXPECT_EQ(result, "false,false");
}

TEST_F(DataBlockWithoutFiles, FileMembersRefused)
{
  for (const char *expr : {"b.load(\"x\")", "b.tryLoad(\"x\")", "b.tryLoad(\"x\", true)", "b.saveToTextFile(\"x\")",
                           "b.saveToTextFileCompact(\"x\")"})
    EXPECT_EQ(eval("::b <- DataBlock()", expr), "error: file operations not allowed") << expr;
  // Argument types are checked before the file refusal, so a wrong type gives its own error even
  // here.
  EXPECT_EQ(eval("", "b.load(1)"), "error: parameter 1 has an invalid type 'integer' ; expected: 'string'");
  // Members that touch no file still work. The value set through the instance is read through the
  // class, so the setting is shared by all blocks, and the last check puts it back to false.
  EXPECT_EQ(eval("b.set_root(\"/tmp\")\nb.setParseIncludesAsParams(1)", "DataBlock.getParseIncludesAsParams()"),
            "true");
  EXPECT_EQ(eval("b.setParseIncludesAsParams(false)", "b.getParseIncludesAsParams()"), "false");
}
