// A child program for the kernel tests: each mode ends the process in one of the ways under test.
#include <debug/kor_assert.h>
#include <debug/kor_fatal.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <debug/kor_quit.h>
#include <osApiWrappers/kor_threadId.h>
#include <startup/kor_argv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

static void start_log(const char *path, bool timestamps)
{
  start_classic_debug_system(path, timestamps, false, 0, false);
  debug_enable_thread_ids(timestamps);
}

static int report_calls = 0;

static void report_and_fail_again(const char *, const char *, const char *)
{
  logdbg("report hook called");
  if (++report_calls == 1) KOR_FATAL("fatal inside the report hook");
}

// Logs the fatal message as the handler receives it, then lets the fatal path go on.
static bool log_fatal_message(const char *msg, const char *, const char *, int)
{
  logdbg("fatal handler got:");
  logdbg(msg);
  return true;
}

static void shutdown_hook()
{
  logdbg("shutdown hook ran");
}

// Writes each argument on a line of its own.
static int dump_args(int argc, char **argv, const char *out)
{
  FILE *fp = fopen(out, "w");
  if (!fp) return 2;
  for (int i = 0; i < argc; i++) fprintf(fp, "%s\n", argv[i]);
  fclose(fp);
  return 0;
}

int main(int argc, char **argv)
{
  init_main_thread_id();
  init_quit_crit_sec();
  kgs_argv = argv;
  kgs_argc = argc;
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const char *path = argv[2];

  if (mode == "dump") return dump_args(argc, argv, path);

  if (mode == "restart")
  {
    // 40 arguments of its own, the first of them no path to any program.
    static std::vector<std::string> text = {"not-a-program", "dump", path};
    while (text.size() < 40) text.push_back("a" + std::to_string(text.size()));
    static std::vector<char *> args;
    for (std::string &t : text) args.push_back(t.data());
    args.push_back(nullptr);
    kgs_argv = args.data();
    kgs_argc = 40;
    const char *extra[] = {"extra", nullptr};
    quit_game(0, true, extra);
  }

  if (mode == "folder")
  {
    start_log(path, false);
    logdbg("in the timed file");
    return 0;
  }

  start_log(path, mode == "banner");
  kgs_fatal_handler = &log_fatal_message;
  if (mode == "fatal")
  {
    KOR_FATAL("boom");
    return 3;
  }
  if (mode == "assert")
  {
    KOR_ASSERT(argc < 0);
    logdbg("continued after the assertion");
    return 0;
  }
  if (mode == "fatal-in-report")
  {
    kgs_report_fatal_error = &report_and_fail_again;
    KOR_FATAL("first fatal");
    return 3;
  }
  if (mode == "quit")
  {
    kgs_shutdown = &shutdown_hook;
    quit_game(argc > 3 ? atoi(argv[3]) : 0);
  }
  if (mode == "banner")
  {
    std::thread worker(
        []
        {
          debug_set_thread_name("worker");
          logdbg("first from worker");
          logdbg("second from worker");
        });
    worker.join();
    logdbg("from main");
    return 0;
  }
  return 2;
}
