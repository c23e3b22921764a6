// Many fallback walks at once under the sanitizers: refusals and answers that end at once.
#include "servicesTestUtil.h"

#include <osApiWrappers/kor_threadId.h>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();
} // namespace

// 1000 walks in batches, half refused on every host at once, half answered at once: every object freed once,
// by the end of its last request.
TEST_F(ServiceRequests, ThreadsManyWalks)
{
  services.setTable(R"({"* /launcher/cdn_conf.php":{"body":"{\"status\":\"OK\"}"}})");
  int answered = 0;
  for (int batch = 0; batch < 20; batch++)
  {
    for (int i = 0; i < 50; i++)
    {
      const bool refuse = i % 2 == 0;
      set_hosts(refuse ? std::vector<std::string>{"127.0.0.6", "127.0.0.7"} : std::vector<std::string>{"127.0.0.3"});
      svc_api::overrideZepmaster(refuse ? "http://127.0.0.8:9" : services.base().c_str());
      ASSERT_TRUE(setup_cdn("game", "p", "", Sqrat::Object()));
      answered += !refuse;
    }
    ASSERT_TRUE(wait_requests_done());
  }
  size_t applied = 0;
  for (const std::string &c : downloader.calls()) applied += c == "silent 0 0";
  EXPECT_EQ(applied, size_t(answered));
}
