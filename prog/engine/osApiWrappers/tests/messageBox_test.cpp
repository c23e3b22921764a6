// The message box without a display: the text goes to standard error and the default button's number comes back.
#include <osApiWrappers/kor_messageBox.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class MessageBoxNoDisplay : public testing::TestWithParam<const char *>
{
protected:
  void SetUp() override
  {
    if (const char *d = getenv("DISPLAY")) saved = d;
    if (GetParam())
      setenv("DISPLAY", GetParam(), 1);
    else
      unsetenv("DISPLAY");
  }
  void TearDown() override
  {
    if (saved.empty())
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", saved.c_str(), 1);
  }
  std::string saved;
};

TEST_P(MessageBoxNoDisplay, ReturnsTheDefaultButton)
{
  // Closing the dialog presses the first fl_choice button: Cancel, No, Retry or Try where there is a choice.
  const std::pair<int, int> cases[] = {{0, 1}, {1, 2}, {2, 2}, {3, 2},  {4, 2},   {0x24, 2},
                                       {5, 2}, {6, 2}, {7, 1}, {15, 1}, {0x10, 1}};
  for (auto [type, expected] : cases)
  {
    testing::internal::CaptureStderr();
    int r = os_message_box("Disk is full", "Updater", type);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, expected) << type;
    EXPECT_NE(err.find("Updater: Disk is full\n"), std::string::npos) << err;
  }
}

TEST_P(MessageBoxNoDisplay, NothingToShow)
{
  EXPECT_EQ(os_message_box(nullptr, "Updater", 0), -1);
  EXPECT_EQ(os_message_box("Disk is full", nullptr, 2), -1);
}

// No DISPLAY at all, and a DISPLAY that names no server.
INSTANTIATE_TEST_SUITE_P(, MessageBoxNoDisplay, testing::Values(nullptr, ":4711"),
                         [](const testing::TestParamInfo<const char *> &p)
                         { return p.param ? "Unreachable" : "Unset"; });
