// The signature check: the exact bytes a checker is fed under each signing scheme.
#include "vromfsTestUtil.h"

#include <gtest/gtest.h>

namespace
{
// Records everything it is fed; accepts the signature "SIG".
struct RecordingChecker : VromfsSignatureChecker
{
  // The fed bytes and the signature are static because the loader builds its own checker through
  // make(), so a test never holds that instance and reads the record from the class after the
  // call. All instances share the record, so it must be cleared before each check.
  static inline std::string fed, signature;
  static inline int pieces = 0;
  bool append(const void *data, int size) override
  {
    fed.append((const char *)data, size_t(size));
    // Counts calls rather than bytes, so a test can tell a check that never fed anything from one
    // that fed empty data.
    pieces++;
    return true;
  }
  bool checkSignature(const void *sig, int size) override
  {
    signature.assign((const char *)sig, size_t(size));
    // rfind with position 0 is a prefix test: "SIG1" passes, while "NOPE" and an empty signature
    // fail.
    return signature.rfind("SIG", 0) == 0;
  }
  // Has the factory form load_vromfs_dump takes, and clears the shared record first. Some tests
  // call it only for that reset and drop the returned checker.
  static std::unique_ptr<VromfsSignatureChecker> make()
  {
    fed.clear();
    signature.clear();
    pieces = 0;
    return std::make_unique<RecordingChecker>();
  }
};

// Reads 4 bytes in native byte order; memcpy avoids an unaligned access. The caller must make sure
// that at + 4 does not pass the end of b.
uint32_t u32(const std::string &b, size_t at)
{
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}

TEST(VromfsSignature, BodySchemeFeedsThePlainBodyAndExtra)
{
  DumpMaker m;
  std::string dump = m.make("d.vromfs", {{"x", "abc"}}, "--pack zstd --signed --signature SIG1");
  std::string bytes = read_file(dump);
  const uint8_t extra_bytes[] = {'E', 'X'};
  kor::Span<const uint8_t> extra(extra_bytes, 2);
  Image fs(load_vromfs_dump(dump.c_str(), stdmem, &RecordingChecker::make, &extra));
  ASSERT_TRUE(fs);
  std::string plain = read_file(m.make("p.vromfs", {{"x", "abc"}}));
  // The expected bytes come from an unsigned, unpacked dump of the same file: the 32-bit value at
  // offset 8 is the length of the body that starts at offset 16. The signed dump was packed with
  // zstd, so a match shows the checker sees the body after unpacking, with the two extra bytes
  // last.
  EXPECT_EQ(RecordingChecker::fed, plain.substr(16, u32(plain, 8)) + "EX");
  EXPECT_EQ(RecordingChecker::signature, "SIG1");
}

TEST(VromfsSignature, SectionsSchemeFeedsTheDumpAsStored)
{
  DumpMaker m;
  std::string dump = m.make("d.vromfs", {{"x", "abc"}}, "--pack zlib --signature SIG2");
  std::string bytes = read_file(dump);
  Image fs(load_vromfs_dump(dump.c_str(), stdmem, &RecordingChecker::make));
  ASSERT_TRUE(fs);
  // Only the last 4 bytes, the text "SIG2", are left out. The rest is expected exactly as it lies
  // in the file, still packed with zlib.
  EXPECT_EQ(RecordingChecker::fed, bytes.substr(0, bytes.size() - 4));
  EXPECT_EQ(RecordingChecker::signature, "SIG2");

  std::string bad = m.make("bad.vromfs", {{"x", "abc"}}, "--signature NOPE");
  EXPECT_FALSE(load_vromfs_dump(bad.c_str(), stdmem, &RecordingChecker::make));
  std::string unsigned_dump = m.make("u.vromfs", {{"x", "abc"}});
  EXPECT_FALSE(load_vromfs_dump(unsigned_dump.c_str(), stdmem, &RecordingChecker::make))
      << "the checker does not allow an absent signature";
}

TEST(VromfsSignature, ContentSchemeFeedsCanonicalContentsThenNames)
{
  DumpMaker m;
  // Lengths are explicit, and the literals are split so that the hex escape ends before "abc"
  // instead of swallowing its letters as more hex digits.
  std::map<std::string, std::string> files = {{"a.blk", std::string("\x03"
                                                                    "abc",
                                                                    4)},
                                              {"b.blk", std::string("\x01"
                                                                    "xy",
                                                                    3)},
                                              {"c", "plain"}};
  std::string dump = m.make("d.vromfs", files, "--ext --content-signed --signed --signature SIG3");
  VromfsDumpSections s;
  std::string bytes = read_file(dump);
  ASSERT_TRUE(dissect_vromfs_dump(kor::Span<const char>(bytes.data(), bytes.size()), s));
  const uint8_t extra_bytes[] = {'!'};
  kor::Span<const uint8_t> extra(extra_bytes, 1);
  RecordingChecker::make();
  RecordingChecker checker;
  EXPECT_TRUE(check_vromfs_dump_signature(checker, s, &extra));
  // The leading 0x03 of a.blk is dropped, the 0x01 of b.blk is kept, and c is fed whole. Contents
  // give 3 + 3 + 5 bytes, the zero-terminated names 6 + 6 + 2, and the extra byte 1, hence 26. The
  // count is needed because the text holds zeros.
  EXPECT_EQ(RecordingChecker::fed, std::string("abc"
                                               "\x01"
                                               "xy"
                                               "plain"
                                               "a.blk\0b.blk\0c\0!",
                                               26));

  std::string packed =
      read_file(m.make("p.vromfs", files, "--ext --content-signed --signed --pack zstd --signature S"));
  ASSERT_TRUE(dissect_vromfs_dump(kor::Span<const char>(packed.data(), packed.size()), s));
  RecordingChecker::make();
  EXPECT_FALSE(check_vromfs_dump_signature(checker, s, nullptr));
  // The signature "S" would fail the prefix test anyway, so the false result alone proves little.
  // Zero pieces shows that the packed dump was refused before any byte was fed.
  EXPECT_EQ(RecordingChecker::pieces, 0);
}

TEST(VromfsSignature, ContentSchemeDecodesPackedBlocksAndNeedsTheirDictionary)
{
  DumpMaker m;
  std::string payload(40000, 'q');
  write_file(m.dir / "payload", payload);
  std::string packed = run_command("zstd -q -c " + shell_quote(m.dir / "payload"));
  // The 0x04 in front of the zstd frame marks the entry as packed. The checker is expected to get
  // the 40000 decoded bytes, with neither the marker nor the frame.
  std::string dump =
      m.make("d.vromfs", {{"p.blk", "\x04" + packed}}, "--ext --content-signed --signed --signature SIG");
  std::string bytes = read_file(dump);
  VromfsDumpSections s;
  ASSERT_TRUE(dissect_vromfs_dump(kor::Span<const char>(bytes.data(), bytes.size()), s));
  RecordingChecker checker;
  RecordingChecker::make();
  EXPECT_TRUE(check_vromfs_dump_signature(checker, s, nullptr));
  EXPECT_EQ(RecordingChecker::fed, payload + std::string("p.blk\0", 6));

  // The same frame behind 0x05 needs a dictionary, so the check has to fail rather than feed
  // undecoded data.
  std::string dict_dump =
      read_file(m.make("e.vromfs", {{"p.blk", "\x05" + packed}}, "--ext --content-signed --signed --signature SIG"));
  ASSERT_TRUE(dissect_vromfs_dump(kor::Span<const char>(dict_dump.data(), dict_dump.size()), s));
  EXPECT_FALSE(check_vromfs_dump_signature(checker, s, nullptr)) << "no .dict entry in the image";
}

TEST(VromfsSignature, PlainRepresentationResultsAndTypeGuess)
{
  RecordingChecker checker;
  CheckerAdapter out(checker);
  std::string nm(39, 'n');
  // Each failing input has its own result code: 3 for this 39-byte name map, 1 for the attribute
  // value 3 with no data, and 2 for a 0x05 block without a dictionary.
  EXPECT_EQ(get_vromfs_entry_plain_representation(FILE_ATTR_NAMEMAP, kor::Span<const char>(nm.data(), 39), nullptr, out,
                                                  nullptr),
            3);
  EXPECT_EQ(get_vromfs_entry_plain_representation(EVirtualRomFsFileAttributes(3), {}, nullptr, out, nullptr), 1);
  std::string blk("\x05zz", 3);
  EXPECT_EQ(
      get_vromfs_entry_plain_representation(FILE_ATTR_BLK, kor::Span<const char>(blk.data(), 3), nullptr, out, nullptr),
      2);
  EXPECT_EQ(out.getTargetName(), std::string("Vromfs signature checker"));

  std::string data("\x03x", 2);
  kor::Span<const char> d(data.data(), 2);
  // The data stays the same in these four calls, so only the name decides. The ".blk" ending is
  // matched case-sensitively, and a null name falls back to plain.
  EXPECT_EQ(guess_vromfs_file_type("a.blk", d), FILE_ATTR_BLK);
  EXPECT_EQ(guess_vromfs_file_type("a.BLK", d), FILE_ATTR_PLAIN);
  EXPECT_EQ(guess_vromfs_file_type("\xFF?nm", d), FILE_ATTR_NAMEMAP);
  EXPECT_EQ(guess_vromfs_file_type(nullptr, d), FILE_ATTR_PLAIN);
}
} // namespace
