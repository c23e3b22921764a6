// Tests of the bencode reader and writer against their rules, transmission-create/-show and libtorrent's bdecode.
#include "testUtil.h"

#include <zenmo2/zeBencode.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeStr.h>

namespace
{
// A text form that tells every kind apart, the same that the python script below prints.
std::string canon(const ZeParserVal &v)
{
  if (v.isInt()) return "i" + v.s();
  // Strings are shown in hex, so zero bytes and characters such as ',' or ']' can't be confused
  // with the form's own marks.
  if (v.isString()) return "s" + ZeStr::hexString(v.t().data(), v.t().size());
  if (v.isArray())
  {
    std::string out = "[";
    // A size above 1 means that something follows the opening bracket, so a comma is due.
    for (const ZeParserVal &e : v.a()) out += (out.size() > 1 ? "," : "") + canon(e);
    return out + "]";
  }
  if (v.isDict())
  {
    std::string out = "{";
    for (const auto &e : v.o())
      out += (out.size() > 1 ? "," : "") + ZeStr::hexString(e.first.data(), e.first.size()) + ":" + canon(e.second);
    return out + "}";
  }
  return "?";
}

std::string read(const std::string &bytes)
{
  ZeBencode reader;
  // "FAIL" can't be mistaken for a value, since canon starts with i, s, [, { or ?.
  if (!reader.decode(bytes)) return "FAIL";
  return canon(reader.root);
}

std::vector<char> bytesOf(const std::string &s)
{
  return std::vector<char>(s.begin(), s.end());
}

// A python3 that has libtorrent's bindings (the system's, which a python3 of one's own may lack), or empty.
std::string pythonWithLibtorrent()
{
  for (const char *python : {"/usr/bin/python3", "python3"})
  {
    int status = -1;
    // The import itself is the test: the exit status is 0 only if this python finds and loads the
    // module.
    run_command(std::string(python) + " -c 'import libtorrent' 2>/dev/null", &status);
    if (status == 0) return python;
  }
  return std::string();
}
} // namespace

// Pins down how lenient the reader is: leading zeros and missing digits are accepted, the last of
// two equal keys wins (1:a with 1, then 2, gives 2), and bytes after the first whole value are
// ignored.
TEST(ZeBencode, Reads)
{
  struct Case
  {
    // Both are std::string because one input holds a zero byte; it's built with its length, 5, as
    // a bare literal would end at the zero.
    std::string bytes, expected;
  } cases[] = {
      {"i42e", "i42"},
      {"i-42e", "i-42"},
      {"i007e", "i7"},
      {"ie", "i0"},
      {"i-e", "i0"},
      {"i-0e", "i0"},
      {"i9223372036854775807e", "i9223372036854775807"},
      {"i-9223372036854775808e", "i-9223372036854775808"},
      {"4:spam", "s7370616d"},
      {"0:", "s"},
      {std::string("3:a\0b", 5), "s610062"},
      {"l4:spami42ee", "[s7370616d,i42]"},
      {"le", "[]"},
      {"d3:cow3:moo4:spam4:eggse", "{636f77:s6d6f6f,7370616d:s65676773}"},
      {"d4:spam1:a3:cow1:be", "{636f77:s62,7370616d:s61}"}, // keys need not come sorted
      {"d1:ai1e1:ai2ee", "{61:i2}"},
      {"de", "{}"},
      {"ldelee", "[{},[]]"},
      {"i1ejunk", "i1"},
  };
  for (const Case &c : cases) EXPECT_EQ(read(c.bytes), c.expected) << c.bytes;
}

TEST(ZeBencode, Failures)
{
  // Among these are the first integers past either end of int64_t, and lengths too big for their
  // type. 4294967297 is 2^32 + 1: cut to 32 bits it would be 1, and "4294967297:x" would wrongly
  // read as "x".
  const char *const inputs[] = {
      "i12",
      "i1x2e",
      "i",
      "i-",
      "i--1e",
      "i9223372036854775808e",
      "i-9223372036854775809e",
      "i99999999999999999999e",
      "5:spam",
      ":x",
      "4spam",
      "4294967297:x",
      "99999999999999999999999:x",
      "l4:spam",
      "l",
      "d3:cow",
      "d",
      "d3:cowe",
      "di1ei2ee",
      " i1e",
      "x",
      "l i1ee",
  };
  for (const char *input : inputs) EXPECT_EQ(read(input), "FAIL") << input;

  std::string deep;
  // The nesting limit must stop this input; a reader that recursed once for each 'l' could run out
  // of stack.
  for (int i = 0; i < 100000; i++) deep += "l";
  EXPECT_EQ(read(deep), "FAIL");
  // The limit is inclusive: MAX_DEPTH nested lists still read, and one more around them fails.
  std::string ok = std::string(ZeParser::MAX_DEPTH, 'l') + std::string(ZeParser::MAX_DEPTH, 'e');
  EXPECT_NE(read(ok), "FAIL");
  EXPECT_EQ(read("l" + ok + "e"), "FAIL");
}

TEST(ZeBencode, InfoHash)
{
  ZeBencode reader;
  std::vector<char> digest, expected;
  ASSERT_TRUE(reader.decodeTorrent(bytesOf("d8:announce1:x4:infod4:name1:yee"), digest));
  // The hash covers the raw bytes of the info value, from its 'd' to its own 'e', 11 bytes here.
  // The last 'e' of the input closes the outer dictionary and isn't part of it.
  ZeStr::sha1("d4:name1:ye", 11, expected);
  EXPECT_EQ(digest, expected);
  EXPECT_EQ(reader.root.at("info").at("name").s(), "y");

  // Untouched without a top-level "info", and by a failed read.
  std::vector<char> kept = {'k'};
  ASSERT_TRUE(reader.decodeTorrent(bytesOf("li1ee"), kept));
  ASSERT_TRUE(reader.decodeTorrent(bytesOf("d1:xd4:infoi1eee"), kept));
  // The info value is whole here but the outer dictionary never closes, so a digest may be handed
  // out only after the entire read has succeeded.
  EXPECT_FALSE(reader.decodeTorrent(bytesOf("d4:infoi1e"), kept));
  EXPECT_FALSE(reader.decodeTorrent(std::vector<char>(), kept));
  EXPECT_EQ(kept, std::vector<char>{'k'});
}

TEST(ZeBencode, Writes)
{
  ZeParserVal v;
  // Put in as b, then a, but expected as a, then b: bencode wants its keys sorted.
  v.at("b").assign(int64_t(1));
  v.at("a").assign(std::string("xy"));
  std::string out;
  ASSERT_TRUE(ZeBencoder::bencode(v, out));
  EXPECT_EQ(out, "d1:a2:xy1:bi1ee");

  v.clear();
  v.at(std::string("k\0z", 3)).assign(ZeParserVal::Array(1));
  // The cast allows an element to be set in place through the reference that a() returns. The bool
  // comes out as the integer 1.
  const_cast<ZeParserVal::Array &>(v.at(std::string("k\0z", 3)).a())[0].assign(true);
  out.clear();
  ASSERT_TRUE(ZeBencoder::saveVal(out, v));
  // The length is given because of the zero byte inside the key: d, 3:k\0z, l, i1e, e and e make
  // 12 bytes.
  EXPECT_EQ(out, std::string("d3:k\0zli1eee", 12));

  LogCapture log;
  v.clear();
  v.assign(ZeParserVal::Array(2));
  const_cast<ZeParserVal::Array &>(v.a())[0].assign(int64_t(-7));
  // Bencode has no form for a fraction, so this element must make the writer fail.
  const_cast<ZeParserVal::Array &>(v.a())[1].assign(1.5f);
  out.clear();
  EXPECT_FALSE(ZeBencoder::saveVal(out, v));
  // What was written before the failure stays in `out`, here the open list and its first element,
  // so a caller can't use the text after a false return.
  EXPECT_EQ(out, "li-7e");
  EXPECT_TRUE(log.contains("Value type incompatible with bencode"));

  TempDir dir;
  ZeBencoder writer;
  writer.root.assign(int64_t(3));
  ASSERT_TRUE(writer.save(ZePath(dir / "a.ben")));
  EXPECT_EQ(read_file(dir / "a.ben"), "i3e");
  // An empty root has no bencode form. The save must fail without leaving a file behind.
  writer.root.clear();
  EXPECT_FALSE(writer.save(ZePath(dir / "b.ben")));
  EXPECT_FALSE(ZeFs::fileExists(ZePath(dir / "b.ben")));
}

TEST(ZeBencode, InfoHashOfTransmissionTorrent)
{
  if (!have_program("transmission-create") || !have_program("transmission-show"))
    GTEST_SKIP() << "transmission-cli is not installed";
  TempDir dir;
  run_command("mkdir -p " + shell_quote(dir / "game/sub"));
  std::string payload;
  // i * 7 alone repeats every 256 bytes once cut to a char. Adding i / 251 shifts the pattern:
  // byte 0 is 0, byte 256 is 1.
  for (int i = 0; i < 200000; i++) payload += char(i * 7 + i / 251);
  write_file(dir / "game/data.bin", payload);
  write_file(dir / "game/sub/readme.txt", "hello\n");
  int status = -1;
  run_command("transmission-create -o " + shell_quote(dir / "game.torrent") +
                  " -t http://127.0.0.1:1/announce -c comment " + shell_quote(dir / "game") + " >/dev/null 2>&1",
              &status);
  ASSERT_EQ(status, 0);
  std::string shown = run_command("transmission-show " + shell_quote(dir / "game.torrent"), &status);
  ASSERT_EQ(status, 0);
  size_t at = shown.find("Hash: ");
  ASSERT_NE(at, std::string::npos) << shown;
  // Skips the 6 characters of "Hash: " and takes the 40 hex digits of a SHA-1.
  std::string hash = shown.substr(at + 6, 40);

  std::vector<char> data, digest;
  ASSERT_TRUE(ZeFs::loadFile(ZePath(dir / "game.torrent"), data));
  ZeBencode reader;
  ASSERT_TRUE(reader.decodeTorrent(data, digest));
  EXPECT_EQ(ZeStr::hexString(digest.data(), digest.size()), hash);
  EXPECT_EQ(reader.root.at("info").at("name").s(), "game");
  // The field is a run of SHA-1 hashes, 20 bytes for each piece.
  EXPECT_EQ(reader.root.at("info").at("pieces").t().size() % 20, 0u);

  // Written back, the torrent is the same bytes.
  std::string out;
  ASSERT_TRUE(ZeBencoder::bencode(reader.root, out));
  // Equal bytes show that nothing was lost or reordered, which the info hash depends on: a single
  // changed byte would give another torrent.
  EXPECT_EQ(out, std::string(data.begin(), data.end()));
}

TEST(ZeBencode, WrittenBytesReadBackByLibtorrent)
{
  std::string python = pythonWithLibtorrent();
  if (python.empty()) GTEST_SKIP() << "python3-libtorrent is not installed";
  ZeParserVal v;
  v.at("announce").assign(std::string("http://127.0.0.1:1/announce"));
  ZeParserVal &info = v.at("info");
  info.at("name").assign(std::string("g\xC3\xA9"));
  info.at("piece length").assign(int64_t(1) << 22);
  std::string pieces;
  // Every byte value once, including zero and the marks ':' and 'e', so only the length prefix can
  // tell where the string ends.
  for (int i = 0; i < 256; i++) pieces += char(i);
  info.at("pieces").assign(pieces);
  ZeParserVal::Array files(3);
  for (int i = 0; i < 3; i++)
  {
    // Gives -1, 1000000006 and 2000000013. The cast comes first so that the product is worked out
    // in 64 bits.
    files[size_t(i)].at("length").assign(int64_t(i) * 1000000007 - 1);
    ZeParserVal::Array path(2);
    path[0].assign(std::string("dir"));
    path[1].assign(std::string("f") + char('0' + i));
    files[size_t(i)].at("path").assign(path);
  }
  info.at("files").assign(files);
  v.at("min").assign(int64_t(INT64_MIN + 1)); // libtorrent reads no magnitude past INT64_MAX
  v.at("flag").assign(true);
  std::string out;
  ASSERT_TRUE(ZeBencoder::bencode(v, out));

  TempDir dir;
  // The script's canon must print the same form as the C++ one. It sorts the keys and leaves out
  // the final newline, as the texts are compared whole.
  write_file(dir / "script.py", R"(
import sys, libtorrent
def canon(v):
    if isinstance(v, int): return 'i%d' % v
    if isinstance(v, bytes): return 's' + v.hex()
    if isinstance(v, list): return '[' + ','.join(canon(e) for e in v) + ']'
    if isinstance(v, dict): return '{' + ','.join(k.hex() + ':' + canon(v[k]) for k in sorted(v)) + '}'
    return '?'
data = sys.stdin.buffer.read()
decoded = libtorrent.bdecode(data)
print(canon(decoded), end='')
)");
  // The bytes go through a file and the script's binary input, since they hold zeros that a
  // command line can't carry.
  write_file(dir / "input", out);
  int status = -1;
  std::string back =
      run_command(python + " " + shell_quote(dir / "script.py") + " < " + shell_quote(dir / "input"), &status);
  ASSERT_EQ(status, 0);
  ZeParserVal expected = v;
  expected.at("flag").assign(int64_t(1)); // a bool is written as 1
  EXPECT_EQ(back, canon(expected));
  // The project's own reader must agree with libtorrent on the same bytes, so an error shared by
  // writer and reader would still show up above.
  EXPECT_EQ(read(out), canon(expected));
}
