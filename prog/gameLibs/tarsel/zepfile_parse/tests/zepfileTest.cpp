// The path reader and bencode decoder: a torrent made by transmission-create against transmission-show and python3's
// libtorrent, deep nesting, the decoder's own interface, and key paths too long for the buffer.
#include <kor_testSupport.h>
#include <tarsel/zepfile_parse/zepfile_parse.h>

#include <gtest/gtest.h>

#include <string.h>
#include <string>

namespace
{
// Checks a tree decoded from a real torrent against two external programs, then hand-written
// inputs against the limits of the decoder and path reader. Lookups return pointers into the tree,
// so a tree is freed only after its last use. A null result becomes "(null)" here, because a
// std::string cannot be built from a null pointer.
std::string text_at(be_node *tree, const char *path)
{
  const char *s = zep_get_str(tree, path);
  return s ? s : "(null)";
}
} // namespace

TEST(ZepfileParse, TorrentAgreesWithTransmissionAndLibtorrent)
{
  TempDir dir;
  std::string payload = dir.write("payload/data.bin", std::string(100000, 'x') + "tail");
  std::string torrent = dir / "made.torrent";
  int status = -1;
  // -s takes the piece size in KiB, hence the 32 * 1024 expected below.
  run_command("transmission-create -o " + shell_quote(torrent) + " -t http://127.0.0.1:1/announce -s 32 " +
                  shell_quote(dir / "payload") + " 2>&1",
              &status);
  ASSERT_EQ(status, 0);
  be_node *tree = zep_load(torrent.c_str());
  ASSERT_NE(tree, nullptr);
  std::string show = run_command("transmission-show " + shell_quote(torrent));
  EXPECT_NE(show.find("Name: " + text_at(tree, "info/name")), std::string::npos) << show;
  const int64_t *piece = zep_get_int(tree, "info/piece length");
  ASSERT_NE(piece, nullptr);
  EXPECT_EQ(*piece, 32 * 1024);
  EXPECT_NE(show.find("32.00 KiB"), std::string::npos) << show;
  EXPECT_NE(show.find(text_at(tree, "announce")), std::string::npos) << show;

  std::string py =
      run_python("import libtorrent as lt\n"
                 "d = lt.bdecode(open('" +
                 torrent +
                 "', 'rb').read())\n"
                 "print(d[b'info'][b'name'].decode(), d[b'info'][b'piece length'], d[b'announce'].decode())\n");
  EXPECT_EQ(py, text_at(tree, "info/name") + " " + std::to_string(*piece) + " " + text_at(tree, "announce") + "\n");
  zep_free(tree);
}

TEST(ZepfileParse, DeepNestingGivesNullWithoutCrash)
{
  TempDir dir;
  // The element at level 257 fails, but the containers around it keep what they hold, so the tree
  // is not null. The lookups give null because a list root has no keys, and the nodes found under
  // d1:a are dictionaries, neither string nor integer.
  for (const char *unit : {"l", "d1:a"})
  {
    std::string text;
    for (int i = 0; i < 100000; i++) text += unit;
    std::string file = dir.write("deep.zep", text);
    be_node *tree = zep_load(file.c_str());
    EXPECT_EQ(zep_get_str(tree, "a"), nullptr) << unit;
    EXPECT_EQ(zep_get_int(tree, "a/a/a"), nullptr) << unit;
    zep_free(tree);
  }
  // 256 levels decode; the 257th fails like malformed input.
  std::string ok, deep;
  // 255 dictionaries and the integer make 256 levels, since decoding starts at depth 1.
  for (int i = 0; i < 255; i++) ok += "d1:a";
  ok += "i7e";
  for (int i = 0; i < 255; i++) ok += "e";
  deep = "d1:a" + ok + "e";
  be_node *tree = be_decode(ok.c_str());
  std::string path;
  for (int i = 0; i < 255; i++) path += "a/";
  ASSERT_NE(zep_get_int(tree, path.c_str()), nullptr);
  EXPECT_EQ(*zep_get_int(tree, path.c_str()), 7);
  be_free(tree);
  tree = be_decode(deep.c_str());
  EXPECT_EQ(zep_get_int(tree, ("a/" + path).c_str()), nullptr);
  be_free(tree);
}

TEST(ZepfileParse, DecoderInterface)
{
  EXPECT_EQ(be_decode(""), nullptr);
  EXPECT_EQ(be_decoden("i1e", 0), nullptr);
  EXPECT_EQ(be_decode("x"), nullptr);
  // The 8 bytes include xyz, which stays unread: one element is decoded and the rest ignored.
  be_node *n = be_decoden("3:a\0bxyz", 8);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type, BE_STR);
  EXPECT_EQ(be_str_len(n), 3);
  // Comparing four bytes also checks the zero written after the three.
  EXPECT_EQ(memcmp(n->val.s, "a\0b", 4), 0);
  be_free(n);
  // Five bytes are promised and two follow, so the node exists but its string stays null.
  n = be_decode("5:ab");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->val.s, nullptr);
  EXPECT_EQ(be_str_len(n), 0);
  be_free(n);
  // The decoder never reads past the length it was given.
  n = be_decoden("i12345e", 4);
  // Only "i123" lies within the length, so no closing e is found.
  EXPECT_EQ(n, nullptr);
  // "l1:a1" and no more: the second string is cut short, so it is a string node without bytes.
  n = be_decoden("l1:a1:b", 5);
  ASSERT_NE(n, nullptr);
  ASSERT_NE(n->val.l[0], nullptr);
  EXPECT_STREQ(n->val.l[0]->val.s, "a");
  ASSERT_NE(n->val.l[1], nullptr);
  EXPECT_EQ(n->val.l[1]->val.s, nullptr);
  EXPECT_EQ(n->val.l[2], nullptr);
  be_free(n);
}

TEST(ZepfileParse, LongKeyPathsGiveNull)
{
  be_node *tree = be_decode("d1:ai1ee");
  // These 511 characters and the terminator fill the 512-byte buffer exactly. Empty pieces between
  // slashes are skipped, so the path still finds a; one more slash no longer fits.
  std::string path = "a" + std::string(510, '/');
  EXPECT_NE(zep_get_int(tree, path.c_str()), nullptr);
  path += "/";
  EXPECT_EQ(zep_get_int(tree, path.c_str()), nullptr);
  zep_free(tree);
  zep_free(nullptr);
}
