// Tests of the manifest model, its index of paths and its client snapshot, the pack helpers and the string list.
#include <zeload/zedUtils.h>
#include <zeload/zedZep.h>
#include <zenmo2/zeSessionStrings.h>

#include <gtest/gtest.h>

namespace
{
// The hash text comes from the path, so "a.txt" gets "h-a.txt" and a test can tell from a hash
// which file it belongs to.
ZedZep::File file(const std::string &path, int64_t size, ZeStr::StringISet tags = {})
{
  ZedZep::File f;
  f.path = ZePath(path);
  f.size = size;
  f.setHash("h-" + path);
  for (const std::string &tag : tags) f.addTag(tag);
  return f;
}

// Takes ownership of the list: the strings are copied out before free(). A null list gives the
// same empty vector as an empty one, so tests that must tell them apart compare with nullptr
// directly.
std::vector<std::string> listed(IZenmo2Strings *list)
{
  std::vector<std::string> out;
  if (!list) return out;
  for (unsigned i = 0; i < list->count(); i++) out.push_back(list->get(i));
  // Reading one past the end must give null, not an empty string, which can be a real entry.
  EXPECT_EQ(list->get(list->count()), nullptr);
  list->free();
  return out;
}

// Builds the client's view of a manifest and frees it at the end of the scope. The destructor
// frees the status, so each Snapshot must remain its only owner.
struct Snapshot
{
  explicit Snapshot(const ZedZep &zep) : status(new ZedZepStatus) { status->init(zep); }
  ~Snapshot() { static_cast<IZenmo2Zep *>(status)->free(); }
  const IZenmo2Zep *operator->() const { return status; }
  ZedZepStatus *status;
};

// Two model files become four entries: the files keep places 0 and 1, and the two zip paths of
// b.zip follow as 2 and 3.
TEST(ZepSnapshotTest, ArchivesAddUnpackedEntries)
{
  ZedZep zep;
  zep.project = "game";
  zep.version = "1.2";
  zep.pieceLength = 256;
  zep.files.push_back(file("a.txt", 10, {"pack_x"}));
  ZedZep::File b = file("b.zip", 20, {"exe"});
  b.unpackable = true;
  b.unpackType = IZenmo2DownloaderProjectCB::UNPACK_EXE;
  b.unpackedSize = 55;
  b.addZipPath("x");
  b.addZipPath("y");
  b.status = IZenmo2ZepFile::STATUS_BROKEN;
  zep.files.push_back(b);

  Snapshot s(zep);
  EXPECT_STREQ(s->getProject(), "game");
  EXPECT_STREQ(s->getVersion(), "1.2");
  EXPECT_EQ(s->getPieceSize(), 256);
  ASSERT_EQ(s->getFileCount(), 4u);
  EXPECT_EQ(s->getFile(4), nullptr);

  const IZenmo2ZepFile *a = s->getFile(0), *arch = s->getFile(1);
  EXPECT_STREQ(a->getPath(), "a.txt");
  EXPECT_EQ(a->getUnpackedSize(), a->getSize()) << "a plain file unpacks to itself";
  // -1 marks an entry that does not come out of an archive, and the archive itself has it too.
  EXPECT_EQ(a->getZipIdx(), -1);
  EXPECT_STREQ(arch->getHash(), "h-b.zip");
  EXPECT_EQ(arch->getUnpackedSize(), 55);
  EXPECT_TRUE(arch->isUnpackable());
  EXPECT_EQ(arch->getUnpackType(), IZenmo2DownloaderProjectCB::UNPACK_EXE);
  EXPECT_EQ(arch->getZipIdx(), -1);

  const char *names[] = {"x", "y"};
  for (unsigned i = 2; i < 4; i++)
  {
    const IZenmo2ZepFile *u = s->getFile(i);
    EXPECT_STREQ(u->getPath(), names[i - 2]);
    // The index points at the archive's own entry in the snapshot, here b.zip at 1. The unpacked
    // entry takes its status from there, but not its size, hash, tags or unpack type.
    EXPECT_EQ(u->getZipIdx(), 1);
    EXPECT_EQ(u->getStatus(), IZenmo2ZepFile::STATUS_BROKEN);
    EXPECT_EQ(u->getSize(), 0);
    EXPECT_EQ(u->getUnpackedSize(), 0);
    EXPECT_STREQ(u->getHash(), "");
    EXPECT_EQ(u->getTagsCount(), 0u);
    EXPECT_FALSE(u->isUnpackable());
    EXPECT_EQ(u->getUnpackType(), IZenmo2DownloaderProjectCB::UNPACK_NONE);
    EXPECT_EQ(u->getPacks(), nullptr);
  }
}

TEST(ZepSnapshotTest, TagsAndPacks)
{
  ZedZep zep;
  // "pack_Sounds" and "pack_sounds" collapse into the spelling that came first, which leaves three
  // tags.
  zep.files.push_back(file("a", 1, {"pack_Sounds", "Pack_Maps", "exe", "pack_sounds"}));
  zep.files.push_back(file("b", 1, {"PACK_Maps"}));
  zep.files.push_back(file("c", 1, {"bin", "pack_"}));
  Snapshot s(zep);

  const IZenmo2ZepFile *a = s->getFile(0);
  ASSERT_EQ(a->getTagsCount(), 3u) << "tags differing only in case are one";
  // The order ignores case too: by plain byte order "Pack_Maps" would come before "exe".
  EXPECT_STREQ(a->getTag(0), "exe");
  EXPECT_STREQ(a->getTag(1), "Pack_Maps");
  EXPECT_STREQ(a->getTag(2), "pack_Sounds");
  EXPECT_EQ(a->getTag(3), nullptr);
  // Pack names lose the prefix and come back in lower case, and "exe" yields none.
  EXPECT_EQ(listed(a->getPacks()), (std::vector<std::string>{"maps", "sounds"}));

  const IZenmo2ZepFile *b = s->getFile(1);
  EXPECT_TRUE(b->isInPack("maps"));
  EXPECT_TRUE(b->isInPack("MAPS"));
  // The whole name has to match, a leading part of "maps" is not enough.
  EXPECT_FALSE(b->isInPack("map"));
  EXPECT_FALSE(b->isInPack(nullptr));
  EXPECT_FALSE(b->isInPack(""));
  EXPECT_EQ(s->getFile(2)->getPacks(), nullptr) << "\"pack_\" alone is no pack";
}

TEST(ZepSnapshotTest, KeepsItsStatusesAfterTheModelChanges)
{
  ZedZep zep;
  zep.files.push_back(file("a", 1, {"t"}));
  Snapshot s(zep);
  // The replacement has no tags, so still reading "t" below shows that the snapshot does not look
  // into the model's current file. The later push_back may also move the model's files in memory.
  zep.files[0] = file("a", 1);
  zep.files[0].status = IZenmo2ZepFile::STATUS_COMPLETE;
  zep.files.push_back(file("b", 1));
  EXPECT_EQ(s->getFileCount(), 1u);
  EXPECT_EQ(s->getFile(0)->getStatus(), IZenmo2ZepFile::STATUS_UNKNOWN);
  EXPECT_STREQ(s->getFile(0)->getTag(0), "t");
}

TEST(ZepModelTest, ResetEmptiesEverything)
{
  ZedZep zep;
  // Each field checked below first gets a value that differs from its empty state, otherwise a
  // reset that skipped it would still pass. A new field needs a line both here and after the
  // reset.
  zep.project = zep.version = zep.name = "x";
  zep.packs.insert("p");
  zep.pieceLength = 5;
  zep.files.push_back(file("a", 1));
  zep.tagFiles["t"].push_back(0);
  zep.info = zep.pieces = {'1'};
  zep.sections["s"] = {'2'};
  zep.folder = ZePath(std::string("f"));
  zep.reset();
  EXPECT_TRUE(zep.project.empty() && zep.version.empty() && zep.name.empty());
  EXPECT_TRUE(zep.packs.empty() && zep.files.empty() && zep.tagFiles.empty());
  EXPECT_TRUE(zep.info.empty() && zep.pieces.empty() && zep.sections.empty());
  EXPECT_EQ(zep.pieceLength, 0);
  EXPECT_TRUE(zep.folder.str().empty());
}

TEST(ZepModelTest, InPackTagsIgnoresCase)
{
  ZedZep::File f = file("a", 1, {"pack_Maps", "exe"});
  EXPECT_TRUE(f.inPackTags({"PACK_maps"}));
  // One matching tag is enough, even the last of four, while an empty list matches nothing. The
  // arguments are full tags with their prefix, not pack names.
  EXPECT_TRUE(f.inPackTags({"x", "y", "z", "EXE"}));
  EXPECT_FALSE(f.inPackTags({"pack_sounds"}));
  EXPECT_FALSE(f.inPackTags({}));
}

TEST(ZepModelTest, HashTextsComeBackAsSet)
{
  const std::string hex = "0123456789abcdef0123456789abcdef01234567";
  // Only 40 lowercase hex digits are held as bytes: every other text is kept exactly.
  for (const std::string &text : {hex, std::string("0123456789ABCDEF0123456789ABCDEF01234567"), hex + "8",
                                  hex.substr(1), std::string("md5:abc"), std::string()})
  {
    // The near misses are 40 digits in upper case, 41 digits and 39 digits. Turning any of them
    // into bytes would lose the exact text.
    ZedZep::File f;
    f.setHash(text);
    EXPECT_EQ(f.hash(), text);
    const ZedZep::File copy = f;
    EXPECT_EQ(copy.hash(), text);
    EXPECT_TRUE(copy.sameHash(f));
  }
  ZedZep::File a, b;
  // The second call has to replace the text form completely, or a would not equal b, which is set
  // from raw bytes.
  a.setHash("x");
  a.setHash(hex);
  // The same hash as 20 bytes, two hex digits to each: "01" is \x01 and the closing "67" is \x67.
  b.setDigest(std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67", 20));
  EXPECT_EQ(a.hash(), hex);
  EXPECT_EQ(b.hash(), hex);
  EXPECT_TRUE(a.sameHash(b));
  // Still 40 valid digits, but the last byte is now 0x68 instead of 0x67, so the comparison must
  // reach the end.
  b.setHash(hex.substr(0, 39) + "8");
  EXPECT_FALSE(a.sameHash(b));
}

TEST(ZepModelTest, CopiesOwnTheirTagsAndArchiveTargets)
{
  ZedZep::File a = file("a.zip", 1, {"exe"});
  a.addZipPath("x");
  ZedZep::File b = a;
  EXPECT_FALSE(b.addTag("EXE")) << "tags compare without case";
  EXPECT_TRUE(b.addTag("pack_p"));
  b.addZipPath("y");
  EXPECT_EQ(a.tags(), ZeStr::StringISet{"exe"});
  EXPECT_EQ(a.zipPaths(), std::vector<std::string>{"x"});
  EXPECT_EQ(b.zipPaths(), (std::vector<std::string>{"x", "y"}));
  // Clearing the source must leave the copy alone: b keeps "exe" and "pack_p".
  a = ZedZep::File();
  EXPECT_TRUE(a.tags().empty() && a.zipPaths().empty() && a.hash().empty());
  EXPECT_EQ(b.tags().size(), 2u);
}

// Lookups in and out of the model's order give each path's first file, with or without a path listed twice.
TEST(ZepModelTest, PathIndexFindsEachPathsFirstFile)
{
  // paths are the model's files in order, and found[i] is the expected file index for asked[i].
  struct Case
  {
    std::vector<std::string> paths, asked;
    std::vector<size_t> found;
  };
  const size_t NONE = SIZE_MAX;
  // In the third case "a" is asked right after "b" at 1. The next file, 2, is also "a", yet the
  // answer must be 0, the first one.
  const Case cases[] = {
      {{"a", "b", "c", "d"}, {"a", "b", "c", "d"}, {0, 1, 2, 3}},
      {{"a", "b", "c", "d"}, {"c", "a", "x", "b", "d", "d"}, {2, 0, NONE, 1, 3, 3}},
      {{"a", "b", "a", "c"}, {"b", "a", "c", "a"}, {1, 0, 3, 0}},
      {{"x/a", "x/a", "y"}, {"x/a", "x/a", "y", "z"}, {0, 0, 2, NONE}},
  };
  for (const Case &c : cases)
  {
    ZedZep zep;
    for (const std::string &path : c.paths) zep.files.push_back(file(path, 1));
    // One index serves all lookups of a case, so the order of asked matters. It is built once the
    // model has all its files.
    ZedPathIndex index(zep);
    std::vector<size_t> found;
    for (const std::string &path : c.asked) found.push_back(index.find(path));
    EXPECT_EQ(found, c.found) << c.paths.size() << " files, first asked " << c.asked[0];
  }
}

TEST(ZepUtilsTest, PackNamesAndTags)
{
  EXPECT_STREQ(get_pack_name("PACK_hq"), "hq");
  EXPECT_STREQ(get_pack_name("pack_x"), "x");
  EXPECT_EQ(get_pack_name("pack_"), nullptr);
  EXPECT_EQ(get_pack_name("packXhq"), nullptr);
  EXPECT_EQ(get_pack_name(nullptr), nullptr);
  EXPECT_EQ(get_pack_tag("hq"), "pack_hq");
  EXPECT_EQ(zed_hex_string({}), "");
  // Bytes from 0x80 up can be negative as char, yet each must give exactly two digits, and a zero
  // byte gives "00".
  EXPECT_EQ(zed_hex_string({'\x00', '\x9f', '\xff'}), "009fff");
}

TEST(ZeSessionStringsTest, CountAndGet)
{
  // The empty string in the middle counts as an entry and does not end the list.
  EXPECT_EQ(listed(new ZeSessionStrings({"a", "", "c"})), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(listed(new ZeSessionStrings()), std::vector<std::string>{});
}
} // namespace
