// A sync post to a server that accepts and never answers: shutdown still ends, within the client's connect and
// low-speed limits.
#include "scriptHttpTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();

class SilentServer : public ScriptHttp
{
};
} // namespace

TEST_F(SilentServer, ShutdownEnds)
{
  services.setTable(R"({"* /hang":{"fault":"hang"}})");
  ASSERT_TRUE(run(R"(::httpPostJsonSync(::svc + "/hang", "x", @(_) ::debug("called")))"));
  ASSERT_TRUE(pump_until([&] { return services.requests().size() == 1; }));
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  shutdown_script();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_TRUE(log.has("All waitable events occured")) << log.all();
  EXPECT_FALSE(log.has("called"));
}
