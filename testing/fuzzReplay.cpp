// Replays a fuzz target's checked-in corpus through the target, one test per corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// The suite is named after the target, e.g. zeJsonFuzz.CorpusReplays.
TEST(KOR_FUZZ_SUITE, CorpusReplays)
{
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(KOR_FUZZ_CORPUS)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << KOR_FUZZ_CORPUS;
  for (const auto &path : files)
  {
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(path.string());
    EXPECT_EQ(LLVMFuzzerTestOneInput((const uint8_t *)bytes.data(), bytes.size()), 0);
  }
}
