// Loading a settings-like tree of a few MB from the binary BLK forms, against memcpy of form 1 and plain zstd
// decompression of the compressed bodies. Every case counts the bytes of its own input, so a load and its baseline
// share one figure.

#include <ioSys/kor_chainedMemIo.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_dataBlockUtils.h>
#include <ioSys/kor_memIo.h>
#include <ioSys/kor_zstdIo.h>
#include <math/kor_mathBase.h>
#include <osApiWrappers/kor_vromfs.h>

#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <stdio.h>
#include <string>
#include <vector>

namespace
{
// Order matters here: the first eleven names, "name" to "uid", are the ones fill_settings always
// writes on an item, and the names from index 11 ("armor") on are the pool for its random extra
// integers. A new fixed name put in front of "armor" means changing that 11 as well.
const char *const PARAM_NAMES[] = {
    "name",       "model",    "hp",       "speed",    "mass",     "enabled",   "color",  "pos",
    "size",       "tag",      "uid",      "armor",    "damage",   "range",     "reload", "visible",
    "icon",       "sound",    "texture",  "scale",    "rotation", "offset",    "lod",    "maxDistance",
    "castShadow", "material", "friction", "bounce",   "turnRate", "accel",     "brake",  "fuel",
    "crew",       "ammo",     "caliber",  "spread",   "recoil",   "weight",    "price",  "unlockLevel",
    "category",   "rarity",   "fxName",   "fxScale",  "anim",     "animSpeed", "hitbox", "pivot",
    "tm",         "mirror",   "layer",    "priority", "groupId",  "volume",    "pitch",  "loop",
};
// Seven rows of eight names give 56, so 11 + pick(NAME_COUNT - 11) runs from 11 to 55 and stays
// inside the array.
constexpr int NAME_COUNT = int(sizeof(PARAM_NAMES) / sizeof(PARAM_NAMES[0]));
const char *const TAGS[] = {"ground", "air", "naval", "light", "medium", "heavy", "premium", "event"};

// 100 groups of 120 items, each item with about 14 typed settings and two or three small child blocks.
void fill_settings(DataBlock &root)
{
  // A fixed seed makes each run of one build produce the same tree, so timings of separate runs
  // can be compared.
  std::mt19937 rng(7);
  // Gives 0 to n - 1. The modulo is taken on unsigned values, so the result is not negative; n
  // must be above zero.
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  char text[128];
  for (int g = 0; g < 100; g++)
  {
    snprintf(text, sizeof(text), "group_%d", g);
    DataBlock *group = root.addNewBlock(text);
    group->addStr("category", TAGS[g % 8]);
    group->addInt("priority", g);
    for (int i = 0; i < 120; i++)
    {
      DataBlock *item = group->addNewBlock("item");
      snprintf(text, sizeof(text), "unit_%d_%d", g, i);
      item->addStr("name", text);
      snprintf(text, sizeof(text), "content/models/%s/unit_%04d.dlt", TAGS[pick(8)], pick(5000));
      item->addStr("model", text);
      item->addInt("hp", 100 + pick(5000));
      // Dividing by a power of two keeps the value exact in a float: 9999 / 16 is 624.9375.
      item->addReal("speed", float(pick(10000)) / 16.f);
      item->addReal("mass", float(pick(100000)) / 8.f);
      item->addBool("enabled", pick(4) != 0);
      item->addR3ozezod("color", R3OZEZOD(uint8_t(pick(256)), uint8_t(pick(256)), uint8_t(pick(256))));
      item->addPoint3("pos", Point3{float(pick(1000)), float(pick(100)), float(pick(1000))});
      item->addIPoint2("size", IPoint2{pick(4) * 64, pick(4) * 64});
      item->addStr("tag", TAGS[pick(8)]);
      // The shift binds before the OR, and i stays below 120, so group and item never overlap:
      // group 3, item 5 gives 3 * 2^40 + 5, a value that needs the 64-bit type.
      item->addInt64("uid", int64_t(g) << 40 | i);
      // The three draws are independent, so an item can receive the same name more than once.
      for (int k = 0; k < 3; k++) item->addInt(PARAM_NAMES[11 + pick(NAME_COUNT - 11)], pick(1000));
      DataBlock *visual = item->addNewBlock("visual");
      snprintf(text, sizeof(text), "textures/unit_%04d_d.dds", pick(5000));
      visual->addStr("texture", text);
      visual->addReal("scale", 1.f + float(pick(8)) / 4.f);
      visual->addBool("castShadow", true);
      visual->addInt("lod", pick(4));
      // Only about one item in three carries a matrix, and about one in two a sound block, so the
      // items differ in shape as well as in values.
      if (pick(3) == 0)
      {
        TMatrix tm{};
        // Ones go on the diagonal and multiples of 0.25 up to 3.75 elsewhere; row 3 has no
        // diagonal cell, so all three of its values are random.
        for (int r = 0; r < 4; r++)
          for (int c = 0; c < 3; c++) tm.m[r][c] = r == c ? 1.f : float(pick(16)) / 4.f;
        visual->addTm("tm", tm);
      }
      DataBlock *phys = item->addNewBlock("physics");
      phys->addReal("friction", float(pick(100)) / 100.f);
      phys->addReal("bounce", float(pick(100)) / 100.f);
      phys->addPoint4("hitbox", Point4{0.f, 0.f, float(pick(10)), float(pick(10))});
      if (pick(2) == 0)
      {
        DataBlock *sound = item->addNewBlock("sound");
        snprintf(text, sizeof(text), "sounds/%s_%d", TAGS[pick(8)], pick(50));
        sound->addStr("sound", text);
        sound->addReal("volume", float(pick(10)) / 10.f);
        sound->addBool("loop", pick(2) == 0);
      }
    }
  }
}

// Turns what was written to a save stream into a string. The length is the stream's position, so
// the stream must stand at its end, and it is read before takeMem hands the memory to the reader.
std::string take(MemorySaveCB &out)
{
  std::string bytes(size_t(out.tell()), '\0');
  MemoryLoadCB in(out.takeMem(), true);
  in.read(bytes.data(), int(bytes.size()));
  return bytes;
}

// A reader of the image's BLK file that tells which image it reads from, as the file layer's readers do.
struct ImageReader : InPlaceMemLoadCB
{
  // Not owned; the image must outlive the reader.
  VirtualRomFsData *image;
  ImageReader(const std::string &bytes, VirtualRomFsData *fs)
      : InPlaceMemLoadCB(bytes.data(), int(bytes.size())), image(fs)
  {
  }
  VirtualRomFsData *getTargetVromFs() const override { return image; }
};

// An image of three files: the dictionary, one BLK file and the shared-name-map file, in sorted order.
struct Image
{
  // These strings own the bytes of the image, while names, data and fs below only point into them.
  // After set() the strings must not change and the Image must not be copied or moved, or those
  // pointers go stale.
  std::string dictName, dict, blk, namemap;
  const char *names[3];
  RomTab<const char> data[3];
  VirtualRomFsData fs{};

  // Call this once all four strings are final. The entries of names and data pair up by index, and
  // both tables must keep the sorted order: the dictionary's name begins with the digit 5, which
  // sorts before "a.blk".
  void set()
  {
    names[0] = dictName.c_str(), names[1] = "a.blk", names[2] = dblk::SHARED_NAMEMAP_FNAME;
    data[0] = {dict.data(), uint32_t(dict.size()), 0};
    data[1] = {blk.data(), uint32_t(blk.size()), 0};
    data[2] = {namemap.data(), uint32_t(namemap.size()), 0};
    fs.fileNames = {names, 3, 0};
    fs.fileData = {data, 3, 0};
  }
};

// Every input of the benchmarks, built once from a single tree so that all forms describe the same
// data. The two raw pointers have no destructor behind them; main releases them after the last
// benchmark.
struct Inputs
{
  std::string form1, form2, form4, form5; // each starts with its form byte
  std::string dump;                       // the dump the shared forms carry, for the size of the zstd output
  DBNameMap *shared = nullptr;
  ZSTD_DDict *ddict = nullptr;
  Image image4, image5;

  // The steps build on each other: the shared map must be filled before any dump is written
  // against it, the dictionary is trained on such dumps, and form 5 and the images need the
  // dictionary.
  Inputs()
  {
    DataBlock root;
    fill_settings(root);
    MemorySaveCB out1(1 << 20);
    root.saveToStream(out1);
    form1 = take(out1);
    MemorySaveCB out2(1 << 20);
    dblk::pack_to_stream(root, out2, 1 << 20);
    form2 = take(out2);

    // The shared map holds the parameter and child names common to every file; the groups' names stay in the dump.
    shared = dblk::create_db_names();
    for (const char *n : PARAM_NAMES) shared->addNameId(n);
    for (const char *n : {"item", "visual", "physics", "sound"}) shared->addNameId(n);
    MemorySaveCB dumpOut(1 << 20);
    // The same map has to be given again when the dump is loaded, since the names found in it are
    // not expected in the dump itself.
    root.saveDumpToBinStream(dumpOut, shared);
    dump = take(dumpOut);

    // A dictionary trained on the dumps of single groups, as an image builder would train it on many small files.
    std::string samples;
    // One length per sample, in the order the samples are joined, because the trainer gets a
    // single run of bytes and finds the borders from these lengths.
    std::vector<size_t> sizes;
    for (uint32_t g = 0; g < root.blockCount(); g++)
    {
      DataBlock one;
      one.setFrom(root.getBlock(g));
      MemorySaveCB s(1 << 16);
      one.saveDumpToBinStream(s, shared);
      std::string bytes = take(s);
      samples += bytes;
      sizes.push_back(bytes.size());
    }
    // Room for 112 KiB, or 114688 bytes; the trainer returns how much of it was used and the
    // string is cut to that below.
    std::string dict(112 << 10, '\0');
    size_t dictSize = zstd_train_dict_buffer(kor::Span<char>(dict.data(), dict.size()), 18,
                                             kor::Span<const char>(samples.data(), samples.size()),
                                             kor::Span<const size_t>(sizes.data(), sizes.size()));
    // A result of 0 is taken as failed training. The size is restored first because substr on the
    // same line uses it, so the first 114688 bytes of the samples then serve as the dictionary.
    if (dictSize == 0) dictSize = dict.size(), dict = samples.substr(0, dictSize); // raw content dictionary
    dict.resize(dictSize);
    // Both the compression and the decompression dictionary come from the same bytes; a frame
    // packed with one can only be unpacked with its match.
    ZSTD_CDict *cdict = zstd_create_cdict(kor::Span<const char>(dict.data(), dict.size()), 18);
    ddict = zstd_create_ddict(kor::Span<const char>(dict.data(), dict.size()));

    MemorySaveCB out4(1 << 20), out5(1 << 20);
    // Forms 4 and 5 differ only in the last argument: without a dictionary for form 4, with it for
    // form 5.
    root.saveBinDumpWithSharedNamemap(out4, shared, true, nullptr);
    root.saveBinDumpWithSharedNamemap(out5, shared, true, cdict);
    form4 = take(out4);
    form5 = take(out5);
    // Form 5 is already written, so the compression side is done; ddict stays alive for the loads.
    zstd_destroy_cdict(cdict);

    MemorySaveCB table(1 << 12);
    dblk::write_names(table, *shared, nullptr);
    std::string tableBytes = take(table);
    std::string tableFrame(zstd_compress_bound(tableBytes.size()), '\0');
    // The compression runs at the full bound first, as the argument is evaluated before resize
    // cuts the string to the size returned.
    tableFrame.resize(zstd_compress(tableFrame.data(), tableFrame.size(), tableBytes.data(), tableBytes.size(), 3));
    for (Image *img : {&image4, &image5})
    {
      const uint64_t key = 0x5EED;
      // The name-map file is laid out as 8 bytes of key, 32 bytes of 0x5A and then the compressed
      // table, so the frame starts at offset 40.
      img->namemap.assign(reinterpret_cast<const char *>(&key), 8);
      img->namemap.append(32, '\x5A');
      img->namemap += tableFrame;
      // The file name spells those 32 bytes in hexadecimal, "5a" 32 times over 64 characters,
      // which ties the name map to its dictionary. Change the two together.
      img->dictName = std::string(64, '0');
      for (int i = 0; i < 32; i++) memcpy(&img->dictName[i * 2], "5a", 2);
      img->dictName += ".dict";
      img->dict = dict;
    }
    image4.blk = form4;
    image5.blk = form5;
    // Comes last, since set() stores pointers into the strings assigned above.
    image4.set();
    image5.set();
  }
};

// Builds the inputs on the first call. main makes that call before any benchmark starts, so the
// slow training and packing never fall into a measured loop.
Inputs &inputs()
{
  static Inputs in;
  return in;
}

void report(benchmark::State &state, size_t inputBytes)
{
  // Counts input bytes, packed ones for the compressed forms, so the rate of form 2 cannot be set
  // directly against that of form 1.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(inputBytes));
}

// Runs one load per iteration into a fresh root; the tree's destruction is left out of the time.
template <typename Load> void time_loads(benchmark::State &state, size_t inputBytes, Load load)
{
  for (auto _ : state)
  {
    // The optional lets the tree be destroyed at a chosen point, inside the pause below, instead
    // of at the end of the scope where the clock runs.
    std::optional<DataBlock> blk(std::in_place);
    if (!load(*blk))
    {
      // After SkipWithError the loop has to be left by hand, hence the break.
      state.SkipWithError("load failed");
      break;
    }
    state.PauseTiming();
    blk.reset();
    state.ResumeTiming();
  }
  report(state, inputBytes);
}

void BM_Form1_Memcpy(benchmark::State &state)
{
  const std::string &src = inputs().form1;
  std::vector<char> dst(src.size());
  for (auto _ : state)
  {
    // A new reader per pass starts again at the first byte.
    InPlaceMemLoadCB in(src.data(), int(src.size()));
    in.read(dst.data(), int(dst.size()));
    benchmark::DoNotOptimize(dst.data());
    // Together with DoNotOptimize this makes the compiler treat the copied bytes as used, so the
    // copy cannot be dropped.
    benchmark::ClobberMemory();
  }
  report(state, src.size());
}

void BM_Form1_Load(benchmark::State &state)
{
  const std::string &src = inputs().form1;
  time_loads(state, src.size(),
             [&](DataBlock &blk)
             {
               InPlaceMemLoadCB in(src.data(), int(src.size()));
               return blk.loadFromStream(in);
             });
}

void BM_Form2_Zstd(benchmark::State &state)
{
  const std::string &src = inputs().form2;
  std::vector<char> dst(inputs().form1.size());
  for (auto _ : state)
  {
    // The frame begins after the form byte and three further bytes, hence the offset of 4; in
    // forms 4 and 5 it follows the form byte directly.
    size_t n = ZSTD_decompress(dst.data(), dst.size(), src.data() + 4, src.size() - 4);
    benchmark::DoNotOptimize(n);
  }
  report(state, src.size());
}

void BM_Form2_Load(benchmark::State &state)
{
  const std::string &src = inputs().form2;
  time_loads(state, src.size(),
             [&](DataBlock &blk)
             {
               InPlaceMemLoadCB in(src.data(), int(src.size()));
               return blk.loadFromStream(in);
             });
}

// Decompresses only the body, the lower bound for a load of the same form. The context is created
// once outside the loop, so its allocation is not timed.
void zstd_baseline(benchmark::State &state, const std::string &src, const ZSTD_DDict *ddict)
{
  std::vector<char> dst(inputs().dump.size());
  ZSTD_DCtx *dctx = ZSTD_createDCtx();
  for (auto _ : state)
  {
    size_t n = ddict ? ZSTD_decompress_usingDDict(dctx, dst.data(), dst.size(), src.data() + 1, src.size() - 1, ddict)
                     : ZSTD_decompressDCtx(dctx, dst.data(), dst.size(), src.data() + 1, src.size() - 1);
    // The output must be exactly as long as the dump. zstd reports errors as very large size_t
    // values, so this one test catches both a failure and a wrong length.
    if (n != dst.size())
    {
      state.SkipWithError("zstd failed");
      break;
    }
  }
  ZSTD_freeDCtx(dctx);
  report(state, src.size());
}

void BM_Form4_Zstd(benchmark::State &state)
{
  zstd_baseline(state, inputs().form4, nullptr);
}

void BM_Form5_ZstdDDict(benchmark::State &state)
{
  // The dictionary is already prepared, so its set-up is not part of the time.
  zstd_baseline(state, inputs().form5, inputs().ddict);
}

// loadBinDumpWithSharedNamemap with the map and dictionary in hand.
void shared_load(benchmark::State &state, const std::string &src, const ZSTD_DDict *ddict)
{
  time_loads(state, src.size(),
             [&](DataBlock &blk)
             {
               InPlaceMemLoadCB in(src.data(), int(src.size()));
               return blk.loadBinDumpWithSharedNamemap(in, inputs().shared, ddict);
             });
}

void BM_Form4_LoadWithSharedNamemap(benchmark::State &state)
{
  shared_load(state, inputs().form4, nullptr);
}

void BM_Form5_LoadWithSharedNamemap(benchmark::State &state)
{
  shared_load(state, inputs().form5, inputs().ddict);
}

// A file of a mounted image: the loader finds the image's map and dictionary in the registries.
void vromfs_load(benchmark::State &state, Image &img)
{
  time_loads(state, img.blk.size(),
             [&](DataBlock &blk)
             {
               // The reader carries the image's file system, which is how the load learns where to
               // look; the map and the dictionary are not passed in, unlike in shared_load.
               ImageReader in(img.blk, &img.fs);
               return blk.loadFromStream(in);
             });
}

void BM_Form4_LoadFromVromfs(benchmark::State &state)
{
  vromfs_load(state, inputs().image4);
}

void BM_Form5_LoadFromVromfs(benchmark::State &state)
{
  vromfs_load(state, inputs().image5);
}

// Each baseline is registered just before the loads it is compared with, so they stand together in
// the output.
BENCHMARK(BM_Form1_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Form1_Load)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Form2_Zstd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Form2_Load)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Form4_Zstd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Form4_LoadWithSharedNamemap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Form4_LoadFromVromfs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Form5_ZstdDDict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Form5_LoadWithSharedNamemap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Form5_LoadFromVromfs)->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char **argv)
{
  // Must stay ahead of the benchmark run, so that the inputs are complete before any timing.
  Inputs &in = inputs();
  printf(
      "form 1: %zu bytes, form 2: %zu, dump against the shared map: %zu, form 4: %zu, form 5: %zu, dictionary: %zu\n",
      in.form1.size(), in.form2.size(), in.dump.size(), in.form4.size(), in.form5.size(), in.image5.dict.size());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The clean-up waits until all benchmarks have run, because they use the map and the dictionary
  // through inputs() up to the last iteration.
  dblk::discard_unused_blk_ddict();
  dblk::discard_unused_shared_name_maps();
  zstd_destroy_ddict(in.ddict);
  dblk::destroy_db_names(in.shared);
  return 0;
}
