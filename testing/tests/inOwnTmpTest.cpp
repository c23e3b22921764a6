// The /tmp of its own that inOwnTmp.sh gives a program: empty and unseen by others, yet the program, its working
// folder and the checkout it runs from are found there when they lie below the shared /tmp.
#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>

namespace
{
// A program in a folder below the shared /tmp, as a checkout made with mktemp -d holds it, run from that folder:
// it finds its own file and folder, writes a fixed name in /tmp, and says what it sees there.
TEST(InOwnTmp, AProgramBelowTheSharedTmpIsFoundAndWritesNothingThere)
{
  TempDir below("/tmp");
  const std::string program = below.write("bin/probe.sh", "#!/bin/sh\n"
                                                          "echo \"own=$KOR_OWN_TMP\"\n"
                                                          "cat \"$(dirname \"$0\")/../data.txt\"\n"
                                                          "echo \"cwd=$(pwd)\"\n"
                                                          "echo fixed > /tmp/korvo-probe\n"
                                                          "ls -A /tmp\n");
  below.write("data.txt", "data of the tree\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const std::string top = below.path().substr(std::string("/tmp/").size());

  int status = -1;
  const std::string out =
      run_command("cd " + shell_quote(below.path()) + " && " KOR_IN_OWN_TMP " " + shell_quote(program), &status);
  ASSERT_EQ(status, 0) << out;
  if (out.find("own=1\n") == std::string::npos) GTEST_SKIP() << "no mount namespace here: " << out;
  // What the program's /tmp holds: the kept trees (this one, and the checkout when it lies below /tmp too) and its
  // own write, as ls sorts them.
  std::set<std::string> seen{top, "korvo-probe"};
  const std::string checkout = std::string(KOR_IN_OWN_TMP).substr(0, std::string(KOR_IN_OWN_TMP).rfind("/testing/"));
  if (checkout.rfind("/tmp/", 0) == 0) seen.insert(checkout.substr(5, checkout.find('/', 5) - 5));
  std::string listed;
  for (const std::string &name : seen) listed += name + "\n";
  EXPECT_EQ(out, "own=1\ndata of the tree\ncwd=" + below.path() + "\n" + listed)
      << "the kept trees and the program's own write alone";
  EXPECT_FALSE(file_exists("/tmp/korvo-probe")) << "the write stayed in the program's /tmp";
}
} // namespace
