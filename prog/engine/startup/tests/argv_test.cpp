// The argument table: option rules, used bits, the copies, the title area and what ps shows of it.
#include <startup/kor_argv.h>

#include "../argvLookup.h"
#include "childProcess.h"

#include <generic/kor_bitarray.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace
{
// An argument list whose texts the lookup may point into.
struct Args
{
  std::vector<std::string> texts;
  std::vector<char *> ptrs;
  Bitarray used;

  Args(std::initializer_list<const char *> list) : texts(list.begin(), list.end())
  {
    for (std::string &t : texts) ptrs.push_back(t.data());
    used.resize(int(ptrs.size()));
  }
  int count() const { return int(ptrs.size()); }
  const char *find(const char *name, int &it)
  {
    return argv_find_option(ptrs.data(), count(), used, name, it, nullptr);
  }
};

// Every value of `name` from the iterator on, with the iterator after each lookup; "null" marks the end.
std::string all_values(Args &args, const char *name, int it)
{
  std::string out;
  for (;;)
  {
    const char *v = args.find(name, it);
    out += (v ? "'" + std::string(v) + "'" : std::string("null")) + "@" + std::to_string(it);
    if (!v) return out;
    out += " ";
  }
}
} // namespace

TEST(ArgvLookup, OptionsAndValues)
{
  struct Case
  {
    std::initializer_list<const char *> args;
    const char *name;
    int start;
    const char *expected;
  };
  const Case cases[] = {
      {{"prog", "-quiet"}, "quiet", 1, "''@2 null@2"},
      {{"prog", "-quiet"}, "qui", 1, "null@2"},
      {{"prog", "-quietly"}, "quiet", 1, "null@2"},
      {{"prog", "-Quiet"}, "quiet", 1, "null@2"},
      {{"prog", "-rootdir", "/data/games"}, "rootdir", 1, "'/data/games'@3 null@3"},
      // A slash and one name is an option by the rules above, so it is no value.
      {{"prog", "-rootdir", "/data"}, "rootdir", 1, "''@2 null@3"},
      {{"prog", "-addpath:a", "-addpath=b"}, "addpath", 1, "'a'@2 'b'@3 null@3"},
      {{"prog", "--config:a:b=1"}, "config", 1, "'a:b=1'@2 null@2"},
      {{"prog", "/config:a:b=1"}, "config", 1, "'a:b=1'@2 null@2"},
      {{"prog", "/config=x:y"}, "config", 1, "'x:y'@2 null@2"},
      {{"prog", "/usr/bin/config"}, "config", 1, "null@2"},
      {{"prog", "/quiet"}, "quiet", 1, "''@2 null@2"},
      {{"prog", "/rootdir:/tmp"}, "rootdir", 1, "'/tmp'@2 null@2"},
      {{"prog", "/x=1/2"}, "x", 1, "'1/2'@2 null@2"},
      {{"prog", "/a/b:c"}, "a", 1, "null@2"},
      // Paths, lone dashes and a lone slash are values, never options.
      {{"prog", "-o", "/tmp/x"}, "o", 1, "'/tmp/x'@3 null@3"},
      {{"prog", "-o", "-"}, "o", 1, "'-'@3 null@3"},
      {{"prog", "-o", "--"}, "o", 1, "'--'@3 null@3"},
      {{"prog", "-o", "/"}, "o", 1, "'/'@3 null@3"},
      {{"prog", "-", "--", "/"}, "", 1, "null@4"},
      // An empty argument is no option, but it is the value of an option before it.
      {{"prog", "", "-a", ""}, "a", 1, "''@4 null@4"},
      {{"prog", "", "-a", "", "-a", "v"}, "a", 1, "''@4 'v'@6 null@6"},
      // An option followed by another option has the empty value and leaves that option to the next lookup.
      {{"prog", "-x", "-x:1"}, "x", 1, "''@2 '1'@3 null@3"},
      // Index 0 is looked at only when the lookup starts there.
      {{"-config:a", "-config:b"}, "config", 0, "'a'@1 'b'@2 null@2"},
      {{"-config:a", "-config:b"}, "config", 1, "'b'@2 null@2"},
      {{"/usr/bin/prog", "-v"}, "usr", 0, "null@2"},
  };
  for (const Case &c : cases)
  {
    Args args(c.args);
    EXPECT_EQ(all_values(args, c.name, c.start), c.expected) << c.name << " in " << args.texts.size() << " args";
  }
}

TEST(ArgvLookup, AnOptionWithoutValueKeepsTheNextOption)
{
  Args args{"prog", "-x", "-addpath:a"};
  int it = 1;
  EXPECT_STREQ(args.find("x", it), "");
  EXPECT_STREQ(args.find("addpath", it), "a");
}

TEST(ArgvLookup, UsedBitsMarkTheOptionOnly)
{
  Args args{"prog", "-a", "-rootdir", "/data/games", "-b"};
  int it = 1;
  EXPECT_STREQ(args.find("rootdir", it), "/data/games");
  EXPECT_FALSE(args.used.get(1));
  EXPECT_TRUE(args.used.get(2));
  EXPECT_FALSE(args.used.get(3));
  EXPECT_FALSE(args.used.get(4));

  // A lookup starting at 0 may match index 0, which has no used bit to set.
  Args first{"-config:a"};
  it = 0;
  EXPECT_STREQ(first.find("config", it), "a");
  EXPECT_FALSE(first.used.get(0));
}

TEST(ArgvTable, CopiesTheArgumentsAndTheEnvironment)
{
  EXPECT_EQ(kgs_getproctitle(), nullptr);
  int it = 1;
  EXPECT_EQ(kgs_get_argv("a", it, "def"), std::string("def"));
  EXPECT_EQ(it, 0);

  // Arguments 0 to 2 lie back to back, the last one elsewhere: the title area is the first three.
  char block[] = "prog\0-a\0/t/x";
  static char loose[] = "-b";
  char *argv[] = {block, block + 5, block + 8, loose, nullptr};
  setenv("KOR_ARGV_TEST", "value", 1);
  char **systemEnv = environ;
  kgs_init_argv(4, argv);

  ASSERT_EQ(kgs_argc, 4);
  EXPECT_STREQ(kgs_argv[0], "prog");
  EXPECT_STREQ(kgs_argv[1], "-a");
  EXPECT_STREQ(kgs_argv[2], "/t/x");
  EXPECT_STREQ(kgs_argv[3], "-b");
  EXPECT_EQ(kgs_argv[4], nullptr);
  for (int i = 1; i < 4; i++) EXPECT_EQ(argv[i], block + 12) << i;
  EXPECT_NE(environ, systemEnv);
  EXPECT_STREQ(getenv("KOR_ARGV_TEST"), "value");

  it = 1;
  EXPECT_STREQ(kgs_get_argv("a", it), "/t/x");
  EXPECT_EQ(it, 3);
  EXPECT_STREQ(kgs_get_argv("b", it), "");
  EXPECT_EQ(kgs_get_argv("b", it), nullptr);
  EXPECT_EQ(it, 4);

  EXPECT_TRUE(kgs_is_arg_used(0));
  EXPECT_TRUE(kgs_is_arg_used(1));
  EXPECT_FALSE(kgs_is_arg_used(2));
  EXPECT_TRUE(kgs_is_arg_used(3));
  EXPECT_FALSE(kgs_is_arg_used(-1));
  EXPECT_FALSE(kgs_is_arg_used(4));
  kgs_set_arg_used(3, false);
  kgs_set_arg_used(2, true);
  kgs_set_arg_used(4, true);
  EXPECT_FALSE(kgs_is_arg_used(3));
  EXPECT_TRUE(kgs_is_arg_used(2));
  EXPECT_FALSE(kgs_is_arg_used(4));

  // The area holds 12 bytes before its last zero: a title keeps 11 characters and a shorter one leaves no remains.
  EXPECT_EQ(kgs_getproctitle(), block);
  kgs_setproctitle("launcher: updating files");
  EXPECT_EQ(std::string(block, sizeof block), std::string("launcher: u\0\0", 13));
  kgs_setproctitle("ab");
  EXPECT_EQ(std::string(block, sizeof block), std::string("ab\0\0\0\0\0\0\0\0\0\0\0", 13));

  char other[] = "other";
  char *argv2[] = {other, nullptr};
  kgs_init_argv(1, argv2);
  EXPECT_EQ(kgs_argc, 4);
  EXPECT_STREQ(kgs_argv[0], "prog");
}

// What ps shows for the child: its arguments, trailing blanks dropped.
static std::string ps_args(int pid)
{
  std::string out = capture_output({"ps", "-o", "args=", "-p", std::to_string(pid)});
  while (!out.empty() && isspace((unsigned char)out.back())) out.pop_back();
  return out;
}

TEST(ArgvTitle, PsShowsTheTitle)
{
  ChildProcess child({KOR_TEST_CHILD, "-quiet", "-rootdir", "/tmp/games"}, {"KOR_CHILD_VAR=kept after the title"});
  std::string line;
  ASSERT_TRUE(child.readLine(line));
  ASSERT_EQ(line, "ready");
  EXPECT_EQ(ps_args(child.pid()), std::string(KOR_TEST_CHILD) + " -quiet -rootdir /tmp/games");

  ASSERT_TRUE(child.send("title korvo: checking files"));
  ASSERT_TRUE(child.readLine(line));
  EXPECT_EQ(line, "korvo: checking files");
  EXPECT_EQ(ps_args(child.pid()), "korvo: checking files");

  // A title longer than the arguments runs on over the environment's old place; the copies stay intact.
  std::string longTitle = "korvo: " + std::string(300, 'x');
  ASSERT_TRUE(child.send("title " + longTitle));
  ASSERT_TRUE(child.readLine(line));
  EXPECT_EQ(line, longTitle);
  EXPECT_EQ(ps_args(child.pid()), longTitle);
  ASSERT_TRUE(child.send("env KOR_CHILD_VAR"));
  ASSERT_TRUE(child.readLine(line));
  EXPECT_EQ(line, "kept after the title");

  ASSERT_TRUE(child.send("title idle"));
  ASSERT_TRUE(child.readLine(line));
  EXPECT_EQ(ps_args(child.pid()), "idle");
  ASSERT_TRUE(child.send("args"));
  ASSERT_TRUE(child.readLine(line));
  EXPECT_EQ(line, std::string(KOR_TEST_CHILD) + " -quiet -rootdir /tmp/games");
  EXPECT_EQ(child.finish(), 0);
}
