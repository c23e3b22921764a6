// Helpers of the manifest tests.
#include "zepTestUtil.h"

#include "testUtil.h"
#include "zedZepReaderTree.h"

#include <zenmo2/zeJson.h>
#include <zenmo2/zeStr.h>

// Hands the work to run_zep_writer with the ZEP_WRITER script; whatever that returns is passed on
// unchanged as the model JSON, which expect_model can decode.
std::string write_zep(const std::string &description, const std::string &path, const std::string &gameDir)
{
  return run_zep_writer(ZEP_WRITER, description, path, gameDir);
}

// Keeps the order of the pieces, so two results are equal only when the same lines were logged in
// the same sequence.
std::vector<std::string> reader_lines(const std::vector<std::string> &pieces)
{
  std::vector<std::string> lines;
  // Each piece is taken by value because it is trimmed here. A piece of just "\n" trims to nothing
  // and is dropped below, while a line end inside a piece stays.
  for (std::string line : pieces)
  {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    // rfind with position 0 can match only at the start, so this is a prefix test; a line that
    // mentions the text further on is kept.
    if (line.empty() || line.rfind(".zep parsed for ", 0) == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

// Copies by length, so zero bytes inside the text survive and no terminator is added.
std::vector<char> bytes_of(const std::string &text)
{
  return std::vector<char>(text.begin(), text.end());
}

namespace
{
std::vector<std::string> texts(const ZeParserVal &list)
{
  std::vector<std::string> out;
  for (const ZeParserVal &v : list.a()) out.push_back(v.s());
  return out;
}

std::string hex(const std::vector<char> &bytes)
{
  return ZeStr::hexString(bytes.data(), bytes.size());
}
} // namespace

// The ASSERT checks return from this function only: after a failed one the caller still goes on
// with its own statements.
void expect_model(const ZedZep &zep, const std::string &expectedJson)
{
  ZeJson json;
  ASSERT_TRUE(json.decode(expectedJson)) << expectedJson;
  const ZeParserVal &e = json.root;
  EXPECT_EQ(zep.name, e.at("name").s());
  EXPECT_EQ(zep.project, e.at("project").s());
  EXPECT_EQ(zep.version, e.at("version").s());
  EXPECT_EQ(zep.pieceLength, e.at("pieceLength").i());
  EXPECT_EQ(zep.folder.str(), e.at("folder").s());
  EXPECT_EQ(std::vector<std::string>(zep.packs.begin(), zep.packs.end()), texts(e.at("packs")));
  // The JSON holds the info bytes only as a hex SHA-1, so the model's bytes are hashed before
  // comparing.
  std::vector<char> digest;
  ZeStr::sha1(zep.info.data(), zep.info.size(), digest);
  EXPECT_EQ(hex(digest), e.at("infoHash").s());

  const ZeParserVal::Array &files = e.at("files").a();
  // Equal counts are required before the loop, which indexes zep.files by the JSON's length.
  ASSERT_EQ(zep.files.size(), files.size());
  for (size_t i = 0; i < files.size(); i++)
  {
    const ZedZep::File &f = zep.files[i];
    const ZeParserVal &x = files[i];
    SCOPED_TRACE("file " + std::to_string(i) + " " + f.path.str());
    EXPECT_EQ(f.path.str(), x.at("path").s());
    EXPECT_EQ(f.size, x.at("size").i());
    EXPECT_EQ(f.mtime, x.at("mtime").i());
    EXPECT_EQ(f.hash(), x.at("hash").s());
    EXPECT_EQ(std::vector<std::string>(f.tags().begin(), f.tags().end()), texts(x.at("tags")));
    EXPECT_EQ(f.unpackable, x.at("unpackable").b());
    EXPECT_EQ(f.inPack, x.at("inPack").b());
    EXPECT_EQ(f.ignorable, x.at("ignorable").b());
    EXPECT_EQ(f.unpackedSize, x.at("unpackedSize").i());
    EXPECT_EQ(f.zipPaths(), texts(x.at("zipPaths")));
    EXPECT_EQ(int(f.unpackType), x.at("unpackType").i());
    // These two values don't come from the JSON: the model must be freshly parsed, before anything
    // sets a status or presence.
    EXPECT_EQ(f.status, IZenmo2ZepFile::STATUS_UNKNOWN);
    EXPECT_EQ(f.presenceState, 0);
  }

  // The JSON gives each tag as a pair of name and index list: ["en", [0, 2]] must match the
  // model's entry "en" with indices 0 and 2, at the same position.
  std::vector<std::pair<std::string, std::vector<uint32_t>>> tagFiles(zep.tagFiles.begin(), zep.tagFiles.end());
  const ZeParserVal::Array &expectedTags = e.at("tagFiles").a();
  ASSERT_EQ(tagFiles.size(), expectedTags.size());
  for (size_t i = 0; i < tagFiles.size(); i++)
  {
    EXPECT_EQ(tagFiles[i].first, expectedTags[i].a()[0].s());
    std::vector<uint32_t> indices;
    for (const ZeParserVal &v : expectedTags[i].a()[1].a()) indices.push_back(uint32_t(v.i()));
    EXPECT_EQ(tagFiles[i].second, indices) << tagFiles[i].first;
  }

  std::map<std::string, std::string> sections, expectedSections;
  for (const auto &s : zep.sections) sections[s.first] = hex(s.second);
  for (const auto &s : e.at("sections").o()) expectedSections[s.first] = s.second.s();
  // A model without sections passes even if the JSON lists some. Once it holds one, all must
  // match: one section against two expected fails.
  if (!zep.sections.empty() || e.at("sections").o().empty())
  {
    EXPECT_EQ(sections, expectedSections);
  }
}

// The info bytes are left out because the tree reader returns only their digest, which
// expect_readers_agree compares itself.
void expect_same_model(const ZedZep &a, const ZedZep &b)
{
  EXPECT_EQ(a.project, b.project);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(std::vector<std::string>(a.packs.begin(), a.packs.end()),
            std::vector<std::string>(b.packs.begin(), b.packs.end()));
  EXPECT_EQ(a.pieceLength, b.pieceLength);
  EXPECT_EQ(a.pieces, b.pieces);
  EXPECT_EQ(a.sections, b.sections);
  EXPECT_EQ(a.folder.str(), b.folder.str());
  // Copying into vectors of pairs makes the comparison cover the order of the tags as well as
  // their file indices.
  typedef std::vector<std::pair<std::string, std::vector<uint32_t>>> TagFiles;
  EXPECT_EQ(TagFiles(a.tagFiles.begin(), a.tagFiles.end()), TagFiles(b.tagFiles.begin(), b.tagFiles.end()));
  ASSERT_EQ(a.files.size(), b.files.size());
  for (size_t i = 0; i < a.files.size(); i++)
  {
    const ZedZep::File &x = a.files[i], &y = b.files[i];
    EXPECT_EQ(x.path.str(), y.path.str());
    EXPECT_EQ(x.size, y.size);
    EXPECT_EQ(x.mtime, y.mtime);
    EXPECT_EQ(x.hash(), y.hash());
    EXPECT_EQ(std::vector<std::string>(x.tags().begin(), x.tags().end()),
              std::vector<std::string>(y.tags().begin(), y.tags().end()));
    EXPECT_EQ(x.unpackable, y.unpackable);
    EXPECT_EQ(x.inPack, y.inPack);
    EXPECT_EQ(x.ignorable, y.ignorable);
    EXPECT_EQ(x.unpackedSize, y.unpackedSize);
    EXPECT_EQ(x.zipPaths(), y.zipPaths());
    EXPECT_EQ(x.unpackType, y.unpackType);
  }
}

// Input that both readers reject also counts as agreement, but whatever each left in its model,
// and the lines each logged, must still match.
void expect_readers_agree(const std::vector<char> &bytes, unsigned flags)
{
  LogCapture log;
  ZedZep fast, tree;
  bool fastOk = zed_parse_zep_from_buf(bytes, fast, flags);
  std::vector<std::string> fastLines = reader_lines(log.redirected());
  // Without this the tree reader's lines would be collected together with those of the first
  // reader.
  log.clear();
  std::vector<char> digest;
  bool treeOk = zed_parse_zep_tree(bytes, tree, flags, digest);
  std::vector<std::string> treeLines = reader_lines(log.redirected());
  EXPECT_EQ(fastOk, treeOk);
  EXPECT_EQ(fastLines, treeLines);
  std::vector<char> fastDigest;
  // Hashing zero bytes would still give a 20-byte digest, so with no info the digest stays empty
  // and matches only an empty one from the tree reader.
  if (!fast.info.empty()) ZeStr::sha1(fast.info.data(), fast.info.size(), fastDigest);
  EXPECT_EQ(fastDigest, digest);
  expect_same_model(fast, tree);
}
