// Reading JSON answers of 1 KB to 10 MB with ZeJson, jsoncpp and RapidJSON, and a 10 MB torrent metainfo with
// ZeBencode and libtorrent's bdecode. Every iteration builds a whole tree and destroys it.
#include <zenmo2/zeBencode.h>
#include <zenmo2/zeJson.h>

#include <benchmark/benchmark.h>
#include <json/json.h>
#include <libtorrent/bdecode.hpp>
#include <rapidjson/document.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
// An array of item records like the web services' answers, about `size` bytes long.
std::string jsonAnswer(size_t size)
{
  std::string text = "{\"status\":\"OK\",\"items\":[";
  char record[512];
  // The size is tested before each record is added, so the text overshoots. A record has at most
  // 511 characters and the closing adds 2, which puts the result at most 512 bytes past size.
  // answerOf() relies on this.
  for (unsigned i = 0; text.size() < size; i++)
  {
    snprintf(record, sizeof(record),
             "%s{\"id\":%u,\"name\":\"Item \\u00e9 %u\",\"price\":%u.%02u,\"count\":%u,\"active\":%s,"
             "\"tags\":[\"t%u\",\"shop\",\"event/%u\"],\"meta\":{\"url\":\"https:\\/\\/cdn.example.com\\/i\\/%u.png\","
             "\"note\":null,\"rank\":%d}}",
             i ? "," : "", i, i, i % 1000, i % 100, i * 7 % 10000, i % 3 ? "true" : "false", i % 17, i % 5, i, -int(i));
    text += record;
  }
  return text + "]}";
}

// A game's metainfo: many files in folders, then the piece hashes, about `size` bytes long.
std::vector<char> metainfo(size_t size)
{
  std::string files;
  std::string info;
  char entry[256];
  // A twentieth of the size goes to the piece hashes and the rest to file entries. For 10 MB that
  // is 524288 bytes, cut below to 524280, or 26214 whole hashes of 20 bytes.
  size_t pieceBytes = size / 20;
  for (unsigned i = 0; files.size() + pieceBytes < size; i++)
  {
    std::string dir = "dir" + std::to_string(i % 97), file = "file_" + std::to_string(i) + ".dat";
    // Bencoded strings carry their byte length in front, so the lengths are taken from the strings
    // themselves. The first entry reads d6:lengthi1000e4:pathl4:dir010:file_0.datee.
    snprintf(entry, sizeof(entry), "d6:lengthi%ue4:pathl%zu:%s%zu:%see", 1000u + i * 37u % 100000u, dir.size(),
             dir.c_str(), file.size(), file.c_str());
    files += entry;
  }
  std::string pieces(pieceBytes / 20 * 20, '\0');
  for (size_t i = 0; i < pieces.size(); i++) pieces[i] = char(i * 131 + i / 7);
  // Bencode wants dictionary keys in sorted order: files, name, piece length, pieces. The space in
  // "piece length" sorts before the s of "pieces". A key added here or in the outer dictionary
  // must keep that order.
  info = "d5:filesl" + files + "e4:name4:game12:piece lengthi4194304e6:pieces" + std::to_string(pieces.size()) + ":" +
         pieces + "e";
  std::string all = "d8:announce31:http://tracker.example/announce7:comment4:game4:info" + info + "e";
  return std::vector<char>(all.begin(), all.end());
}

const std::vector<size_t> JSON_SIZES = {1 << 10, 64 << 10, 1 << 20, 10 << 20};

const std::string &answerOf(size_t size)
{
  static std::vector<std::unique_ptr<std::string>> answers;
  // An answer is a little longer than asked for, so it is found by a window of 1024 bytes instead
  // of an exact match. The sizes in JSON_SIZES lie further apart than that, so one cannot be taken
  // for another.
  for (const auto &a : answers)
    if (a->size() >= size && a->size() < size + 1024) return *a;
  // The vector holds pointers, so its growth does not move the strings that earlier callers refer
  // to.
  answers.push_back(std::make_unique<std::string>(jsonAnswer(size)));
  return *answers.back();
}

const std::vector<char> &torrent()
{
  static const std::vector<char> data = metainfo(10 << 20);
  return data;
}

void zeJson(benchmark::State &state)
{
  const std::string &text = answerOf(size_t(state.range(0)));
  for (auto _ : state)
  {
    // The object lives for one iteration, which puts both building and destroying the tree inside
    // the timing.
    ZeJson json;
    if (!json.decode(text)) state.SkipWithError("ZeJson failed");
    benchmark::DoNotOptimize(json.root.o().size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void jsonCpp(benchmark::State &state)
{
  const std::string &text = answerOf(size_t(state.range(0)));
  Json::CharReaderBuilder builder;
  // The reader is made once, outside the loop, so jsoncpp is timed for parsing and for its tree,
  // not for its setup.
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : state)
  {
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) state.SkipWithError("jsoncpp failed");
    benchmark::DoNotOptimize(root.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void rapidJson(benchmark::State &state)
{
  const std::string &text = answerOf(size_t(state.range(0)));
  for (auto _ : state)
  {
    rapidjson::Document doc;
    if (doc.Parse(text.data(), text.size()).HasParseError()) state.SkipWithError("RapidJSON failed");
    benchmark::DoNotOptimize(doc.MemberCount());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void zeBencode(benchmark::State &state)
{
  const std::vector<char> &data = torrent();
  for (auto _ : state)
  {
    ZeBencode reader;
    if (!reader.decode(data)) state.SkipWithError("ZeBencode failed");
    benchmark::DoNotOptimize(reader.root.o().size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The same with the SHA-1 info-hash, which the downloader takes with every torrent.
void zeBencodeTorrent(benchmark::State &state)
{
  const std::vector<char> &data = torrent();
  for (auto _ : state)
  {
    ZeBencode reader;
    std::vector<char> infoHash;
    if (!reader.decodeTorrent(data, infoHash)) state.SkipWithError("ZeBencode failed");
    benchmark::DoNotOptimize(infoHash.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void libtorrentBdecode(benchmark::State &state)
{
  const std::vector<char> &data = torrent();
  for (auto _ : state)
  {
    lt::error_code ec;
    int errorPos = 0;
    // The last two arguments limit nesting depth and token count. The token limit is high because
    // each file entry alone adds a dictionary, a list, an integer and four strings. The nodes
    // refer to the bytes of data, which must outlive them; the static buffer in torrent() does.
    lt::bdecode_node node = lt::bdecode(data, ec, &errorPos, 100, 100000000);
    if (ec) state.SkipWithError("bdecode failed");
    benchmark::DoNotOptimize(node.dict_size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// Gives the three JSON parsers the same sizes and unit, so their rows can be compared one to one.
void jsonSizes(benchmark::internal::Benchmark *b)
{
  for (size_t size : JSON_SIZES) b->Arg(int64_t(size));
  b->Unit(benchmark::kMicrosecond);
}
} // namespace

BENCHMARK(zeJson)->Apply(jsonSizes);
BENCHMARK(jsonCpp)->Apply(jsonSizes);
BENCHMARK(rapidJson)->Apply(jsonSizes);
// The bencode benchmarks take no size argument, because torrent() holds a single 10 MB metainfo
// for all three.
BENCHMARK(zeBencode)->Unit(benchmark::kMillisecond);
BENCHMARK(zeBencodeTorrent)->Unit(benchmark::kMillisecond);
BENCHMARK(libtorrentBdecode)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
