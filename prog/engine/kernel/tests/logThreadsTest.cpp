// The log under many writing threads: every line arrives whole, in order per thread, and none is lost.
#include "testUtil.h"

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <osApiWrappers/kor_threadId.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

// Eight threads log 10000 numbered lines each into one file, which is then read back and parsed
// line by line. Every line must match one of two layouts to its last character, so a torn or mixed
// line fails at once. A counter per thread proves that its lines are in order and that none is
// missing or doubled.
TEST(LogThreads, LinesOfManyThreadsStayWholeAndComplete)
{
  constexpr int THREADS = 8, LINES = 10000;
  init_main_thread_id();
  TempDir tmp;
  std::string path = tmp.file("threads.log");
  start_classic_debug_system(path.c_str(), true, false, 0, false);

  static const char *names[THREADS] = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back(
        [t]
        {
          debug_set_thread_name(names[t]);
          char text[64];
          for (int i = 0; i < LINES; i++)
          {
            snprintf(text, sizeof(text), "T%d L%d", t, i);
            logdbg(text);
          }
        });
  for (std::thread &th : threads) th.join();
  close_debug_files();

  // Each thread announces its number once in a banner, then carries it on every line.
  std::istringstream in(read_file(path));
  std::string line;
  std::getline(in, line); // build stamp
  // The stamp ends in two newlines, so an empty line follows it.
  std::getline(in, line);
  std::map<int, int> numberOf; // thread -> number from its banner
  std::vector<int> next(THREADS, 0);
  int lines = 0;
  while (std::getline(in, line))
  {
    unsigned num = 0;
    char name[8] = {};
    int t = -1, i = -1, used = 0;
    // %n stores how many characters were matched and does not count in the result. It stays 0
    // unless the closing dashes matched, and comparing it with the line's size rules out trailing
    // text.
    if (sscanf(line.c_str(), "---$%2X w%7s ---%n", &num, name, &used) == 2 && used == int(line.size()))
    {
      t = atoi(name);
      ASSERT_EQ(numberOf.count(t), 0u) << line;
      numberOf[t] = int(num);
      continue;
    }
    int sec = 0, centi = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%3d.%2d [D] $%2X T%d L%d%n", &sec, &centi, &num, &t, &i, &used), 5) << line;
    ASSERT_EQ(used, int(line.size())) << line;
    ASSERT_TRUE(t >= 0 && t < THREADS) << line;
    ASSERT_EQ(numberOf.count(t), 1u) << "line before banner: " << line;
    ASSERT_EQ(int(num), numberOf[t]) << line;
    // A lost, repeated or swapped line shows here as a number other than the next expected.
    ASSERT_EQ(i, next[t]) << line;
    next[t]++;
    lines++;
  }
  EXPECT_EQ(lines, THREADS * LINES);
  for (int t = 0; t < THREADS; t++) EXPECT_EQ(next[t], LINES) << "thread " << t;
}
