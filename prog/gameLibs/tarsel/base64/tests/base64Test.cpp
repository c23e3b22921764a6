// The "base64" module against python3's base64 on random bytes, encodeBlk against the engine's binary block form
// and encodeJson against the JSON writer.
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"

#include <bindTarselEx/sqratKorvoMath.h>
#include <bindTarselEx/sqratDataBlock.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_memIo.h>
#include <kor_testSupport.h>
#include <sqmodules.h>
#include <tarsel/base64/base64.h>
#include <tarsel_json/tarsel_json.h>

#include <memory>
#include <random>
#include <sstream>

namespace
{
// Runs the script functions of the "base64" module in a real VM and compares their output with
// Python's base64 and with the engine's own block and JSON writers. SetUp builds an SqModules over
// the VM, binds the math, DataBlock and base64 modules into it and publishes two of them as script
// globals. The tests then either go through call(), which hands over one string and reads one
// back, or run script text and pick up its root-table slots. Each test gathers its cases into one
// text, so Python is started once per comparison.
class Base64Module : public sqrat_test::VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    modules = std::make_unique<SqModules>(v, &access);
    bindtarsel::sqrat_bind_korvo_math(modules.get());
    bindtarsel::sqrat_bind_datablock(modules.get(), false);
    bindtarsel::bind_base64_utils(modules.get());
    // Publishing the two modules in the root table lets the test scripts name base64 and DataBlock
    // directly, without a require.
    for (const auto &m : modules->nativeModules)
      if (m.first == "base64" || m.first == "DataBlock") Sqrat::RootTable(v).SetValue(m.first.c_str(), m.second);
  }
  void TearDown() override
  {
    // Built over v after the base class's SetUp, so released before its TearDown, in reverse
    // order.
    modules.reset();
    VmTest::TearDown();
  }
  // base64[fn](arg) as a string.
  std::string call(const char *fn, const std::string &arg)
  {
    // The argument travels through a root slot with an explicit length, not inside the script
    // source, so quotes, newlines and bytes above 127 need no escaping.
    sq_pushroottable(v);
    sq_pushstring(v, "arg", -1);
    sq_pushstring(v, arg.data(), SQInteger(arg.size()));
    sq_newslot(v, -3, SQFalse);
    sq_poptop(v);
    // A failed script comes back as text starting with "error: ", so the caller's EXPECT_EQ shows
    // the script error in its mismatch.
    if (!run((std::string("::res <- base64.") + fn + "(arg)").c_str())) return "error: " + err;
    Sqrat::Object res = Sqrat::RootTable(v).GetSlot("res");
    sq_pushobj(v, res.GetObject());
    const SQChar *s = nullptr;
    SQInteger n = 0;
    sq_getstringandsize(v, -1, &s, &n);
    // Copied while the VM still holds the string, because s points into the VM's memory.
    std::string out(s, size_t(n));
    sq_poptop(v);
    return out;
  }

  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules;
};

std::string hex(const std::string &bytes)
{
  static const char d[] = "0123456789abcdef";
  std::string h;
  // The loop variable is unsigned so that both indexes stay within 0 to 15; byte 0xe9 gives d[14]
  // and d[9], "e9".
  for (unsigned char c : bytes) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}
} // namespace

TEST_F(Base64Module, AgreesWithPythonOnRandomBytes)
{
  // A fixed seed makes every run test the same bytes.
  std::mt19937 gen(7);
  std::string lines, ours;
  for (int n = 0; n < 200; n++)
  {
    // Lengths run from 0 to 299, so the empty string and each padding case can occur; the next
    // line draws values 1 to 255, never NUL.
    std::string bytes(size_t(gen() % 300), '\0');
    for (char &c : bytes) c = char(1 + gen() % 255);
    lines += hex(bytes) + "\n";
    std::string std64 = call("encodeString", bytes), url = call("encodeUrlString", bytes);
    // Must match the Python print below byte for byte: two fields with one space, the URL form
    // without '=' padding. An empty input gives a line holding just the space on both sides.
    ours += std64 + " " + url + "\n";
    EXPECT_EQ(call("decodeString", std64), bytes);
    EXPECT_EQ(call("decodeUrlString", url), bytes);
  }
  std::string expected =
      run_python("import base64, sys\n"
                 "for line in sys.stdin:\n"
                 "    b = bytes.fromhex(line.strip())\n"
                 "    print(base64.b64encode(b).decode(), base64.urlsafe_b64encode(b).decode().rstrip('='))\n",
                 lines);
  EXPECT_EQ(ours, expected);
}

TEST_F(Base64Module, DecodingOfWellFormedTextAgreesWithPython)
{
  std::mt19937 gen(8);
  std::string texts, ours;
  for (int n = 0; n < 200; n++)
  {
    std::string bytes(size_t(gen() % 200), '\0');
    for (char &c : bytes) c = char(1 + gen() % 255);
    std::string text = call("encodeString", bytes);
    texts += text + "\n";
    // Compared as hex, since the decoded bytes may include newlines or invalid UTF-8.
    ours += hex(call("decodeString", text)) + "\n";
  }
  EXPECT_EQ(ours, run_python("import base64, sys\n"
                             "for line in sys.stdin: print(base64.b64decode(line.strip()).hex())\n",
                             texts));
}

TEST_F(Base64Module, BlocksAndJsonAgreeWithTheirWriters)
{
  ASSERT_TRUE(run("::blk <- DataBlock()")) << err;
  ASSERT_TRUE(run("blk.a <- 1\nblk.s <- \"text\"\nblk.addBlock(\"c\").r <- 1.5")) << err;
  ASSERT_TRUE(run("::res <- base64.encodeBlk(blk)")) << err;
  std::string text = Sqrat::RootTable(v).GetSlot("res").GetVar<const char *>().value;
  sq_pushobj(v, Sqrat::RootTable(v).GetSlot("blk").GetObject());
  const DataBlock *blk = Sqrat::ClassType<DataBlock>::GetInstance(v, -1, true);
  // The root table still holds blk, so the instance pointer outlives this pop.
  sq_poptop(v);
  DynamicMemGeneralSaveCB stream(tmpmem);
  ASSERT_TRUE(blk->saveToStream(stream));
  // Python's print ends its output with a newline, hence the one added to the expected text.
  EXPECT_EQ(run_python("import base64, sys\nprint(base64.b64decode(sys.stdin.read()).hex())", text),
            hex(std::string(stream.data(), size_t(stream.size()))) + "\n");

  // The value mixes nesting, an integer, a float, null, a bool and a quote that needs escaping.
  ASSERT_TRUE(run("::val <- {b = [1, 2.5, null], a = {x = \"q\\\"\"}, c = true}")) << err;
  ASSERT_TRUE(run("::res <- base64.encodeJson(val)")) << err;
  text = Sqrat::RootTable(v).GetSlot("res").GetVar<const char *>().value;
  eastl::string json = tarsel_to_jsonstr(Sqrat::RootTable(v).GetSlot("val"), false);
  EXPECT_EQ(run_python("import base64, sys\nprint(base64.b64decode(sys.stdin.read()).decode())", text),
            std::string(json.c_str()) + "\n");
}
