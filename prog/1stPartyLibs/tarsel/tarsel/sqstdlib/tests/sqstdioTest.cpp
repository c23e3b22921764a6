// The file class and the io helpers over real files: lengths against stat, bytes against cmp, the error texts,
// closing, and loading, running and writing script files.
#include "scriptEval.h"
#include "stdTestSupport.h"

#include <sqstdio.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace
{
// Gives a test its own directory and deletes it with all its contents at the end of the scope. The
// tests declare it before their ScriptVm, so the VM goes first and the files are still there while
// it closes.
struct TempDir
{
  TempDir()
  {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array;
    // path copies the result before the array goes out of scope.
    char tmpl[] = "/tmp/sqstdioXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { run_command("rm -rf '" + path + "'"); }
  std::string file(const char *name) const { return path + "/" + name; }
  void write(const char *name, const std::string &bytes) const
  {
    // Mode "wb" creates or truncates the file, and the explicit size lets bytes hold zeros or be
    // empty, as for empty.nut.
    FILE *f = fopen(file(name).c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  std::string path;
};

// Makes a script string literal. Nothing is escaped, so s must hold no quote or backslash.
std::string lit(const std::string &s)
{
  return "\"" + s + "\"";
}

// The reader callback for sq_readclosure: file is the FILE * handed over as its last argument, and
// the result is the number of bytes read.
SQInteger read_chunk(SQUserPointer file, SQUserPointer buf, SQInteger size)
{
  return SQInteger(fread(buf, 1, size_t(size), (FILE *)file));
}
} // namespace

TEST(SqStdIo, SeekToEndTellsStatSizeAndWrittenBlobComparesEqual)
{
  TempDir dir;
  ScriptVm vm;
  std::string bytes;
  // Multiples of 7 alone would repeat every 256 bytes; the i / 256 term shifts each block by one,
  // so byte 0 is 0 but byte 256 is 1. A block copied to the wrong place then shows up in cmp.
  for (int i = 0; i < 70000; i++) bytes += char((i * 7 + i / 256) & 0xff);
  dir.write("ref.bin", bytes);
  std::string ref = dir.file("ref.bin"), out = dir.file("out.bin");

  // stat prints the size with a line break; the first five characters are exactly 70000, so this
  // holds only for five-digit sizes.
  EXPECT_EQ(vm.run("let f = ::file(" + lit(ref) + ", \"rb\")\nf.seek(0, 'e')\nlet t = f.tell()\nlet e = f.eos()\n" +
                   "f.close()\nreturn t + \" \" + e"),
            run_command("stat -c %s " + ref).substr(0, 5) + " 1");
  // the same bytes read into a blob, written through a second file, compare equal
  EXPECT_EQ(vm.run("let f = ::file(" + lit(ref) + ", \"rb\")\nlet b = f.readblob(f.len())\nf.close()\n" +
                   "let g = ::file(" + lit(out) + ", \"wb\")\ng.writeblob(b)\ng.close()\nreturn b.len()"),
            "70000");
  EXPECT_EQ(run_command("cmp '" + ref + "' '" + out + "' && echo same"), "same\n");
  // Position 5 moved back by 2 gives 3, and readn then reads the byte at offset 3, which is 3 * 7
  // = 21. The cast keeps the expected value unsigned.
  EXPECT_EQ(vm.run("let f = ::file(" + lit(out) + ", \"rb\")\nf.seek(5)\nlet p = f.tell()\nf.seek(-2, 'c')\n" +
                   "return p + \" \" + f.tell() + \" \" + f.len() + \" \" + f.readn('b')"),
            "5 3 70000 " + std::to_string((unsigned char)bytes[3]));
}

TEST(SqStdIo, ConstructorErrorsClosingAndStandardStreams)
{
  TempDir dir;
  ScriptVm vm;
  dir.write("a.txt", "abc");
  std::string a = lit(dir.file("a.txt"));
  // A thrown error comes back as "error: " and its text. After the first close, len() fails but a
  // second close is harmless, while a closed ::stdout still answers len(). In the last case eos()
  // is already 1 after reading exactly the three bytes there are.
  const struct
  {
    std::string src, expected;
  } cases[] = {
      {"return ::file(" + lit(dir.file("missing")) + ", \"r\")", "error: cannot open file"},
      {"return ::file(1, \"r\")", "error: wrong parameter"},
      {"return ::file(" + a + ", 1)", "error: wrong parameter"},
      {"let f = ::file(" + a + ", \"r\")\nreturn typeof f", "file"},
      {"let f = ::file(" + a + ", \"r\")\nf.close()\nreturn f.len()", "error: the stream is invalid"},
      {"let f = ::file(" + a + ", \"r\")\nf.close()\nf.close()\nreturn 1", "1"},
      {"::stdout.close()\n::stdout.flush()\nreturn ::stdout.len() >= -1", "true"},
      {"return (::stdin instanceof ::file) && (::stderr instanceof ::stream)", "true"},
      {"let f = ::file(" + a + ", \"r\")\nlet s = f.readblob(3).as_string()\nreturn s + f.eos()", "abc1"},
  };
  for (const auto &c : cases) EXPECT_EQ(vm.run(c.src), c.expected) << c.src;
  EXPECT_NE(fflush(stdout), EOF); // the script's close left the process's stream open
}

TEST(SqStdIo, NativeFileObjectsAndHelpers)
{
  TempDir dir;
  ScriptVm vm;
  HSQUIRRELVM v = vm.v;
  SQInteger top = sq_gettop(v);

  FILE *h = fopen(dir.file("n.bin").c_str(), "wb+");
  ASSERT_NE(h, nullptr);
  // The file object is left at the top of the stack for sqstd_getfile. SQFalse keeps ownership of
  // h with the test, which has to close it itself.
  ASSERT_EQ(sqstd_createfile(v, h, SQFalse), 0);
  SQFILE got = nullptr;
  EXPECT_EQ(sqstd_getfile(v, -1, &got), 0);
  EXPECT_EQ(got, h);
  sq_poptop(v);
  sq_collectgarbage(v);
  EXPECT_EQ(fputc('x', h), 'x'); // not owned: still open after the object is gone
  fclose(h);
  sq_pushinteger(v, 1);
  EXPECT_LT(sqstd_getfile(v, -1, &got), 0);
  sq_settop(v, top);
  // 3 is not a valid origin, and it is refused before the file is touched, so a null file does
  // here.
  EXPECT_EQ(sqstd_fseek(nullptr, 0, 3), -1);

  dir.write("s.nut", "return this.x + 2");
  dir.write("empty.nut", "");
  EXPECT_EQ(sqstd_loadfile(v, dir.file("empty.nut").c_str(), SQFalse), 0);
  EXPECT_EQ(sq_gettype(v, -1), OT_CLOSURE);
  sq_settop(v, top);
  EXPECT_LT(sqstd_loadfile(v, dir.file("none.nut").c_str(), SQFalse), 0);
  sq_settop(v, top);

  EXPECT_LT(sqstd_dofile(v, dir.file("s.nut").c_str(), SQTrue, SQFalse), 0); // an empty stack: no environment
  // Builds the environment {x = 40}, which the script sees as this, so it returns 40 + 2.
  sq_newtable(v);
  sq_pushstring(v, "x", -1);
  sq_pushinteger(v, 40);
  sq_newslot(v, -3, SQFalse);
  EXPECT_EQ(sqstd_dofile(v, dir.file("s.nut").c_str(), SQTrue, SQFalse), 1);
  // The environment stays on the stack with the result above it; without a requested result, as in
  // the second run, only the environment remains.
  ASSERT_EQ(sq_gettop(v), top + 2);
  SQInteger r = 0;
  sq_getinteger(v, -1, &r);
  EXPECT_EQ(r, 42);
  sq_poptop(v);
  EXPECT_EQ(sqstd_dofile(v, dir.file("s.nut").c_str(), SQFalse, SQFalse), 1);
  EXPECT_EQ(sq_gettop(v), top + 1);

  // the written bytecode reads back into a closure that runs the same way
  ASSERT_EQ(sqstd_loadfile(v, dir.file("s.nut").c_str(), SQFalse), 0);
  EXPECT_EQ(sqstd_writeclosuretofile(v, dir.file("s.cnut").c_str()), 0);
  EXPECT_LT(sqstd_writeclosuretofile(v, dir.file("no/such/dir").c_str()), 0);
  // Drops the closure and whatever the failed write left, but keeps the environment at top + 1 for
  // the call below.
  sq_settop(v, top + 1);
  FILE *in = fopen(dir.file("s.cnut").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(sq_readclosure(v, read_chunk, in), 0);
  fclose(in);
  // The stack holds the environment and then the closure; the copy of the environment becomes the
  // single argument, this.
  sq_push(v, -2);
  ASSERT_EQ(sq_call(v, 1, SQTrue, SQFalse), 0);
  sq_getinteger(v, -1, &r);
  EXPECT_EQ(r, 42);
  sq_settop(v, top);
}
