// Interned strings: the sampled hash against a python3 model, identity, the table's growth, byte iteration.
#include "vmTestSupport.h"

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace
{
// The hash as described: FNV-1a style over at most 31 sampled bytes, last to first, each sign-extended.
const char *HASH_MODEL = R"(
import sys
def h(b):
    x, step, i = 0xCBF29CE484222325, (len(b) >> 5) + 1, len(b)
    while i >= step:
        c = b[i - 1]
        x ^= (c - 256 if c >= 128 else c) & 0xFFFFFFFFFFFFFFFF
        x = (x * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
        i -= step
    return x
for line in sys.stdin.read().split():
    print('%016x' % h(bytes.fromhex(line if line != '-' else '')))
)";
} // namespace

// The model runs in another language, so an error would have to be made twice to go unseen. The
// three constants pin the result without it.
TEST(SqString, HashMatchesAnIndependentModel)
{
  EXPECT_EQ(_hashstr("abc", 3), 0xF5D902190CDC4623ULL);
  // The byte 0xE9 is widened as -23, which flips the upper 56 bits of the state too; widened as
  // 233 it would give another hash.
  EXPECT_EQ(_hashstr("\xE9", 1), 0x509C33B379FE2EA4ULL);
  EXPECT_EQ(_hashstr("", 0), 0xCBF29CE484222325ULL);

  std::mt19937 rng(7);
  std::vector<std::string> samples;
  // The lengths lie around the points where the sampling step (len >> 5) + 1 changes. Length 31
  // has step 1 and uses all 31 bytes, 32 has step 2 and uses 16, 64 has step 3 and uses 21.
  for (size_t len : {0, 1, 2, 31, 32, 33, 63, 64, 65, 100, 1000, 4096})
    for (int rep = 0; rep < 3; rep++)
    {
      std::string s(len, '\0');
      for (char &c : s) c = char(rng());
      samples.push_back(s);
    }
  std::ostringstream in, expected;
  for (const std::string &s : samples)
  {
    // The model splits its input on whitespace, so a blank line would vanish and shift later
    // results; a dash stands for the empty string.
    if (s.empty()) in << "- ";
    for (unsigned char c : s) in << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    in << "\n";
    // Sixteen digits, a newline and the terminator take 18 bytes.
    char buf[20];
    snprintf(buf, sizeof(buf), "%016llx\n", (unsigned long long)_hashstr(s.data(), s.size()));
    expected << buf;
  }
  EXPECT_EQ(run_python(HASH_MODEL, in.str()), expected.str());
}

TEST(SqString, InterningGivesOneObjectPerByteSequence)
{
  VmFamily f;
  SQString *abc = SQString::Create(f.ss, "abc", 3);
  // Create hands back a raw pointer. The address comparisons below need an owner that keeps this
  // string alive.
  SQObjectPtr hold(abc);
  EXPECT_EQ(SQString::Create(f.ss, "abc"), abc);
  // The length decides where the text ends, not a terminator: the three bytes are taken from the
  // middle of a longer literal.
  EXPECT_EQ(SQString::Create(f.ss, "xxabcxx" + 2, 3), abc);
  // A null byte is ordinary content, so this string has length 4 and differs from "ab"; one more
  // null follows at index 4 as terminator.
  SQObjectPtr zero = f.str("ab\0c", 4);
  EXPECT_EQ(_string(zero)->_len, 4);
  EXPECT_NE(_string(zero), _string(f.str("ab")));
  EXPECT_EQ(_string(zero)->_val[4], 0);
  EXPECT_EQ(_string(f.str(nullptr, 0))->_len, 0);

  // Bytes skipped by the sampling give equal hashes, never one string.
  std::string a32(32, 'x'), b32 = a32, a31(31, 'x'), b31 = a31, a64(64, 'y'), b64 = a64;
  // Byte 0 is the one to differ. With 32 bytes the step is 2 and the last index sampled is 1, with
  // 64 bytes it is 3 and the last index is 3, but with 31 bytes every byte counts.
  b32[0] = b31[0] = b64[0] = 'z';
  EXPECT_EQ(_hashstr(a32.data(), 32), _hashstr(b32.data(), 32));
  EXPECT_EQ(_hashstr(a64.data(), 64), _hashstr(b64.data(), 64));
  EXPECT_NE(_hashstr(a31.data(), 31), _hashstr(b31.data(), 31));
  SQObjectPtr s1 = f.str(a32.c_str()), s2 = f.str(b32.c_str());
  // Equal hashes put both strings in one chain, where only a comparison of the bytes tells them
  // apart.
  EXPECT_NE(_string(s1), _string(s2));
}

TEST(SqString, TableGrowsWhenStringsOutnumberBuckets)
{
  VmFamily f;
  // A table of its own, so the strings the family already holds do not enter into the counts.
  SQStringTable table(f.ss);
  std::vector<SQString *> made;
  std::vector<SQInteger> buckets;
  for (int i = 0; i < 9; i++)
  {
    std::string s = "s" + std::to_string(i);
    made.push_back(table.Add(s.c_str(), -1));
    buckets.push_back(table._numbuckets);
  }
  // Growth comes when the count passes the number of buckets: four strings still fit 4 buckets,
  // the fifth doubles them to 8 and the ninth to 16.
  EXPECT_EQ(buckets, (std::vector<SQInteger>{4, 4, 4, 4, 8, 8, 8, 8, 16}));
  // After growth every text must still lead to its first object. These repeated calls add nothing
  // to the count, so one Remove per string empties the table.
  for (size_t i = 0; i < made.size(); i++) EXPECT_EQ(table.Add(("s" + std::to_string(i)).c_str(), -1), made[i]);
  for (SQString *s : made) table.Remove(s);
  EXPECT_EQ(table._numstrings, 0);
  EXPECT_EQ(table._numbuckets, 16) << "the table never shrinks";
}

TEST(SqString, ChainsRunFromOldestToNewestAcrossGrowth)
{
  VmFamily f;
  SQStringTable table(f.ss);
  // 64-byte strings that differ only in a byte the hash skips share one chain; 40 of them grow the table 4 times.
  std::vector<SQString *> made;
  for (int i = 0; i < 40; i++)
  {
    std::string s(64, 'y');
    s[0] = char(' ' + i);
    made.push_back(table.Add(s.data(), 64));
  }
  // The bucket count is a power of two, so masking the hash selects the bucket.
  SQString *head = table._buckets[made[0]->_hash & SQHash(table._numbuckets - 1)];
  std::vector<SQString *> chain;
  for (SQString *p = head; p; p = p->_next) chain.push_back(p);
  // Equality with the insertion order shows that rehashing kept the chain in order as well as
  // complete.
  EXPECT_EQ(chain, made);
  for (int i = 0; i < 40; i++)
  {
    std::string s(64, 'y');
    s[0] = char(' ' + i);
    EXPECT_EQ(table.Add(s.data(), 64), made[size_t(i)]);
  }
  // Removed from the head, the middle and the tail of the chain.
  for (size_t i : {size_t(0), size_t(20), size_t(39), size_t(1)}) table.Remove(made[i]);
  EXPECT_EQ(table._numstrings, 36);
  std::string again(64, 'y');
  // The same text as the removed made[20], whose pointer is stale from here on.
  again[0] = char(' ' + 20);
  SQString *back = table.Add(again.data(), 64);
  EXPECT_EQ(back->_next, nullptr) << "a new string goes to the tail";
  // Leaves out the four strings removed above: 0 and 1 by the start index, 20 and 39 by the
  // condition.
  for (size_t i = 2; i < 40; i++)
    if (i != 20 && i != 39) table.Remove(made[i]);
  table.Remove(back);
  EXPECT_EQ(table._numstrings, 0);
}

TEST(SqString, ReleaseRemovesFromTheTable)
{
  VmFamily f;
  // Set-up has already interned strings, so the test counts from here.
  SQInteger before = f.ss->_stringtable->_numstrings;
  SQObjectPtr s = f.str("short lived");
  SQObjectPtr w(_string(s)->GetWeakRef(f.ss->_allocctx, OT_STRING, 0));
  EXPECT_EQ(f.ss->_stringtable->_numstrings, before + 1);
  s.Null();
  EXPECT_EQ(f.ss->_stringtable->_numstrings, before);
  EXPECT_TRUE(sq_isnull(_realval(w)));

  // A string of another table is reported and left alone.
  AssertRecorder rec;
  SQStringTable other(f.ss);
  SQString *stray = other.Add("stray", -1);
  f.ss->_stringtable->Remove(stray);
  EXPECT_EQ(f.ss->_stringtable->_numstrings, before);
#ifndef NDEBUG
  EXPECT_EQ(rec.conds.size(), 1u);
#endif
  // Succeeds because the failed Remove left the string in its own table.
  other.Remove(stray);
}

TEST(SqString, NextStepsOverSignedBytes)
{
  VmFamily f;
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the A
  // would become part of it.
  SQObjectPtr s = f.str("\xE9"
                        "A");
  SQObjectPtr pos, key, val;
  std::vector<std::pair<SQInteger, SQInteger>> seen;
  SQInteger next;
  while ((next = _string(s)->Next(pos, key, val)) != -1)
  {
    seen.push_back({_integer(key), _integer(val)});
    // Next returns the position to hand in for the following byte, and -1 at the end. The first
    // call starts from a null position.
    pos = next;
  }
  // Values are signed bytes: 0xE9 comes out as 233 - 256 = -23.
  EXPECT_EQ(seen, (std::vector<std::pair<SQInteger, SQInteger>>{{0, -23}, {1, 65}}));
  EXPECT_EQ(_string(s)->Next(SQObjectPtr(SQInteger(-1)), key, val), -1);
}
