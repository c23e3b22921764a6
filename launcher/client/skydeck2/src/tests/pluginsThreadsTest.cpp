// Plugin jobs mounting on the HTTP client's threads while the main thread reads the mounted files.
#include "pluginsTestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Runs during static initialization, so the id is set before a test body starts.
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();
} // namespace

TEST_F(Plugins, ThreadsReadsWhileJobsMount)
{
  answer(text("1.1"), asText(sign_zip(make_zip(newFiles))));
  const int jobs = 8;
  std::string script;
  for (int i = 0; i < jobs; i++)
    script += "::mountPlugin(\"plug" + std::to_string(i) + "/\", \"" + id + std::to_string(i) +
              "\", false, @(m) ::debug(\"mode \" + m))\n";
  LogCapture log;
  ASSERT_TRUE(run(script));
  size_t seen = 0;
  ASSERT_TRUE(pump_until(
      [&]
      {
        perform_delayed_actions();
        // Polls all eight mount points on each pass; a file not mounted yet gives null and is
        // skipped, and only a complete "new" adds to seen.
        for (int i = 0; i < jobs; i++)
          if (MemGeneralLoadCB *f = file_manager->getFileHandle(("plug" + std::to_string(i) + "/a.txt").c_str()))
            seen += std::string(f->data(), f->data() + f->size()) == "new";
        return jobsEnded();
      },
      60));
  // The loop above does not drain cb_queue itself; this call does, so the "mode" lines are in the
  // log before they are compared.
  pumpJobs();
  EXPECT_EQ(linesFrom(log, "mode "), std::vector<std::string>(jobs, "mode 2")) << log.all();
  for (int i = 0; i < jobs; i++)
    EXPECT_EQ(mounted(("plug" + std::to_string(i) + "/a.txt").c_str()), std::optional<std::string>("new"));
  EXPECT_GT(seen, 0u);
  // The ? is outside the quotes so that the shell expands it. It matches one character, enough for
  // suffixes 0 to 7 but not for a two-digit one.
  run_command("rm -f " + shell_quote(exeDir + "/launcher_plug/" + id) + "?.zip");
}
