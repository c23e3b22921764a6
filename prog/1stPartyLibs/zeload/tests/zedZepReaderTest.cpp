// Tests of the manifest reader: fixtures from the writer script, the info-hash against transmission and
// libtorrent, the edge cases and refused paths with their exact log lines, and agreement with the tree reader.
#include "testUtil.h"
#include "zepTestUtil.h"

#include <zeload/zedZep.h>
#include <zenmo2/zeBencode.h>
#include <zenmo2/zeStr.h>

#include <functional>
#include <map>

namespace
{
// The Part's example: an archive, a 24-byte pad after its 700 bytes in 256-byte pieces, a pack file.
const char *EXAMPLE =
    R"({"version": 2, "name": "game", "project": "game", "zepFileVersion": "1.2.3", "pieceLength": 256,
  "infoFiles": [
    {"path": ["bin", "tools.zip"], "size": 700, "seed": 1, "zipSize": 900, "zipp": ["bin/tool", "bin/tool.cfg"]},
    {"path": [".pad", "24"], "attr": "p", "length": 24},
    {"path": ["maps", "a.map"], "size": 24, "seed": 2}],
  "tags": {"exe": {"linux": ["bin/*.zip"]}, "pack_maps": {"": ["maps/*"]}}})";

const char *VERSION1 = R"({"version": 1, "project": "old", "zepFileVersion": "0.9", "pieceLength": 32,
  "files": [{"path": "readme.txt", "content": "hello"}, {"path": "data/level.bin", "size": 100, "seed": 7},
            {"path": "data\\sub\\x.dat", "size": 3, "seed": 8}]})";

// Pads between files (libtorrent aligns each file to a piece), tags under "linux" and "", an added platform,
// archives, sections and a signature.
const char *RICH = R"({"version": 2, "name": "big", "project": "big", "zepFileVersion": "2.0.1", "pieceLength": 16384,
  "folder": "games/big/",
  "platforms": ["win64"],
  "files": [
    {"path": "bin/game.zip", "zip": [["bin/game", "#!/bin/sh\necho game\n"], ["bin/game.cfg", "a=1\n"]], "mtime": 1600000001},
    {"path": "bin/win.zip", "zip": [["bin/win.exe", "MZ"]]},
    {"path": "bin/x.dll", "size": 5000, "seed": 3, "mtime": 1600000002},
    {"path": "x.dll", "size": 20000, "seed": 4},
    {"path": "maps/a.map", "size": 30000, "seed": 5},
    {"path": "maps/hq/b.map", "size": 10, "seed": 6},
    {"path": "sounds/s.ogg", "size": 1000, "seed": 9},
    {"path": "launcher/app.zip", "zip": [["launcher/app", "app"]]},
    {"path": "sig.zip", "zip": [["sig", "s"]]}],
  "tags": {
    "exe": {"linux": ["bin/game.zip"], "win64": ["bin/win.zip"], "pc": ["x.dll"]},
    "bin": {"": ["*.dll"]},
    "app": {"linux": ["launcher/*.zip"]},
    "sign": {"linux": ["sig.zip"]},
    "ignorable": {"": ["launcher/app.zip"]},
    "pack_Maps": {"": ["maps/*"]},
    "PACK_hq": {"linux": ["maps/hq/*"]},
    "pack_sounds": {"linux": ["*.ogg", "sounds/*"]},
    "pack_none": {"linux": []},
    "other": "not a dictionary"},
  "sections": {"ui.zip": "PK zipped ui", "news": "text"},
  "sign": "signature bytes"})";

class ZepReaderTest : public ::testing::Test
{
protected:
  void TearDown() override { additional_unpack_platforms.clear(); }

  // Writes the description's manifest, reads it with `flags`, and checks it against the writer's model.
  ZedZep readFixture(const char *description, unsigned flags, const std::string &name = "m.zep")
  {
    std::string path = dir / name;
    std::string expected = write_zep(description, path);
    ZedZep zep;
    EXPECT_TRUE(zed_parse_zep(ZePath(path), zep, flags)) << description;
    expect_model(zep, expected);
    expect_readers_agree(bytes_of(read_file(path)), flags);
    return zep;
  }

  TempDir dir;
};

TEST_F(ZepReaderTest, PartExample)
{
  ZedZep zep = readFixture(EXAMPLE, 0);
  ASSERT_EQ(zep.files.size(), 2u);
  const ZedZep::File &archive = zep.files[0];
  EXPECT_EQ(archive.path.str(), "bin/tools.zip");
  EXPECT_EQ(archive.unpackType, IZenmo2DownloaderProjectCB::UNPACK_EXE);
  EXPECT_EQ(archive.unpackedSize, 900);
  EXPECT_EQ(archive.zipPaths(), (std::vector<std::string>{"bin/tool", "bin/tool.cfg"}));
  EXPECT_EQ(zep.files[1].path.str(), "maps/a.map");
  EXPECT_TRUE(zep.files[1].inPack);
  EXPECT_EQ(std::vector<std::string>(zep.packs.begin(), zep.packs.end()), std::vector<std::string>{"maps"});
  EXPECT_EQ(zep.tagFiles.at("exe"), std::vector<uint32_t>{0});
  EXPECT_EQ(zep.tagFiles.at("pack_maps"), std::vector<uint32_t>{1});
  EXPECT_EQ(zep.version, "1.2.3");
  EXPECT_TRUE(zep.pieces.empty()) << "pieces only with flag 1";
  EXPECT_TRUE(zep.sections.empty()) << "sections only with flag 2";
}

TEST_F(ZepReaderTest, Version1)
{
  ZedZep zep = readFixture(VERSION1, ZED_ZEP_PIECES);
  ASSERT_EQ(zep.files.size(), 3u);
  EXPECT_EQ(zep.files[2].path.str(), "data/sub/x.dat");
  EXPECT_EQ(zep.pieces.size(), 20u * 4); // 108 bytes in 32-byte pieces
}

TEST_F(ZepReaderTest, RichVersion2WithAddedPlatform)
{
  additional_unpack_platforms = {"win64"};
  ZedZep zep = readFixture(RICH, ZED_ZEP_PIECES | ZED_ZEP_SECTIONS);
  EXPECT_EQ(zep.sections.count("sign"), 1u);
  EXPECT_EQ(zep.sections.count("created by"), 0u);
  EXPECT_EQ(zep.sections.count("creation date"), 0u);
  EXPECT_EQ(std::string(zep.sections.at("ui.zip").begin(), zep.sections.at("ui.zip").end()), "PK zipped ui");
  EXPECT_FALSE(zep.pieces.empty());
  EXPECT_EQ(zep.pieces.size() % 20, 0u);
  EXPECT_EQ(zep.folder.str(), "games/big");
}

TEST_F(ZepReaderTest, InfoHashMatchesTransmissionAndLibtorrent)
{
  // transmission-show 3.00 refuses a dictionary with an empty key, so this copy lists no masks under "".
  std::string description = RICH;
  for (size_t at; (at = description.find(R"({"": )")) != std::string::npos;)
    description.replace(at, 5, R"({"linux": )");
  std::string path = dir / "rich.zep";
  write_zep(description, path);
  ZedZep zep;
  ASSERT_TRUE(zed_parse_zep(ZePath(path), zep, 0));
  std::string ours = ZeStr::sha1String(zep.info.data(), zep.info.size());

  std::string shown = run_command("transmission-show " + shell_quote(path));
  EXPECT_NE(shown.find("Hash: " + ours), std::string::npos) << shown;
  std::string lt =
      run_python("import libtorrent as lt, sys\nprint(lt.torrent_info(sys.stdin.read().strip()).info_hash())", path);
  EXPECT_EQ(ZeStr::trim(lt), ours);
}

// One case of a manifest written as raw bencode (or as given bytes), read with the flags.
struct Case
{
  Case(const char *name, const char *raw, std::string bytes, bool ok, std::vector<std::string> lines,
       std::function<void(const ZedZep &)> check = {}, unsigned flags = 0, std::set<std::string> platforms = {})
      : name(name), raw(raw), bytes(std::move(bytes)), ok(ok), lines(std::move(lines)), check(std::move(check)),
        flags(flags), platforms(std::move(platforms))
  {
  }
  const char *name;
  const char *raw; // JSON for the writer's "raw" mode, or null for `bytes`
  std::string bytes;
  bool ok;
  std::vector<std::string> lines;
  std::function<void(const ZedZep &)> check;
  unsigned flags;
  std::set<std::string> platforms;
};

std::string hash20(char c)
{
  return "hex:" + std::string(40, c);
}

void runCases(const TempDir &dir, const std::vector<Case> &cases)
{
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string path = dir / (std::string(c.name) + ".zep");
    if (c.raw)
      write_zep(std::string(R"({"raw": )") + c.raw + "}", path);
    else
      write_file(path, c.bytes);
    additional_unpack_platforms = c.platforms;
    ZedZep zep;
    LogCapture log;
    EXPECT_EQ(zed_parse_zep(ZePath(path), zep, c.flags), c.ok);
    std::vector<std::string> expected = {"Parsing " + path + "..."};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(reader_lines(log.redirected()), expected);
    if (c.ok)
    {
      EXPECT_TRUE(log.contains(".zep parsed for ")) << "the timing line ends a successful read";
    }
    if (c.check) c.check(zep);
    expect_readers_agree(bytes_of(read_file(path)), c.flags);
    additional_unpack_platforms.clear();
  }
}

std::vector<std::string> paths(const ZedZep &zep)
{
  std::vector<std::string> out;
  for (const ZedZep::File &f : zep.files) out.push_back(f.path.str());
  return out;
}

std::vector<std::string> tagsOf(const ZedZep::File &f)
{
  return std::vector<std::string>(f.tags().begin(), f.tags().end());
}

// A version 2 manifest of one file per path, with the tags given.
std::string v2(const std::vector<std::string> &files, const std::string &tags)
{
  std::string list;
  for (const std::string &f : files)
    list += (list.empty() ? "" : ",") + std::string(R"({"path": [)") + f + R"(], "length": 1, "sha1": ")" +
            hash20('a') + "\"}";
  return R"({"info": {"files": [)" + list + R"(]}, "zep": {"zep_version": 2, "tags": )" + tags + "}}";
}

TEST_F(ZepReaderTest, EdgeCases)
{
  const std::string both = R"({"info": {"files": [{"path": ["x"], "length": 1, "sha1": ")" + hash20('b') +
                           R"("}]}, "zep": {ZV "files": [{"path": "a", "hash": "h", "size": 3}]}})";
  auto withVersion = [&](const std::string &zv)
  {
    std::string s = both;
    s.replace(s.find("ZV"), 2, zv);
    return s;
  };
  const std::string vAbsent = withVersion(""), v1 = withVersion(R"("zep_version": 1,)"),
                    v2num = withVersion(R"("zep_version": 2,)"), v2text = withVersion(R"("zep_version": "2",)");
  auto isV1 = [](const ZedZep &z) { EXPECT_EQ(paths(z), std::vector<std::string>{"a"}); };
  auto isV2 = [](const ZedZep &z) { EXPECT_EQ(paths(z), std::vector<std::string>{"x"}); };

  const std::string dup = v2({R"("d", "f")", R"("d", "f")"}, "{}");
  const std::string badSha = R"({"info": {"files": [{"path": ["a", "b.bin"], "length": 1, "sha1": ")" +
                             std::string("hex:") + std::string(38, '0') + R"("}]}, "zep": {"zep_version": 2}})";
  const std::string zeroLength = R"({"info": {"files": [{"path": ["a"], "length": 0, "sha1": ")" + hash20('c') +
                                 R"("}]}, "zep": {"zep_version": 2}})";
  const std::string padCounted =
      R"({"info": {"files": [{"path": ["a"], "length": 1, "sha1": ")" + hash20('c') +
      R"("}, {"path": [".pad", "7"], "attr": "p", "length": 7}, {"path": ["c"], "length": 1}]},
                                 "zep": {"zep_version": 2}})";
  const std::string dllMasks = v2({R"("bin", "x.dll")", R"("x.dll")", R"("y.dll")"},
                                  R"({"stars": {"linux": ["*.dll"]}, "named": {"linux": ["x.dll"]}})");
  const std::string capitals = v2({R"("a.zip")", R"("b.zip")"}, R"({"EXE": {"linux": ["a.zip"], "win64": ["b.zip"]}})");
  const std::string lowercase =
      v2({R"("a.zip")", R"("b.zip")"}, R"({"exe": {"linux": ["a.zip"], "win64": ["b.zip"]}})");
  const std::string orders = v2({R"("es.zip")", R"("ab.zip")"}, R"({"exe": {"": ["es.zip"]}, "sign": {"": ["es.zip"]},
                                 "app": {"": ["ab.zip"]}, "bin": {"": ["ab.zip"]}})");
  const std::string packTags = v2({R"("m", "a")", R"("z")"}, R"({"pack_": {"": ["z"]}, "Pack_Maps": {"": ["m/*"]}})");
  const std::string emptyLinux = v2({R"("q")"}, R"({"pack_x": {"linux": [], "": ["*"]}})");
  const std::string sections = R"({"info": {"name": "n"}, "zep": {"zep_version": 2}, "listed": [1, 2], "number": 5,
                                 "sign": "sig", "created by": "tool", "creation date": 1, "text": "t"})";

  std::vector<Case> cases = {
      {"zep_version absent", vAbsent.c_str(), "", true, {}, isV1},
      {"zep_version 1", v1.c_str(), "", true, {}, isV1},
      {"zep_version 2", v2num.c_str(), "", true, {}, isV2},
      {"zep_version text 2", v2text.c_str(), "", true, {}, isV2},
      {"version 2 without info files",
       R"({"info": {"name": "n"}, "zep": {"zep_version": 2}})",
       "",
       true,
       {},
       [](const ZedZep &z) { EXPECT_TRUE(z.files.empty()); }},
      {"version 1 without files",
       R"({"info": {"name": "n"}, "zep": {"project": "p"}})",
       "",
       false,
       {"No files node found"}},
      {"no zep dictionary", R"({"info": {"name": "n"}})", "", false, {"No files node found"}},
      {"not bencode", nullptr, "hello", false, {}},
      {"empty file", nullptr, "", false, {}},
      {"a bare integer", nullptr, "i5e", false, {"No files node found"}},
      {"duplicate paths kept",
       dup.c_str(),
       "",
       true,
       {},
       [](const ZedZep &z) {
         EXPECT_EQ(paths(z), (std::vector<std::string>{"d/f", "d/f"}));
       }},
      {"19-byte sha1", badSha.c_str(), "", false, {"Wrong hash entry size 19 for file #0 a/b.bin"}},
      {"length 0", zeroLength.c_str(), "", false, {"No file size found for file #0 a"}},
      {"padding counted in messages",
       padCounted.c_str(),
       "",
       false,
       {"Wrong hash entry size 0 for file #2 c"},
       [](const ZedZep &z) { EXPECT_EQ(paths(z), std::vector<std::string>{"a"}); }},
      {"dll masks",
       dllMasks.c_str(),
       "",
       true,
       {},
       [](const ZedZep &z)
       {
         EXPECT_EQ(tagsOf(z.files[0]), (std::vector<std::string>{"named", "stars"}));
         EXPECT_EQ(tagsOf(z.files[1]), (std::vector<std::string>{"named", "stars"}));
         EXPECT_EQ(tagsOf(z.files[2]), (std::vector<std::string>{"stars"}));
         EXPECT_EQ(z.tagFiles.at("named"), (std::vector<uint32_t>{0, 1}));
       }},
      {"EXE in capitals",
       capitals.c_str(),
       "",
       true,
       {},
       [](const ZedZep &z)
       {
         EXPECT_EQ(z.files[0].unpackType, IZenmo2DownloaderProjectCB::UNPACK_EXE);
         EXPECT_TRUE(z.files[0].unpackable);
         EXPECT_FALSE(z.files[1].unpackable) << "only \"exe\" takes the added platforms";
       },
       0,
       {"win64"}},
      {"exe takes added platforms",
       lowercase.c_str(),
       "",
       true,
       {},
       [](const ZedZep &z) { EXPECT_EQ(z.files[1].unpackType, IZenmo2DownloaderProjectCB::UNPACK_EXE); },
       0,
       {"win64"}},
      {"unpack tag order",
       orders.c_str(),
       "",
       true,
       {},
       [](const ZedZep &z)
       {
         EXPECT_EQ(z.files[0].unpackType, IZenmo2DownloaderProjectCB::UNPACK_SIGN);
         EXPECT_EQ(z.files[1].unpackType, IZenmo2DownloaderProjectCB::UNPACK_BIN);
       }},
      {"pack tags",
       packTags.c_str(),
       "",
       true,
       {},
       [](const ZedZep &z)
       {
         EXPECT_EQ(std::vector<std::string>(z.packs.begin(), z.packs.end()), std::vector<std::string>{"Maps"});
         EXPECT_TRUE(z.files[0].inPack);
         EXPECT_FALSE(z.files[1].inPack) << "\"pack_\" alone names no pack";
         EXPECT_EQ(tagsOf(z.files[1]), std::vector<std::string>{"pack_"});
       }},
      {"empty linux list",
       emptyLinux.c_str(),
       "",
       true,
       {},
       [](const ZedZep &z)
       {
         EXPECT_TRUE(z.packs.empty());
         EXPECT_TRUE(z.files[0].tags().empty());
       }},
      {"sections",
       sections.c_str(),
       "",
       true,
       {},
       [](const ZedZep &z)
       {
         std::map<std::string, std::vector<char>> expected = {
             {"listed", {}}, {"number", {}}, {"sign", {'s', 'i', 'g'}}, {"text", {'t'}}};
         EXPECT_EQ(z.sections, expected);
       },
       ZED_ZEP_SECTIONS},
  };
  runCases(dir, cases);
}

TEST_F(ZepReaderTest, RefusedPaths)
{
  auto v1path = [](const std::string &p)
  { return R"({"info": {}, "zep": {"files": [{"path": ")" + p + R"(", "hash": "h", "size": 1}]}})"; };
  const std::string cases1[][2] = {{"/a", "/a"},           {"\\\\a", "\\a"},
                                   {"~/a", "~/a"},         {"a/../b", "a/../b"},
                                   {"..", ".."},           {"a\\\\..\\\\b", "a\\..\\b"},
                                   {"a\\u0000b", "a\\0b"}, {"..\\u0000x", "..\\0x"}};
  std::vector<std::string> raws;
  std::vector<Case> cases;
  for (const auto &c : cases1) raws.push_back(v1path(c[0]));
  for (size_t i = 0; i < std::size(cases1); i++)
    cases.push_back(Case("", raws[i].c_str(), "", false, {"Bad path for file #0 " + cases1[i][1]}));

  const std::string component = v2({R"("ok")", R"("a\u0000b", "c")"}, "{}");
  const std::string dots = v2({R"("..", "x")"}, "{}");
  const std::string zipp =
      R"({"info": {"files": [{"path": ["a.zip"], "length": 1, "sha1": ")" + hash20('d') +
      R"(", "zipp": ["good", "a\u0000b"]}]}, "zep": {"zep_version": 2, "tags": {"exe": {"": ["a.zip"]}}}})";
  const std::string zippUp = R"({"info": {"files": [{"path": ["a.zip"], "length": 1, "sha1": ")" + hash20('d') +
                             R"(", "zipp": ["../x"]}]}, "zep": {"zep_version": 2, "tags": {"exe": {"": ["a.zip"]}}}})";
  cases.push_back(Case("", component.c_str(), "", false, {"Bad path for file #1 a\\0b/c"}));
  cases.push_back(Case("", dots.c_str(), "", false, {"Bad path for file #0 ../x"}));
  cases.push_back(Case("", zipp.c_str(), "", false, {"Bad path for file #0 a\\0b"}));
  cases.push_back(Case("", zippUp.c_str(), "", false, {"Bad path for file #0 ../x"}));

  const std::string packDots = v2({R"("a")"}, R"({"pack_..": {"": ["a"]}})");
  const std::string packSlash = v2({R"("a")"}, R"({"pack_a/b": {"": ["a"]}})");
  const std::string packBackslash = v2({R"("a")"}, R"({"pack_a\\b": {"": ["a"]}})");
  cases.push_back(Case("", packDots.c_str(), "", false, {"Bad pack tag pack_.."}));
  cases.push_back(Case("", packSlash.c_str(), "", false, {"Bad pack tag pack_a/b"}));
  cases.push_back(Case("", packBackslash.c_str(), "", false, {"Bad pack tag pack_a\\b"}));

  std::vector<std::string> names;
  for (size_t i = 0; i < cases.size(); i++) names.push_back("refused" + std::to_string(i));
  for (size_t i = 0; i < cases.size(); i++) cases[i].name = names[i].c_str();
  runCases(dir, cases);
}

TEST_F(ZepReaderTest, MissingFileLeavesModelUntouched)
{
  ZedZep zep;
  zep.project = "kept";
  LogCapture log;
  EXPECT_FALSE(zed_parse_zep(ZePath(dir / "none.zep"), zep, 0));
  EXPECT_EQ(zep.project, "kept");
  EXPECT_TRUE(log.contains("Couldn't load file " + dir / "none.zep"));
}

// A file of many megabytes is read whole (its section byte for byte); a folder is a file that can't be read.
TEST_F(ZepReaderTest, LargeFilesAreReadWholeAndUnreadableOnesRefused)
{
  std::string section(5 * 1024 * 1024 + 3, 0);
  for (size_t i = 0; i < section.size(); i++) section[i] = char('a' + i % 23);
  const std::string description = R"({"version": 2, "name": "big", "project": "big", "pieceLength": 256,
    "files": [{"path": "a.txt", "content": "alpha"}], "sections": {"ui.zip": ")" +
                                  section + "\"}}";
  const ZedZep zep = readFixture(description.c_str(), ZED_ZEP_SECTIONS);
  ASSERT_EQ(zep.sections.count("ui.zip"), 1u);
  EXPECT_TRUE(std::string(zep.sections.at("ui.zip").begin(), zep.sections.at("ui.zip").end()) == section);

  ZedZep none;
  none.project = "kept";
  LogCapture log;
  EXPECT_FALSE(zed_parse_zep(ZePath(dir.path()), none, 0));
  EXPECT_EQ(none.project, "kept");
  EXPECT_TRUE(log.contains("Couldn't load file " + dir.path()));
}

TEST_F(ZepReaderTest, ReusedModelIsEmptiedFirst)
{
  std::string rich = dir / "rich.zep", small = dir / "small.zep";
  write_zep(RICH, rich);
  std::string expected = write_zep(EXAMPLE, small);
  ZedZep zep;
  ASSERT_TRUE(zed_parse_zep(ZePath(rich), zep, ZED_ZEP_PIECES | ZED_ZEP_SECTIONS));
  ASSERT_TRUE(zed_parse_zep(ZePath(small), zep, 0));
  expect_model(zep, expected);
  EXPECT_TRUE(zep.sections.empty());
  EXPECT_TRUE(zep.pieces.empty());
}

TEST_F(ZepReaderTest, InfoBytesLeftOutOnRequest)
{
  std::string path = dir / "m.zep";
  write_zep(RICH, path);
  const std::vector<char> bytes = bytes_of(read_file(path));
  ZedZep whole, lean;
  ASSERT_TRUE(zed_parse_zep_from_buf(bytes, whole, ZED_ZEP_PIECES));
  ASSERT_TRUE(zed_parse_zep_from_buf(bytes, lean, ZED_ZEP_PIECES | ZED_ZEP_NO_INFO));
  EXPECT_FALSE(whole.info.empty());
  EXPECT_TRUE(lean.info.empty());
  expect_same_model(lean, whole);
}

TEST_F(ZepReaderTest, TreePassReadsTheSameFiles)
{
  std::string path = dir / "m.zep";
  std::string expected = write_zep(EXAMPLE, path);
  ZeBencode decoder;
  std::vector<char> digest;
  ASSERT_TRUE(decoder.decodeTorrent(bytes_of(read_file(path)), digest));
  ZedZep zep;
  ASSERT_TRUE(parseZepFiles2(decoder.root.at("info"), decoder.root.at("zep"), zep));
  ASSERT_EQ(paths(zep), (std::vector<std::string>{"bin/tools.zip", "maps/a.map"}));
  EXPECT_EQ(zep.files[0].unpackedSize, 900);
  EXPECT_EQ(std::vector<std::string>(zep.packs.begin(), zep.packs.end()), std::vector<std::string>{"maps"});
}

// A bencoded text.
std::string bstr(const std::string &text)
{
  return std::to_string(text.size()) + ":" + text;
}

// A manifest of `items` entries, files and pads in turn, with tags on some files unless `tagged` is false;
// `replaced` gives the bencoded text of an entry by its number instead.
std::vector<char> long_manifest(size_t items, const std::map<size_t, std::string> &replaced, bool tagged = true)
{
  std::string list = "l";
  for (size_t n = 0; n < items; n++)
  {
    if (replaced.count(n))
    {
      list += replaced.at(n);
      continue;
    }
    const size_t i = n / 2;
    if (n % 2)
    {
      list += "d4:attr1:p6:lengthi100e4:pathl4:.pad3:100ee";
      continue;
    }
    const bool archive = i % 50 == 1;
    const std::string name = "f" + std::to_string(i) + (archive ? ".zip" : ".bin");
    std::string sha1(20, char('a' + i % 26));
    list += "d4:attr0:6:lengthi" + std::to_string(1000 + i) + "e5:mtimei" + std::to_string(1600000000 + i) +
            "e4:pathl" + bstr("d" + std::to_string(i % 5)) + bstr(name) + "e4:sha1" + bstr(sha1);
    if (archive) list += "3:zipi" + std::to_string(2000 + i) + "e4:zippl" + bstr("d1/u" + std::to_string(i)) + "e";
    list += "e";
  }
  list += "e";
  const std::string tags = !tagged ? std::string("de")
                                   : "d3:exed5:linuxl" + bstr("d1/*.zip") + "ee9:ignorabled0:l" + bstr("*7.bin") +
                                         "ee8:pack_bigd0:l" + bstr("d2/*") + "eee";
  const std::string text = "d4:infod5:files" + list +
                           "4:name4:long12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') +
                           "e3:zepd7:project4:long4:tags" + tags + "7:version1:111:zep_versioni2eee";
  return bytes_of(text);
}

// A long list is read in pieces on several threads: the model, the tag lists, the files kept before a failure and
// the one line logged are those of the tree reader, which reads in order and stops at the first failing entry.
TEST_F(ZepReaderTest, LongListReadInPiecesAsInOrder)
{
  const std::string badPath = "d4:attr0:6:lengthi5e5:mtimei1e4:pathl2:..1:xe4:sha1" + bstr(std::string(20, 'h')) + "e";
  const std::string shortHash = "d4:attr0:6:lengthi5e5:mtimei1e4:pathl1:y1:ze4:sha1" + bstr("short") + "e";
  const std::string noSize = "d4:attr0:6:lengthi0e5:mtimei1e4:pathl1:ye4:sha1" + bstr(std::string(20, 'h')) + "e";
  const std::string shortHashTagged = "d4:attr0:6:lengthi5e5:mtimei1e4:pathl2:d21:te4:sha1" + bstr("short") + "e";
  const std::string badZipp =
      "d4:attr0:6:lengthi5e5:mtimei1e4:pathl2:d15:x.zipe4:sha1" + bstr(std::string(20, 'h')) + "3:zipi9e4:zippl2:/uee";
  const struct
  {
    const char *name;
    std::map<size_t, std::string> replaced;
    size_t files; // read before the first failure, or all
    std::string line;
    size_t items = 20000;
    bool tagged = true;
  } cases[] = {
      {"whole", {}, 10000, ""},
      {"a bad path near the end", {{19001, badPath}}, 9501, "Bad path for file #19001 ../x"},
      {"two failures, the first logged",
       {{500, shortHash}, {15000, badPath}},
       250,
       "Wrong hash entry size 5 for file #500 y/z"},
      {"a failure at a piece's first entry", {{10000, noSize}}, 5000, "No file size found for file #10000 y"},
      {"a failure at a piece's last entry", {{9998, noSize}}, 4999, "No file size found for file #9998 y"},
      {"a bad archive entry in a later piece", {{12500, badZipp}}, 6250, "Bad path for file #12500 /u"},
      {"an entry that is no dictionary", {{12346, "i5e"}}, 6173, "No file name found for file #12346"},
      {"a failing entry with tags", {{15000, shortHashTagged}}, 7500, "Wrong hash entry size 5 for file #15000 d2/t"},
      {"a bad archive entry before a failure in its run",
       {{12500, badZipp}, {12600, noSize}},
       6250,
       "Bad path for file #12500 /u"},
      {"a shorter list", {{2500, noSize}}, 1250, "No file size found for file #2500 y", 3000},
      {"untagged, whole", {}, 10000, "", 20000, false},
      {"untagged, two failures in later runs",
       {{15000, noSize}, {16001, badPath}},
       7500,
       "No file size found for file #15000 y",
       20000,
       false},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::vector<char> bytes = long_manifest(c.items, c.replaced, c.tagged);
    expect_readers_agree(bytes, 0);
    LogCapture log;
    ZedZep zep;
    EXPECT_EQ(zed_parse_zep_from_buf(bytes, zep, 0), c.line.empty());
    EXPECT_EQ(zep.files.size(), c.files);
    EXPECT_EQ(reader_lines(log.redirected()),
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    if (c.line.empty() && c.tagged)
    {
      EXPECT_EQ(zep.tagFiles.at("exe").size(), 200u);
      EXPECT_EQ(zep.tagFiles.at("pack_big").size(), 2000u);
      EXPECT_EQ(zep.tagFiles.at("ignorable").back(), 9997u);
    }
  }
}
// The long list read while validating is the first "info" "files" one: the last "info" is read instead when there
// are two, and an invalid document is refused whole, with nothing read and nothing logged.
TEST_F(ZepReaderTest, LongListOfAnEarlierInfoOrOfAnInvalidDocument)
{
  std::vector<char> bytes = long_manifest(20000, {});
  const std::string text(bytes.begin(), bytes.end());
  const size_t zep = text.rfind("3:zepd");
  ASSERT_NE(zep, std::string::npos);
  const std::string second = "4:infod5:filesld4:attr0:6:lengthi7e5:mtimei1e4:pathl1:ae4:sha1" +
                             bstr(std::string(20, 'h')) +
                             "ee4:name5:short12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "e";
  const struct
  {
    const char *name;
    std::string text;
    bool read;
    size_t files;
  } cases[] = {
      {"two info values", text.substr(0, zep) + second + text.substr(zep), true, 1},
      {"cut short after the list", text.substr(0, text.size() - 1), false, 0},
      {"a bad integer after the list", text.substr(0, zep) + "3:bigi99999999999999999999e" + text.substr(zep), false,
       0},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    bytes = bytes_of(c.text);
    expect_readers_agree(bytes, 0);
    LogCapture log;
    ZedZep model;
    EXPECT_EQ(zed_parse_zep_from_buf(bytes, model, 0), c.read);
    EXPECT_EQ(model.files.size(), c.files);
    EXPECT_EQ(reader_lines(log.redirected()), std::vector<std::string>{});
    EXPECT_EQ(model.name, c.read ? "short" : "");
  }
}
// Integers are valid within 64 bits, whatever their leading zeros, and refused one past either end.
TEST_F(ZepReaderTest, IntegerLimits)
{
  const struct
  {
    const char *text;
    bool valid;
    int64_t mtime;
  } cases[] = {
      {"i0e", true, 0},
      {"i-0e", true, 0},
      {"ie", true, 0},
      {"i-e", true, 0},
      {"i00012e", true, 12},
      {"i999999999999999999e", true, 999999999999999999},
      {"i9223372036854775807e", true, INT64_MAX},
      {"i0009223372036854775807e", true, INT64_MAX},
      {"i-9223372036854775808e", true, INT64_MIN},
      {"i9223372036854775808e", false, 0},
      {"i-9223372036854775809e", false, 0},
      {"i10000000000000000000e", false, 0},
      {"i--1e", false, 0},
      {"i1x2e", false, 0},
      {"i12", false, 0},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.text);
    const std::vector<char> bytes =
        bytes_of("d4:infod5:filesld6:lengthi1e5:mtime" + std::string(c.text) + "4:pathl1:ae4:sha1" +
                 bstr(std::string(20, 'h')) + "eee3:zepd11:zep_versioni2eee");
    expect_readers_agree(bytes, 0);
    ZedZep zep;
    ASSERT_EQ(zed_parse_zep_from_buf(bytes, zep, 0), c.valid);
    EXPECT_EQ(c.valid ? zep.files.at(0).mtime : 0, c.mtime);
  }
}
} // namespace
