// The argument table keeps its own copies of main's arguments.
#include <startup/kor_argv.h>

#include <gtest/gtest.h>

#include <cstring>

TEST(Argv, HoldsCopiesOfTheFirstArguments)
{
  EXPECT_EQ(kgs_argv, nullptr);
  EXPECT_EQ(kgs_argc, 0);

  char prog[] = "/opt/game/launcher", quiet[] = "-quiet", empty[] = "";
  char *argv[] = {prog, quiet, empty, nullptr};
  kgs_init_argv(3, argv);
  strcpy(quiet, "-xxxxx");

  ASSERT_EQ(kgs_argc, 3);
  ASSERT_NE(kgs_argv, nullptr);
  EXPECT_STREQ(kgs_argv[0], "/opt/game/launcher");
  EXPECT_STREQ(kgs_argv[1], "-quiet");
  ASSERT_NE(kgs_argv[2], nullptr);
  EXPECT_STREQ(kgs_argv[2], "");
  EXPECT_EQ(kgs_argv[3], nullptr);
  EXPECT_NE(kgs_argv[0], prog);

  char other[] = "other";
  char *argv2[] = {other, nullptr};
  kgs_init_argv(1, argv2);
  EXPECT_EQ(kgs_argc, 3);
  EXPECT_STREQ(kgs_argv[0], "/opt/game/launcher");
}
