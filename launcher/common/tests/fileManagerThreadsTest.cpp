// The file manager's lock: worker threads mount while the main thread reads and makes hash links.
#include "launcherTestUtil.h"

#include "fileManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace
{
std::string content(FileManager &fm, const std::string &key)
{
  MemGeneralLoadCB *s = fm.getFileHandle(key.c_str());
  return s ? std::string(s->data(), size_t(s->size())) : std::string("<none>");
}

TEST(FileManager, WorkersMountWhileTheMainThreadReads)
{
  // libzip converts entry times with mktime. With TZ unset glibc re-reads the zone on every call under a lock of
  // its own that ThreadSanitizer can't see; naming the same zone keeps it from rewriting its state.
  setenv("TZ", ":/etc/localtime", 0);
  FileManager fm(false, true);
  ASSERT_TRUE(fm.addZipBuf("", make_zip({{"main.nut", "main"}}), false));
  std::vector<std::vector<char>> zips;
  for (int t = 0; t < 4; t++)
    zips.push_back(make_zip({{"f" + std::to_string(t), std::string(1000, char('a' + t))}, {"shared", "s"}}));
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++)
    workers.emplace_back(
        [&, t]
        {
          for (int i = 0; i < 25; i++) EXPECT_TRUE(fm.addZipBuf(("w" + std::to_string(i)).c_str(), zips[t], false));
          done++;
        });
  int reads = 0;
  while (done.load() < 4 || reads < 100)
  {
    EXPECT_FALSE(fm.createHashLink(ZePath(std::string("main.nut"))).empty());
    EXPECT_EQ(content(fm, "main.nut"), "main");
    fm.getFileHandle("w3/shared");
    reads++;
  }
  for (std::thread &w : workers) w.join();
  for (int t = 0; t < 4; t++) EXPECT_EQ(content(fm, "w24/f" + std::to_string(t)), std::string(1000, char('a' + t)));
}

} // namespace
