// The message box without a display: the text goes to standard error and the default button's number comes back;
// its FLTK module is loaded by the first box, not at start.
#include <osApiWrappers/kor_messageBox.h>

#include "messageBoxFltk.h"

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

TEST(MessageBoxModule, FltkIsLoadedByTheFirstBox)
{
  std::string needed = libraries_loaded_at_start();
  EXPECT_NE(needed.find("libc.so"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libfltk"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libX11"), std::string::npos) << needed;
  std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  testing::internal::CaptureStderr();
  EXPECT_EQ(os_message_box("Disk is full", "Updater", 2), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Updater: Disk is full\n");
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
  // Without a display the text went to standard error, but through the loaded module, which found no display.
  EXPECT_TRUE(library_mapped("libfltk"));
}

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

// The build's copy of the module is loaded only where no other user can have put it: a folder others may write
// (without the sticky bit), a file or link owned by another user, or a link into such a place is refused.
TEST(MessageBoxModule, BuildCopyOnlyFromAPathNoOtherUserCanWrite)
{
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  // The scratch folder's own ancestors must pass for the rows to mean anything.
  if (!kor_module_path_trusted(d.c_str())) GTEST_SKIP() << d << " lies below a folder others may write";
  write_file(d + "/m.so", "x");
  EXPECT_TRUE(kor_module_path_trusted((d + "/m.so").c_str()));
  EXPECT_FALSE(kor_module_path_trusted("m.so")) << "a relative path";
  EXPECT_FALSE(kor_module_path_trusted((d + "/missing.so").c_str()));

  ASSERT_EQ(mkdir((d + "/open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((d + "/open").c_str(), 0777), 0);
  write_file(d + "/open/m.so", "x");
  EXPECT_FALSE(kor_module_path_trusted((d + "/open/m.so").c_str())) << "a folder others may write";
  ASSERT_EQ(symlink((d + "/open/m.so").c_str(), (d + "/link.so").c_str()), 0);
  EXPECT_FALSE(kor_module_path_trusted((d + "/link.so").c_str())) << "a link into such a folder";

  ASSERT_EQ(mkdir((d + "/sticky").c_str(), 0777), 0);
  ASSERT_EQ(chmod((d + "/sticky").c_str(), 01777), 0);
  write_file(d + "/sticky/m.so", "x");
  EXPECT_TRUE(kor_module_path_trusted((d + "/sticky/m.so").c_str())) << "a sticky shared folder, as /tmp";

  if (geteuid() != 0) return;
  // As the superuser: a file handed to another user no longer counts.
  ASSERT_EQ(chown((d + "/m.so").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(kor_module_path_trusted((d + "/m.so").c_str())) << "a file owned by another user";
}
