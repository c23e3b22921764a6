// The tests' bounded wait: a wait that runs out says what it waited for and the last state, and ends before the
// test's own limit.
#include <kor_testSupport.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace
{
TEST(WaitUntil, ARunOutWaitSaysWhatItWaitedForAndEndsBeforeTheTestsLimit)
{
  // The test's limit two seconds past the program's start (and its clean-up's time), the wait's own a minute.
  setenv("KOR_TEST_TIMEOUT", std::to_string(TEST_CLEANUP_SECONDS + 2).c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  int looks = 0;
  bool held = true;
  EXPECT_NONFATAL_FAILURE(held = wait_until(
                              "the answer", 60, [&] { return ++looks < 0; },
                              [&] { return "asked " + std::to_string(looks) + " times"; }),
                          " s for the answer; last state: asked ");
  EXPECT_FALSE(held);
  EXPECT_GT(looks, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "kept the test's limit";
  unsetenv("KOR_TEST_TIMEOUT");

  // A wait that holds ends at its first look, without a failure; one of no time looks once.
  looks = 0;
  EXPECT_TRUE(wait_until("the first look", 60, [&] { return ++looks == 1; }, [] { return std::string(); }));
  EXPECT_EQ(looks, 1);
  looks = 0;
  EXPECT_NONFATAL_FAILURE(wait_until("nothing", 0, [&] { return ++looks < 0; }, [] { return std::string("none"); }),
                          "waited 0.0 s for nothing; last state: none");
  EXPECT_EQ(looks, 1);
}
} // namespace
