// Replays a fuzz target's checked-in corpus through the target, one test per corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Named by each replay program (kor_fuzz writes them): the suite after the target, e.g. "zeJsonFuzz", and the
// corpus folder. Constant-initialised, so the registration below may read them during static initialisation.
extern const char kor_fuzz_suite[];
extern const char kor_fuzz_corpus[];

namespace
{
class CorpusReplays : public testing::Test
{
  void TestBody() override
  {
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(kor_fuzz_corpus)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << kor_fuzz_corpus;
    for (const auto &path : files)
    {
      std::ifstream f(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(path.string());
      EXPECT_EQ(LLVMFuzzerTestOneInput((const uint8_t *)bytes.data(), bytes.size()), 0);
    }
  }
};

// The test SUITE.CorpusReplays, as TEST(SUITE, CorpusReplays) would register it.
[[maybe_unused]] const testing::TestInfo *const registered =
    testing::RegisterTest(kor_fuzz_suite, "CorpusReplays", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test * { return new CorpusReplays; });
} // namespace
