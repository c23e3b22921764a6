// Crash safety of the comparison and of purify: the child program is killed with SIGKILL at seeded random moments;
// no content is lost, and a second run ends where a run that was never killed ends.
#include "zedTestActions.h"
#include "zepTestUtil.h"

#include <zeload/zedLoader.h>
#include <zeload/zedUtils.h>
#include <zeload/zedZepCompare.h>
#include <zenmo2/zeFs.h>

#include <kor_testProcesses.h>
#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

// Runs the maintenance child on `game` with its output into a FIFO; once it has printed "ready", lets it run for
// `micros` (negative: to its end) and kills its process group. The time from "ready" to its end or kill.
Clock::duration run_child(const std::string &fifo, const std::vector<std::string> &args, int micros)
{
  int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC); // a writer of its own: poll waits for data, not for a writer
  EXPECT_GE(fd, 0);
  std::vector<std::string> argv = {MAINTENANCE_CHILD};
  argv.insert(argv.end(), args.begin(), args.end());
  int pid = spawn_group(argv, fifo);
  EXPECT_GT(pid, 0);
  std::string out;
  auto readLine = [&](int timeoutMs)
  {
    for (auto end = Clock::now() + std::chrono::milliseconds(timeoutMs); Clock::now() < end;)
    {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n > 0) out.append(buffer, size_t(n));
      if (out.find('\n') != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(readLine(30000)) << "the child never got ready";
  Clock::time_point start = Clock::now();
  out.erase(0, out.find('\n') + 1);
  if (micros < 0)
    EXPECT_TRUE(readLine(60000)) << "the child never reported";
  else
    std::this_thread::sleep_for(std::chrono::microseconds(micros)); // the random moment of the kill
  Clock::duration took = Clock::now() - start;
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fd);
  return took;
}

int micros_of(Clock::duration d)
{
  return int(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// The files below a folder but the manifests, with their SHA-1s.
std::map<std::string, std::string> contents(const std::string &folder)
{
  std::map<std::string, std::string> out;
  for (const ZePath &file : ZeFs::findFilesNoFollow(ZePath(folder), "*", true))
  {
    if (file.ext() == "zep") continue;
    const std::string bytes = read_file(file.str()); // small files: no chunk buffer per file
    out[file.str().substr(folder.size() + 1)] = zed_sha1_string(bytes.data(), bytes.size());
  }
  return out;
}

std::string sha1_of(const std::string &text)
{
  return zed_sha1_string(text.data(), text.size());
}

// Runs one action in this process and waits for its report; the report.
std::string run_here(const std::string &game, bool compare)
{
  RecordingClient client;
  ZedLoader loader{ZePath()};
  ZedProject project(loader, "game", ZePath(game), &client);
  const std::string end = compare ? "old" : "purify done";
  if (compare)
    project.getFilesToResPatch();
  else
    project.purify(nullptr, 0);
  for (int i = 0; i < 4000; i++)
  {
    for (const std::string &event : client.snapshot())
      if (event.rfind(end, 0) == 0 || event.rfind("broken", 0) == 0 || event.rfind("error", 0) == 0) return event;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "no report";
}

struct Renamed
{
  std::string from, to, content;
};

// 200 renames into other folders, a swap and a three-cycle, all of one time.
std::vector<Renamed> renames()
{
  std::vector<Renamed> out;
  for (int i = 0; i < 200; i++)
    out.push_back({"old" + std::to_string(i % 10) + "/f" + std::to_string(i),
                   "new" + std::to_string(i % 7) + "/g" + std::to_string(i),
                   std::string(size_t(50 + i * 13), char('a' + i % 26)) + std::to_string(i)});
  out.push_back({"s1", "s2", "swap one"});
  out.push_back({"s2", "s1", "swap two"});
  out.push_back({"c/p", "c/q", "cycle p!"});
  out.push_back({"c/q", "c/r", "cycle q!"});
  out.push_back({"c/r", "c/p", "cycle r!"});
  return out;
}

std::string describe(const std::vector<Renamed> &files, bool now)
{
  std::string json = R"({"project": "game", "version": 2, "infoFiles": [)";
  for (size_t i = 0; i < files.size(); i++)
  {
    std::string path = now ? files[i].to : files[i].from, list;
    for (size_t start = 0;;)
    {
      size_t slash = path.find('/', start);
      list += (start ? ", \"" : "\"") + path.substr(start, slash - start) + "\"";
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    json += std::string(i ? ", " : "") + R"({"path": [)" + list + R"(], "content": ")" + files[i].content +
            R"(", "mtime": )" + (now ? "1700000000" : "1600000000") + "}";
  }
  return json + "]}";
}

void write_old_tree(const std::string &game, const std::vector<Renamed> &files)
{
  for (const Renamed &f : files)
  {
    write_file(game + "/" + f.from, f.content);
    struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    utimensat(AT_FDCWD, (game + "/" + f.from).c_str(), times, 0);
  }
}

// Each test's 100 kills come in four parts of 25 rounds, which ctest runs side by side: part p takes the rounds
// 25p to 25p + 24 of the test's seeded sequence of kill moments.
constexpr int ROUNDS = 100, PARTS = 4;

class MaintenanceCrashTest : public testing::TestWithParam<int>
{
protected:
  // The first round of this part, with the seeded sequence moved to it.
  int firstRound(std::mt19937 &random) const
  {
    const int first = GetParam() * (ROUNDS / PARTS);
    random.discard(unsigned(first));
    return first;
  }
};
INSTANTIATE_TEST_SUITE_P(Rounds, MaintenanceCrashTest, testing::Range(0, PARTS));

TEST_P(MaintenanceCrashTest, KilledComparisonLosesNothing)
{
  TempDir dir;
  const std::string game = dir / "game", fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Renamed> files = renames();
  ZeFs::createTree(ZePath(game));
  write_zep(describe(files, true), game + "/game.zep");
  write_zep(describe(files, false), game + "/game_old.zep");
  auto reset = [&]
  {
    for (const char *folder : {"old", "new", "c", "s"}) run_command("rm -rf " + shell_quote(game) + "/" + folder + "*");
    run_command("rm -f " + shell_quote(game) + "/.s*");
    write_old_tree(game, files);
  };

  reset();
  ASSERT_EQ(run_here(game, true), "old");
  const std::map<std::string, std::string> reference = contents(game);
  ASSERT_EQ(reference.size(), files.size());
  std::set<std::string> movedTargets;
  for (const Renamed &f : files) movedTargets.insert(f.to);

  reset();
  const int full = micros_of(run_child(fifo, {"compare", game}, -1));
  std::mt19937 random(71);
  int cut = 0;
  const int first = firstRound(random);
  for (int round = first; round < first + ROUNDS / PARTS; round++)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    reset();
    run_child(fifo, {"compare", game}, int(random() % uint32_t(full + full / 2 + 1)));
    std::map<std::string, std::string> after = contents(game);
    ASSERT_EQ(after.size(), files.size()) << "no file lost, none doubled";
    for (const Renamed &f : files)
    {
      const std::string sum = sha1_of(f.content);
      const std::string stage = zed_move_stage_path(ZePath(f.from)).str();
      ASSERT_TRUE(after[f.to] == sum || after[f.from] == sum || after[stage] == sum) << f.from << " -> " << f.to;
    }
    cut += after != reference;
    std::string report = run_here(game, true);
    ASSERT_EQ(contents(game), reference) << "the second run ends as an unkilled one";
    std::set<std::string> reported;
    for (size_t at = 4; at < report.size();)
    {
      size_t space = report.find(' ', at);
      reported.insert(report.substr(at, space - at));
      at = space == std::string::npos ? report.size() : space + 1;
    }
    for (const std::string &path : reported) ASSERT_TRUE(movedTargets.count(path)) << "only moved files: " << path;
  }
  RecordProperty("rounds cut in the middle", cut); // not a condition: depends on the machine's speed
}

TEST_P(MaintenanceCrashTest, KilledPurifyKeepsEveryKeptFile)
{
  TempDir dir;
  const std::string game = dir / "game", fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // 1,500 manifest files in 30 folders and 500 strays, half in folders of their own.
  std::string json = R"({"project": "game", "version": 2, "infoFiles": [)";
  for (int i = 0; i < 1500; i++)
    json += std::string(i ? ", " : "") + R"({"path": ["k)" + std::to_string(i % 30) + R"(", "f)" + std::to_string(i) +
            R"("], "content": "kept )" + std::to_string(i) + R"("})";
  ZeFs::createTree(ZePath(game));
  write_zep(json + "]}", game + "/game.zep", game);
  auto strays = [&]
  {
    for (int i = 0; i < 500; i++)
      write_file(game + (i % 2 ? "/k" + std::to_string(i % 30) : "/x" + std::to_string(i % 20)) + "/s" +
                     std::to_string(i),
                 "stray");
  };
  std::map<std::string, std::string> kept = contents(game);
  ASSERT_EQ(kept.size(), 1500u);

  strays();
  const int full = micros_of(run_child(fifo, {"purify", game}, -1));
  ASSERT_EQ(contents(game), kept);
  std::mt19937 random(72);
  const int first = firstRound(random);
  for (int round = first; round < first + ROUNDS / PARTS; round++)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    strays();
    run_child(fifo, {"purify", game}, int(random() % uint32_t(full + full / 2 + 1)));
    std::map<std::string, std::string> after = contents(game);
    for (const auto &[path, sum] : kept) ASSERT_EQ(after[path], sum) << path;
    ASSERT_EQ(run_here(game, false), "purify done");
    ASSERT_EQ(contents(game), kept) << "the second run ends as an unkilled one";
    ASSERT_EQ(run_command("cd " + shell_quote(game) + " && find . -mindepth 1 -type d | wc -l"), "30\n");
  }
}
} // namespace
