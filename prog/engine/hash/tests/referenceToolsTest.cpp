// Every digest against a reference tool nobody here wrote, on random data around the block boundaries.
#include "referenceTools.h"

#include <hash/kor_crc32.h>
#include <hash/kor_md5.h>
#include <hash/kor_sha1.h>
#include <hash/kor_sha256.h>
#include <hash/kor_sha3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

namespace
{
// Block boundaries of MD5/SHA-1/SHA-256 (64 bytes) and of the SHA-3 rates (136, 104 and 72 bytes), and 1 MiB.
const size_t sizes[] = {
    0, 1, 55, 56, 63, 64, 65, 71, 72, 103, 104, 119, 120, 135, 136, 137, 1000, 1 << 20, (1 << 20) + 13};

// One input in both forms: bytes for the hash functions and a file for the tools. The unique_ptr
// lets the vector move samples as it grows while each TempFile, and so its path, stays put.
struct Sample
{
  size_t size;
  std::string bytes;
  std::unique_ptr<TempFile> file;
};

class ReferenceTools : public testing::Test
{
public:
  // Static, so that all tests of the suite share one set of files, and public because
  // lines_over_samples reads it from outside the class.
  static std::vector<Sample> samples;

protected:
  static void SetUpTestSuite()
  {
    for (size_t n : sizes)
    {
      // The seed follows the size, so samples of different sizes do not merely start with the same
      // bytes.
      std::string bytes = random_bytes(n, unsigned(n) + 7);
      samples.push_back({n, bytes, std::make_unique<TempFile>(bytes)});
    }
  }
  // Destroys the TempFile objects, and with them the scratch files, once the last test of the
  // suite has run.
  static void TearDownTestSuite() { samples.clear(); }
};
std::vector<Sample> ReferenceTools::samples;

const unsigned char *bytes_of(const std::string &s)
{
  return (const unsigned char *)s.data();
}

std::string md5_hex(const std::string &s)
{
  md5_ctx ctx;
  md5_init(&ctx);
  md5_append(&ctx, bytes_of(s), int(s.size()));
  unsigned char d[16];
  md5_finish(&ctx, d);
  return hex(d, 16);
}

std::string sha3_hex(const std::string &s, unsigned bits)
{
  unsigned char d[64];
  // `d` holds the longest digest, 64 bytes for 512 bits. A shorter one fills only its first bits /
  // 8 bytes, which is all that the hex text takes.
  EXPECT_EQ(sha3_HashBuffer(bits, 0, s.data(), unsigned(s.size()), d, sizeof(d)), 0);
  return hex(d, bits / 8);
}

// Runs `cmd` over every sample file at once; the result holds one output line per sample.
std::vector<std::string> lines_over_samples(const std::string &cmd)
{
  std::string full = cmd;
  // Paths go in sample order, so a tool that prints one line per argument puts the answer for
  // samples[i] on line i.
  for (const Sample &s : ReferenceTools::samples) full += " " + s.file->path();
  std::istringstream out(tool_output(full));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), ReferenceTools::samples.size()) << cmd;
  // A tool that failed or printed too little leaves empty lines here, so the callers' expected[i]
  // stays in range and the comparison fails instead.
  lines.resize(ReferenceTools::samples.size());
  return lines;
}

std::string first_word(const std::string &line)
{
  return line.substr(0, line.find(' '));
}
} // namespace

TEST_F(ReferenceTools, Md5EqualsMd5sum)
{
  std::vector<std::string> expected = lines_over_samples("md5sum");
  for (size_t i = 0; i < samples.size(); i++)
    EXPECT_EQ(md5_hex(samples[i].bytes), first_word(expected[i])) << samples[i].size;
}

TEST_F(ReferenceTools, Sha1EqualsSha1sum)
{
  std::vector<std::string> expected = lines_over_samples("sha1sum");
  for (size_t i = 0; i < samples.size(); i++)
  {
    unsigned char d[20];
    sha1_csum(samples[i].bytes.data(), int(samples[i].size), d);
    EXPECT_EQ(hex(d, 20), first_word(expected[i])) << samples[i].size;
  }
}

TEST_F(ReferenceTools, Sha256EqualsSha256sum)
{
  std::vector<std::string> expected = lines_over_samples("sha256sum");
  for (size_t i = 0; i < samples.size(); i++)
  {
    unsigned char d[32];
    sha256_csum(samples[i].bytes.data(), int(samples[i].size), d);
    EXPECT_EQ(hex(d, 32), first_word(expected[i])) << samples[i].size;
  }
}

TEST_F(ReferenceTools, Sha3EqualsOpensslDgst)
{
  for (unsigned bits : {256u, 384u, 512u})
  {
    // The -r option prints the digest first, in the layout of the coreutils tools, so first_word
    // works here too.
    std::vector<std::string> expected = lines_over_samples("openssl dgst -r -sha3-" + std::to_string(bits));
    for (size_t i = 0; i < samples.size(); i++)
      EXPECT_EQ(sha3_hex(samples[i].bytes, bits), first_word(expected[i]))
          << samples[i].size << " bytes, SHA3-" << bits;
  }
}

TEST_F(ReferenceTools, Crc32EqualsPythonZlib)
{
  // zlib.crc32(data, value) continues from a finished CRC `value`; ours takes the register, its complement.
  const unsigned values[] = {0, 1, 0x12345678, 0xffffffff};
  // Each output line holds four decimal CRCs, in the order of the tuple in the script. That tuple
  // must match `values`, since the loop below pairs them by position.
  std::vector<std::string> expected =
      lines_over_samples("python3 -c 'import sys, zlib\nfor p in sys.argv[1:]:\n  d = open(p, \"rb\").read()\n"
                         "  print(*[zlib.crc32(d, v) for v in (0, 1, 0x12345678, 0xffffffff)])'");
  for (size_t i = 0; i < samples.size(); i++)
  {
    const Sample &s = samples[i];
    std::istringstream line(expected[i]);
    for (unsigned v : values)
    {
      unsigned crc = 0;
      line >> crc;
      // Value 0, zlib's usual start, becomes register 0xffffffff, and value 0xffffffff becomes
      // register 0.
      EXPECT_EQ(calc_crc32(bytes_of(s.bytes), unsigned(s.size), ~v), crc) << s.size << " bytes, value " << v;
    }

    // Piecewise, both ways of carrying the CRC, must give the whole buffer's value.
    unsigned whole = calc_crc32(bytes_of(s.bytes), unsigned(s.size), 0xffffffff);
    // `crc` starts at 0 because the loop complements it, which gives the first piece the same
    // start as `reg`. For an empty sample the loop does not run, and both ~reg and crc are 0, as
    // is `whole`.
    unsigned reg = 0xffffffff, crc = 0;
    // Pieces grow as 1, 4, 13, 40, 121, 364 and so on, which shifts the cuts against any block
    // size. A 1000-byte sample takes those six, 543 bytes, and then the remaining 457.
    for (size_t at = 0, piece = 1; at < s.size; at += piece, piece = piece * 3 + 1)
    {
      unsigned n = unsigned(std::min(piece, s.size - at));
      reg = calc_crc32_continuous(bytes_of(s.bytes) + at, n, reg);
      crc = calc_crc32(bytes_of(s.bytes) + at, n, ~crc);
    }
    EXPECT_EQ(~reg, whole) << s.size;
    EXPECT_EQ(crc, whole) << s.size;
  }
}
