// The base-path list (order, limits, text storage) and the named-mount registry.
#include <osApiWrappers/kor_basePath.h>
#include <osApiWrappers/kor_namedMounts.h>

#include "fileTestUtil.h"

#include <debug/kor_assert.h>
#include <util/kor_string.h>

#include <string>
#include <vector>

// Checks the ordered list of base paths and the table of named mounts, both of them global state
// that outlives a single test. listed() walks the path list through its iterator and also checks
// that the walk leaves the index at KF_MAX_BASE_PATHS. The BasePath tests each declare a BasePaths
// object before touching the list. The mount tests run under MountTest, which swaps the assertion
// handler so that refused names end up in reports, and removes its mounts afterwards.
static std::vector<std::string> listed()
{
  std::vector<std::string> out;
  int i = 0;
  while (const char *p = kf_next_base_path(&i)) out.push_back(p);
  EXPECT_EQ(i, KF_MAX_BASE_PATHS);
  return out;
}

TEST(BasePath, OrderDuplicatesAndRemoval)
{
  BasePaths reset;
  EXPECT_FALSE(kd_add_base_path(nullptr));
  EXPECT_TRUE(kd_add_base_path("/game/"));
  EXPECT_TRUE(kd_add_base_path(""));
  EXPECT_FALSE(kd_add_base_path("/GAME/")) << "letter case is ignored";
  EXPECT_TRUE(kd_add_base_path("/first/", true));
  // "/game/" took slot 0 and "" slot 1; adding "/first/" at the front moved them to slots 1 and 2.
  EXPECT_EQ(listed(), (std::vector<std::string>{"/first/", "/game/", ""}));
  EXPECT_TRUE(kf_base_path_vrom_mounted[2]) << "the empty base path always leads into images";
  EXPECT_FALSE(kf_base_path_vrom_mounted[0]);

  const char *removed = kd_remove_base_path("/First/");
  ASSERT_NE(removed, nullptr);
  EXPECT_STREQ(removed, "/first/");
  EXPECT_EQ(kd_remove_base_path("/nope/"), nullptr);
  EXPECT_STREQ(kf_base_path[0], "/game/");
  EXPECT_EQ(kf_base_path[KF_MAX_BASE_PATHS - 1], nullptr);
  // Removing slot 0 moved the empty path from slot 2 to slot 1, and its flag had to go with it.
  EXPECT_TRUE(kf_base_path_vrom_mounted[1]) << "flags move with their slots";

  int bad = -1;
  // An index below zero ends the walk at once and is left as it was.
  EXPECT_EQ(kf_next_base_path(&bad), nullptr);
  EXPECT_EQ(bad, -1);
  kd_dump_base_paths();
}

TEST(BasePath, SlotLimit)
{
  BasePaths reset;
  for (int i = 0; i < KF_MAX_BASE_PATHS; i++) ASSERT_TRUE(kd_add_base_path(("/p" + std::to_string(i) + "/").c_str()));
  EXPECT_FALSE(kd_add_base_path("/one-more/"));
  // Adding at the front of a full list must fail before anything is shifted, so "/p0/" is still
  // first.
  EXPECT_FALSE(kd_add_base_path("/front/", true));
  EXPECT_STREQ(kf_base_path[0], "/p0/");
}

// 4096 bytes of text: removed texts stay until a later add needs their room and the block is compacted.
TEST(BasePath, TextStorageIsCompactedWhenFull)
{
  BasePaths reset;
  // Each path has 1503 characters, 1504 bytes with its terminator. Two take 3008 of the 4096
  // bytes, and a third would need 4512.
  std::string big(1500, 'x');
  std::string a = "/a" + big + "/", b = "/b" + big + "/", c = "/c" + big + "/";
  ASSERT_TRUE(kd_add_base_path(a.c_str()));
  ASSERT_TRUE(kd_add_base_path(b.c_str()));
  EXPECT_FALSE(kd_add_base_path(c.c_str())) << "no room and nothing removed";
  EXPECT_EQ(listed().size(), 2u);

  ASSERT_NE(kd_remove_base_path(a.c_str()), nullptr);
  // Only 1088 bytes are free behind the two texts, so the room of the removed one has to be won
  // back. That moves b's text, and its list entry must follow, which the next comparison checks.
  ASSERT_TRUE(kd_add_base_path(c.c_str(), true));
  EXPECT_EQ(listed(), (std::vector<std::string>{c, b}));
}

namespace
{
struct Report
{
  std::string cond, fmt;
};
std::vector<Report> reports;

bool record_assertion(bool, const char *, int, const char *, const char *cond, const char *fmt, const KorvoSafeArg *,
                      int)
{
  // A std::string can't be built from a null pointer, so missing texts are stored as empty ones.
  reports.push_back({cond ? cond : "", fmt ? fmt : ""});
  return false;
}

// Records assertion reports instead of ending the process; clears the registry's test mounts.
struct MountTest : ::testing::Test
{
  // Read while the fixture is constructed, before SetUp puts the recorder in, so TearDown restores
  // the earlier handler.
  kgs_assertion_handler_t saved = kgs_assertion_handler;
  void SetUp() override
  {
    kgs_assertion_handler = record_assertion;
    reports.clear();
  }
  void TearDown() override
  {
    kgs_assertion_handler = saved;
    // A null path removes a mount, and for a name that was not registered it does nothing, so one
    // list serves all the tests.
    for (const char *n : {"res", "here", "abs", "x"}) kd_set_named_mount_path(n, nullptr);
  }
};
} // namespace

TEST_F(MountTest, RegisterAndResolve)
{
  kd_set_named_mount_path("res", "data/res/");
  EXPECT_STREQ(kd_get_named_mount_path("res"), "data/res");
  // The length cuts the name to "res", so a name can be looked up inside a longer text.
  EXPECT_STREQ(kd_get_named_mount_path("resources", 3), "data/res");
  EXPECT_EQ(kd_get_named_mount_path("re", 2), nullptr);

  const char *folder = nullptr;
  // The folder is stored without its trailing slash, so the rest of the path keeps the leading
  // one.
  EXPECT_STREQ(kd_resolve_named_mount_in_path("%res/a.txt", &folder), "/a.txt");
  EXPECT_STREQ(folder, "data/res");
  EXPECT_STREQ(kd_resolve_named_mount_in_path("%res", &folder), "");
  EXPECT_STREQ(folder, "data/res");

  kd_set_named_mount_path("%here", ".");
  EXPECT_STREQ(kd_get_named_mount_path("here"), "") << "a leading '%' is dropped, \".\" is the empty folder";
  // With an empty folder the slash goes too; otherwise joining the parts would give the absolute
  // path "/x".
  EXPECT_STREQ(kd_resolve_named_mount_in_path("%here/x", &folder), "x");
  EXPECT_STREQ(folder, "");

  String joined;
  EXPECT_TRUE(kd_resolve_named_mount(joined, "%res/ui/main.blk"));
  EXPECT_STREQ(joined.str(), "data/res/ui/main.blk");

  kd_set_named_mount_path("here", nullptr);
  kd_set_named_mount_path("res", "other\\");
  EXPECT_STREQ(kd_get_named_mount_path("res"), "other") << "replaced";
  EXPECT_STREQ(kd_get_named_mount_by_path("other/file"), "res");
  EXPECT_EQ(kd_get_named_mount_by_path("elsewhere"), nullptr);
  kd_dump_named_mounts();
  EXPECT_TRUE(reports.empty());
}

TEST_F(MountTest, UnknownMountsAndValidity)
{
  const char *folder = "unchanged";
  const char *path = "%nope/x";
  // This compares pointers: an unknown mount gives back the very path passed in, and the folder is
  // set to empty.
  EXPECT_EQ(kd_resolve_named_mount_in_path(path, &folder), path);
  EXPECT_STREQ(folder, "");
  EXPECT_EQ(kd_resolve_named_mount_in_path("plain/x", &folder), std::string("plain/x"));
  String out("kept");
  EXPECT_FALSE(kd_resolve_named_mount(out, path));
  EXPECT_STREQ(out.str(), "kept");

  EXPECT_TRUE(kd_check_named_mount_in_path_valid(nullptr));
  EXPECT_TRUE(kd_check_named_mount_in_path_valid("no/percent"));
  EXPECT_FALSE(kd_check_named_mount_in_path_valid("%x/y"));
  kd_set_named_mount_path("x", "/abs");
  EXPECT_TRUE(kd_check_named_mount_in_path_valid("%x/y"));
  EXPECT_TRUE(kd_check_named_mount_in_path_valid("%x"));

  kd_set_named_mount_path("never_registered", nullptr);
  EXPECT_TRUE(reports.empty()) << "removing an unknown mount is no error";
}

TEST_F(MountTest, BadNamesAreRefused)
{
  kd_set_named_mount_path(std::string(64, 'm').c_str(), "dir");
  kd_set_named_mount_path("bad-name", "dir");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].cond, "strlen(mount_name) < MAX_MOUNT_NAME_LEN");
  EXPECT_EQ(reports[0].fmt, "too long mount_name=%s");
  EXPECT_EQ(reports[1].fmt, "invalid mount_name=%s");
  EXPECT_EQ(kd_get_named_mount_path("bad-name"), nullptr);
  EXPECT_EQ(kd_get_named_mount_path(std::string(64, 'm').c_str()), nullptr);

  // 63 characters is the longest name accepted. TearDown doesn't know this name, so the test
  // removes the mount itself.
  kd_set_named_mount_path(std::string(63, 'm').c_str(), "dir");
  EXPECT_STREQ(kd_get_named_mount_path(std::string(63, 'm').c_str()), "dir");
  kd_set_named_mount_path(std::string(63, 'm').c_str(), nullptr);
}
