// Reads fuzzed bytes as a manifest (flags 3) in place and through the SDK's value tree; both must agree.
#include "../zedZepReaderTree.h"

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeStr.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// Log lines of the reading in progress. Both readings append here through collect, so the fuzz
// entry point empties it before each one.
std::vector<std::string> lines;

void collect(const char *text)
{
  std::string line(text);
  // Lines with this prefix are dropped, so the two readings may differ in them without failing the
  // comparison.
  if (line.rfind(".zep parsed for ", 0) != 0) lines.push_back(line);
}

// Aborts on a mismatch, which makes libFuzzer keep the input as a crash; the text on stderr tells
// which comparison failed.
void require(bool ok, const char *what)
{
  if (ok) return;
  fprintf(stderr, "the two manifest readings differ: %s\n", what);
  abort();
}

// Flattens each file to one string, in file order, so that a single vector comparison covers every
// field read here.
std::vector<std::string> fileTexts(const ZedZep &zep)
{
  std::vector<std::string> out;
  for (const ZedZep::File &f : zep.files)
  {
    // The flags are letters with no separator: a file that is unpackable and ignorable but not in
    // a pack ends in "ui".
    std::string text = f.path.str() + "|" + f.hash() + "|" + std::to_string(f.size) + "|" + std::to_string(f.mtime) +
                       "|" + std::to_string(f.unpackedSize) + "|" + std::to_string(int(f.unpackType)) +
                       (f.unpackable ? "u" : "") + (f.inPack ? "p" : "") + (f.ignorable ? "i" : "");
    for (const std::string &t : f.tags()) text += "|t:" + t;
    for (const std::string &z : f.zipPaths()) text += "|z:" + z;
    out.push_back(text);
  }
  return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // The initializer runs on the first input only; its global settings then hold for both readings
  // of every input.
  static bool once = []
  {
    ZeDebug::redirectDebug(&collect);
    ZeDebug::appendNewLine = false;
    ZeDebug::debugThreads = false;
    additional_unpack_platforms = {"win64"};
    return true;
  }();
  (void)once;
  std::vector<char> bytes(data, data + size);
  ZedZep fast, tree;
  lines.clear();
  bool fastOk = zed_parse_zep_from_buf(bytes, fast, ZED_ZEP_PIECES | ZED_ZEP_SECTIONS);
  std::vector<std::string> fastLines;
  // Swapping with a new vector keeps the first reading's lines and leaves the shared list empty
  // for the second.
  fastLines.swap(lines);
  std::vector<char> digest, fastDigest;
  bool treeOk = zed_parse_zep_tree(bytes, tree, ZED_ZEP_PIECES | ZED_ZEP_SECTIONS, digest);
  // No early return follows when both readings fail, so whatever they filled in before failing
  // must match too.
  require(fastOk == treeOk, "result");
  require(fastLines == lines, "log lines");
  // With no info bytes fastDigest stays empty, and the tree reading must then leave its digest
  // empty as well.
  if (!fast.info.empty()) ZeStr::sha1(fast.info.data(), fast.info.size(), fastDigest);
  require(fastDigest == digest, "info");
  require(fast.project == tree.project && fast.version == tree.version && fast.name == tree.name, "names");
  require(fast.pieceLength == tree.pieceLength && fast.pieces == tree.pieces, "pieces");
  require(fast.sections == tree.sections && fast.folder == tree.folder, "sections");
  require(std::vector<std::string>(fast.packs.begin(), fast.packs.end()) ==
              std::vector<std::string>(tree.packs.begin(), tree.packs.end()),
          "packs");
  require(std::vector<std::pair<std::string, std::vector<uint32_t>>>(fast.tagFiles.begin(), fast.tagFiles.end()) ==
              std::vector<std::pair<std::string, std::vector<uint32_t>>>(tree.tagFiles.begin(), tree.tagFiles.end()),
          "tag files");
  require(fileTexts(fast) == fileTexts(tree), "files");
  return 0;
}
