// Several threads read different manifests at once, after the added platforms are set.
#include "zepTestUtil.h"

#include <zeload/zedZep.h>

#include <thread>

namespace
{
TEST(ZepReaderThreadsTest, EightReadersAtOnce)
{
  TempDir dir;
  // This global is set before the threads start and cleared after they are joined, so the test
  // never changes it while they parse.
  additional_unpack_platforms = {"win64"};
  std::vector<std::string> paths, expected;
  for (int t = 0; t < 8; t++)
  {
    std::string description = R"({"version": 2, "pieceLength": 1024, "platforms": ["win64"], "files": [)";
    // Counts and seeds differ by thread, so mixed-up models would show. With t = 2 and f = 4 the
    // entry is "d1/f4.zip", size 104, seed 204.
    for (int f = 0; f < 20 + t; f++)
      description += std::string(f ? "," : "") + R"({"path": "d)" + std::to_string(f % 3) + "/f" + std::to_string(f) +
                     (f % 4 ? ".dat" : ".zip") + R"(", "size": )" + std::to_string(100 + f) + R"(, "seed": )" +
                     std::to_string(t * 100 + f) + "}";
    description += R"(], "tags": {"exe": {"win64": ["*.zip"]}, "pack_d1": {"": ["d1/*"]}}})";
    paths.push_back(dir / ("m" + std::to_string(t) + ".zep"));
    expected.push_back(write_zep(description, paths.back()));
  }

  // Both vectors have their full size before the threads take references, and each thread touches
  // only its own element.
  std::vector<ZedZep> models(8);
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back(
        [&, t]
        {
          std::vector<char> bytes = bytes_of(read_file(paths[t]));
          // Parsing again into the same model must not pile up entries from earlier rounds.
          for (int round = 0; round < 20; round++)
            if (!zed_parse_zep_from_buf(bytes, models[t], ZED_ZEP_PIECES | ZED_ZEP_SECTIONS)) failures[t]++;
        });
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < 8; t++)
  {
    EXPECT_EQ(failures[t], 0);
    expect_model(models[t], expected[t]);
  }
  additional_unpack_platforms.clear();
}
} // namespace
