// Eight websocket clients ask in a loop while the main thread adds and removes projects: every answer is a whole
// JSON array, and the handlers never read the registry while it changes.
#include "fakeZeProject.h"
#include "statWebServer.h"

#include "launcherTestUtil.h"

#include <fileManager.h>
#include <kor_testProcesses.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

TEST(StatWebServerThreads, ClientsWhileProjectsChange)
{
  FakeZeProject loading;
  loading.state = ZE2_STATE_DOWNLOADING;
  // Ports 6881 to 6900, with the four protocols in turn.
  for (int i = 0; i < 20; i++) loading.peers.push_back(fake_peer("10.0.0.1", 6881 + i, i % 4));
  FakeZeProject checking;
  checking.state = ZE2_STATE_CHECKING;

  FileManager files(false, true);
  const int port = free_tcp_port();
  StatWebServer::start(&files, port, true);
  ASSERT_NE(StatWebServer::pContext, nullptr);
  ASSERT_TRUE(wait_listening("127.0.0.1", port));

  std::atomic<bool> done{false};
  int status = -1;
  std::string out;
  // The client command blocks until it ends, so it runs on its own thread and leaves the main
  // thread free to change the registry.
  std::thread clients(
      [&]
      {
        out = run_command(std::string(SYSTEM_PYTHON) + " " + shell_quote(WS_CLIENT) +
                              " loop ws://127.0.0.1:" + std::to_string(port) + "/ws 8 100",
                          &status);
        // Set last, after `out` and `status` are filled; the main thread reads those two only
        // after the join.
        done = true;
      });
  std::vector<std::unique_ptr<FakeDownloaderProject>> registered;
  for (int round = 0; !done; round++)
  {
    // The registry grows to six projects, then swings between five and six until the clients are
    // done.
    if (registered.size() < 6)
    {
      registered.push_back(std::make_unique<FakeDownloaderProject>(round % 2 ? &loading : &checking));
      proj_mgr.add(registered.back().get());
    }
    else
    {
      // The project leaves the registry before erase destroys it, so no handler can find a dead
      // one there.
      proj_mgr.remove(registered.front().get());
      registered.erase(registered.begin());
    }
  }
  clients.join();
  for (auto &p : registered) proj_mgr.remove(p.get());
  StatWebServer::stop();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "ok\n");
}
