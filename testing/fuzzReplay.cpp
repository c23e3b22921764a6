// Replays a BLK fuzzer's checked-in corpus through its target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(BlkFuzz, CorpusReplays)
{
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(BLK_FUZZ_CORPUS))
  {
    std::ifstream f(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput((const uint8_t *)bytes.data(), bytes.size()), 0);
    files++;
  }
  EXPECT_GT(files, 0);
}
