// The "hash" module against outside tools: coreutils digests, openssl's SHA3-256, python3 hashlib and zlib, and the
// UUIDs parsed by python3's uuid module.
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"

#include <bindTarselEx/sqHash.h>
#include <iso8601Time/uuidv7.h>
#include <kor_testSupport.h>
#include <sqmodules.h>

#include <chrono>
#include <memory>
#include <random>

namespace
{
// Fixture that binds the module into the test's VM and calls its functions by name through the
// export table. Results come back as text, so the tests can compare them directly with the output
// of command line tools.
class HashModule : public sqrat_test::VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    modules = std::make_unique<SqModules>(v, &access);
    bindtarsel::register_hash(modules.get());
    for (const auto &m : modules->nativeModules)
      if (m.first == "hash") exports = m.second;
  }
  void TearDown() override
  {
    // The object refers into the VM, so it is released while the module set and the VM still
    // exist.
    exports.Release();
    modules.reset();
    VmTest::TearDown();
  }

  // exports[fn](args...) as text: a string result, an integer in decimal, or "error: ...".
  // Without an argument when arg is null.
  std::string call(const char *fn, const std::string *arg, const SQInteger *start = nullptr)
  {
    // The saved top lets sq_settop drop the table, function, result or error in one go, whichever
    // path was taken.
    SQInteger top = sq_gettop(v);
    sq_pushobj(v, exports.GetObject());
    sq_pushstring(v, fn, -1);
    EXPECT_TRUE(SQ_SUCCEEDED(sq_get(v, -2)));
    // The export table serves as the call's `this`, which sq_call counts as a parameter: a text
    // plus a start value makes 3.
    sq_pushobj(v, exports.GetObject());
    // The explicit size carries zero bytes through; a length of -1 would stop at the first one.
    if (arg) sq_pushstring(v, arg->data(), SQInteger(arg->size()));
    if (start) sq_pushinteger(v, *start);
    std::string out;
    // With the last flag false the VM's error handler is not invoked; the error is picked up below
    // with sq_getlasterror.
    if (SQ_FAILED(sq_call(v, 1 + (arg ? 1 : 0) + (start ? 1 : 0), SQTrue, SQFalse)))
    {
      sq_getlasterror(v);
      // Stays empty if the error is not a string.
      const SQChar *e = "";
      sq_getstring(v, -1, &e);
      out = std::string("error: ") + e;
    }
    else if (sq_gettype(v, -1) == OT_INTEGER)
    {
      SQInteger i = 0;
      sq_getinteger(v, -1, &i);
      out = std::to_string(i);
    }
    else
    {
      const SQChar *s = nullptr;
      SQInteger n = 0;
      sq_getstringandsize(v, -1, &s, &n);
      out.assign(s, size_t(n));
    }
    sq_settop(v, top);
    return out;
  }
  std::string call(const char *fn, const std::string &arg, const SQInteger *start = nullptr)
  {
    return call(fn, &arg, start);
  }

  SqModulesFolderAccess access{{"/nonexistent"}};
  std::unique_ptr<SqModules> modules;
  Sqrat::Object exports;
};

// The first word of a tool's output line.
std::string first_word(const std::string &s)
{
  // Without a space or newline find_first_of gives npos, and the whole text is returned.
  return s.substr(0, s.find_first_of(" \n"));
}

std::string random_bytes(size_t n, unsigned seed)
{
  // The standard fixes this generator's sequence, so a seed gives the same bytes on every run.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s) c = char(gen());
  return s;
}
} // namespace

TEST_F(HashModule, DigestsAgreeWithOutsideTools)
{
  TempDir dir;
  // The length 4 keeps both zero bytes, which a plain literal would cut to "a".
  const std::string inputs[] = {"", std::string("a\0b\0", 4), "abc", random_bytes(1 << 20, 1), random_bytes(1, 2)};
  const struct
  {
    const char *fn, *fileFn, *tool, *python;
  } digests[] = {
      {"md5", nullptr, "md5sum", "md5"},
      {"sha1", nullptr, "sha1sum", "sha1"},
      {"sha256", "file_sha256", "sha256sum", "sha256"},
      {"sha3_256", "file_sha3_256", "openssl dgst -sha3-256 -r", "sha3_256"},
  };
  int n = 0;
  for (const std::string &input : inputs)
  {
    // n is already incremented when the messages below print it: a failure on file "in0" is
    // reported with 1.
    std::string file = dir.write("in" + std::to_string(n++), input);
    for (const auto &d : digests)
    {
      std::string ours = call(d.fn, input);
      EXPECT_EQ(ours, first_word(run_command(std::string(d.tool) + " " + shell_quote(file)))) << d.fn << " " << n;
      EXPECT_EQ(ours, first_word(run_python(std::string("import hashlib\nprint(hashlib.") + d.python + "(open('" +
                                            file + "', 'rb').read()).hexdigest())")))
          << d.fn;
      // The file functions report an empty file as a read failure, checked after the loop, so only
      // non-empty inputs are compared here.
      if (d.fileFn && !input.empty())
      {
        EXPECT_EQ(call(d.fileFn, file), ours) << d.fileFn << " " << n;
      }
    }
  }
  std::string empty = dir.write("empty", "");
  EXPECT_EQ(call("file_sha256", empty), "error: Failed to read file '" + empty + "'");
  EXPECT_EQ(call("file_sha3_256", dir / "missing"), "error: Failed to open file '" + dir / "missing" + "'");
}

TEST_F(HashModule, CrcAgreesWithZlib)
{
  const std::string texts[] = {"", "abc", "def", std::string("x\0y", 3), random_bytes(100000, 3)};
  std::string input, expected, ours;
  for (const std::string &t : texts)
  {
    // Bytes travel as decimal numbers, so zeros and newlines survive the line-based input: "abc"
    // becomes "97 98 99 ". The unsigned type avoids negative numbers, which Python's bytes()
    // rejects.
    for (unsigned char c : t) input += std::to_string(int(c)) + " ";
    input += "\n";
  }
  // Each text alone, then each continued from the complement of the previous text's CRC.
  expected = run_python("import sys, zlib\n"
                        "prev = None\n"
                        "for line in sys.stdin:\n"
                        "    b = bytes(int(x) for x in line.split())\n"
                        "    print(zlib.crc32(b), end=' ')\n"
                        "    if prev is not None: print(zlib.crc32(b, prev), end=' ')\n"
                        "    prev = zlib.crc32(b)\n"
                        "    print()\n",
                        input);
  SQInteger prev = -1;
  bool first = true;
  for (const std::string &t : texts)
  {
    ours += call("crc32_int", t) + " ";
    if (!first)
    {
      // zlib continues from a finished CRC, while crc32_int takes the inverted value. After the
      // empty text prev is 0, so start is 0xFFFFFFFF; without the mask it would be -1.
      SQInteger start = ~prev & 0xFFFFFFFF;
      ours += call("crc32_int", t, &start) + " ";
      char hex[16];
      // Eight digits with leading zeros, so the text form must keep its padding.
      snprintf(hex, sizeof hex, "%08x", unsigned(std::stoul(call("crc32_int", t, &start))));
      EXPECT_EQ(call("crc32", t, &start), hex);
    }
    prev = std::stoll(call("crc32_int", t));
    first = false;
    // Matches the script's layout, where a space follows each number and print() ends the line.
    ours += "\n";
  }
  EXPECT_EQ(ours, expected);
}

TEST_F(HashModule, GuidsAreTimeOrderedVersion7)
{
  int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string all;
  for (int i = 0; i < 10000; i++) all += call("create_guid", nullptr) + "\n";
  int64_t after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Version, variant, distinct values, millisecond order and a time within the test's window.
  std::string report =
      run_python("import sys, uuid\n"
                 "ids = [uuid.UUID(l) for l in sys.stdin.read().split()]\n"
                 "ms = [u.int >> 80 for u in ids]\n"
                 "print(len(ids), len(set(ids)), all(u.version == 7 for u in ids),\n"
                 "      all(u.variant == uuid.RFC_4122 for u in ids), ms == sorted(ms),\n"
                 "      " +
                     std::to_string(before) + " <= ms[0] and ms[-1] <= " + std::to_string(after) + ")\n",
                 all);
  // The shift by 80 leaves the top 48 of 128 bits, the millisecond time. Equal neighbours pass the
  // sorted check, so ids sharing a millisecond are allowed, but the set size demands distinct
  // values.
  EXPECT_EQ(report, "10000 10000 True True True True\n");
}

TEST(Uuidv7, TextNeedsRoomForTheTerminator)
{
  uint8_t id[16];
  uuidv7(id);
  char buf[40];
  memset(buf, 'x', sizeof buf);
  // The text takes 36 characters plus the terminator. One byte short, the result is 0 and the
  // first byte keeps its filler.
  EXPECT_EQ(uuidv7_snprintf(id, buf, 36), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(uuidv7_snprintf(id, buf, 37), 36);
  EXPECT_EQ(strlen(buf), 36u);
  // Groups of 8 and 4 digits with their dashes fill positions 0 to 13, so 14 holds the version
  // digit.
  EXPECT_EQ(buf[14], '7');
}
