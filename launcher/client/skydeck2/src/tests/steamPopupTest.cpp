// The Steam overlay glue against the stand-in client library: each case runs the probe in a launcher folder of
// its own with the environment and loader path of the case, and compares every step it logged, every call the
// stand-in recorded and whether the glue was started.
#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace
{
struct SteamCase
{
  const char *name;
  bool underSteam;                   // a "SteamAppId" entry in the environment
  const char *library;               // what lies in the working folder: "full", "noutils", "junk" or nullptr
  const char *init;                  // STEAM_STANDIN_INIT
  const char *mode;                  // the probe's argument
  std::vector<std::string> expected; // "DIR" stands for the working folder
};

void PrintTo(const SteamCase &c, std::ostream *os)
{
  *os << c.name;
}

std::string standin(const std::string &variant)
{
  return variant == "full" ? STEAM_STANDIN_FULL : STEAM_STANDIN_NOUTILS;
}

std::vector<std::string> lines(const std::string &text, const std::string &dir)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
  {
    for (size_t at; (at = line.find(dir)) != std::string::npos;) line.replace(at, dir.size(), "DIR");
    out.push_back(line);
  }
  return out;
}

const std::vector<std::string> afterSuccess{
    "SetOverlayNotificationPosition 1", "BOverlayNeedsPresent", "redraw 1", "SteamAPI_Shutdown", "unload", "end"};

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const SteamCase cases[] = {
    {"NotUnderSteam",
     false,
     "full",
     "",
     "plain",
     {"log Not using Steam API because isn't running under Steam", "enabled 0"}},
    {"MissingFromWorkingFolder",
     true,
     nullptr,
     "",
     "plain",
     {"log libsteam_api.so not found, Steam API inaccessible", "enabled 0"}},
    {"NotALibrary",
     true,
     "junk",
     "",
     "plain",
     {"log Couldn't load libsteam_api.so, Steam API inaccessible", "enabled 0"}},
    // A copy on LD_LIBRARY_PATH is there in every case; the working folder's library is the one loaded.
    {"InitialisedThenShutDownOnce", true, "full", "", "plain",
     join({"load DIR/libsteam_api.so", "SteamAPI_Init", "SteamUtils", "log Steam API initialized", "worker done",
           "enabled 1"},
          afterSuccess)},
    {"TopRightBeforeInitFinished",
     true,
     "full",
     "slow",
     "early",
     {"load DIR/libsteam_api.so", "SteamAPI_Init", "SteamUtils", "log Steam API initialized",
      "SetOverlayNotificationPosition 1", "worker done", "enabled 1", "BOverlayNeedsPresent", "redraw 1",
      "SteamAPI_Shutdown", "unload", "end"}},
    {"UtilsThroughClient", true, "noutils", "", "plain",
     join({"load DIR/libsteam_api.so", "SteamAPI_Init", "SteamInternal_CreateInterface SteamClient020",
           "SteamAPI_GetHSteamPipe", "GetISteamUtils 7 SteamUtils010", "log Steam API initialized", "worker done",
           "enabled 1"},
          afterSuccess)},
    {"InitFails",
     true,
     "full",
     "fail",
     "plain",
     {"load DIR/libsteam_api.so", "SteamAPI_Init", "log SteamAPI_Init() returned false", "unload", "worker done",
      "enabled 1", "redraw 0", "end"}},
    {"StopAfterInit",
     true,
     "full",
     "slow",
     "stop",
     {"load DIR/libsteam_api.so", "SteamAPI_Init", "unload", "worker done", "enabled 1", "redraw 0", "end"}},
};

class SteamGlue : public testing::TestWithParam<SteamCase>
{
};
} // namespace

TEST_P(SteamGlue, StepsAndCalls)
{
  const SteamCase &c = GetParam();
  TempDir scratch;
  char real[PATH_MAX];
  ASSERT_NE(realpath(scratch.path().c_str(), real), nullptr);
  const std::string dir = real;
  const std::string onPath = dir + "/path";
  ASSERT_EQ(system(("mkdir -p " + shell_quote(onPath) + " && cp " + shell_quote(STEAM_STANDIN_FULL) + " " +
                    shell_quote(onPath + "/libsteam_api.so"))
                       .c_str()),
            0);
  if (c.library && std::string(c.library) == "junk")
  {
    write_file(dir + "/libsteam_api.so", std::string("not a library\n"));
  }
  else if (c.library)
  {
    const std::string copy = "cp " + shell_quote(standin(c.library)) + " " + shell_quote(dir + "/libsteam_api.so");
    ASSERT_EQ(system(copy.c_str()), 0);
  }

  const std::string calls = dir + "/calls.txt";
  std::string cmd = "cd " + shell_quote(dir) + " && env -u SteamAppId " + (c.underSteam ? "SteamAppId=480 " : "") +
                    "STEAM_STANDIN_CALLS=" + shell_quote(calls) + " STEAM_STANDIN_INIT=" + c.init +
                    " LD_LIBRARY_PATH=" + shell_quote(onPath) + " " + shell_quote(STEAM_PROBE) + " " + c.mode;
  int status = -1;
  std::string out = run_command(cmd + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(lines(read_file(calls), dir), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SteamGlue, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<SteamCase> &info) { return std::string(info.param.name); });
