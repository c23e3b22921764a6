// The launcher on its demo pack against a bare GTK 3 window drawing one label, both started the same way on one
// Xvfb: process start to first painted frame (median of 20 starts each), and the CPU time each takes idling for a
// minute. The program runs itself under xvfb-run when there is no display; with --bare it is the GTK side.
#include "skydeck2_bench_child.h"

#include <kor_netns.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
const int STARTS = 20;
const int IDLE_SECONDS = 60;

gboolean onDraw(GtkWidget *, cairo_t *, gpointer idle)
{
  static bool drawn = false;
  if (drawn) return FALSE;
  drawn = true;
  printf("%lld\n", (long long)g_get_monotonic_time());
  fflush(stdout);
  if (!idle) gtk_main_quit();
  return FALSE;
}

// The bare side: a window of the demo's size with one label; prints the monotonic microseconds of its first draw,
// then ends, or idles in gtk_main with `idle`.
int bare(bool idle)
{
  gtk_init(nullptr, nullptr);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 528, 318);
  gtk_container_add(GTK_CONTAINER(win), gtk_label_new("Ironvale"));
  g_signal_connect_after(win, "draw", G_CALLBACK(onDraw), idle ? win : nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

// The launcher's first frame in monotonic microseconds through its control socket (at most 30 s); 0 without one.
int64_t launcherFirstFrame(const std::string &socketPath)
{
  const int64_t end = g_get_monotonic_time() + 30000000;
  while (g_get_monotonic_time() < end)
  {
    if (const long long t = atoll(bench_control(socketPath, "firstframe").c_str()); t > 0) return t;
    g_usleep(2000);
  }
  return 0;
}

// The bare window's first frame, the first line it prints (at most 30 s); 0 without one.
int64_t bareFirstFrame(int out)
{
  std::string text;
  char buf[64];
  const int64_t end = g_get_monotonic_time() + 30000000;
  while (text.find('\n') == std::string::npos && g_get_monotonic_time() < end)
  {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, (size_t)n);
  }
  return atoll(text.c_str());
}

struct Side
{
  std::vector<std::string> args;
  std::string cwd;
  std::string socketPath; // the launcher's control socket; empty for the bare window
};

BenchChild startSide(const Side &s)
{
  if (s.socketPath.empty()) return bench_start(s.args, s.cwd, {});
  unlink(s.socketPath.c_str());
  return bench_start(s.args, s.cwd, {"UISTAND_CONTROL=" + s.socketPath});
}

int64_t firstFrame(const Side &s, BenchChild &c)
{
  return s.socketPath.empty() ? bareFirstFrame(c.out) : launcherFirstFrame(s.socketPath);
}

// Median microseconds from start to first frame over STARTS starts; -1 when none drew.
int64_t startToFrame(const Side &s)
{
  std::vector<int64_t> times;
  for (int i = 0; i < STARTS; ++i)
  {
    const int64_t t0 = g_get_monotonic_time();
    BenchChild c = startSide(s);
    const int64_t t = c.pid > 0 ? firstFrame(s, c) : 0;
    bench_stop(c);
    if (t > t0) times.push_back(t - t0);
  }
  if (times.empty()) return -1;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// utime + stime of `pid` (all its threads) in clock ticks; -1 when unreadable.
long long cpuTicks(pid_t pid)
{
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char buf[1024];
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char *p = strrchr(buf, ')'); // the command name may hold spaces
  unsigned long utime = 0, stime = 0;
  if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
  return (long long)(utime + stime);
}

// The scheduler's run time of `pid`'s main thread in nanoseconds and its count of times on a CPU (the first and
// third fields of schedstat, exact where the tick counts are sampled); false when unreadable.
bool mainThreadRun(pid_t pid, long long &ns, long long &slices)
{
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", (int)pid, (int)pid);
  FILE *f = fopen(path, "r");
  if (!f) return false;
  long long waited = 0;
  const bool ok = fscanf(f, "%lld %lld %lld", &ns, &waited, &slices) == 3;
  fclose(f);
  return ok;
}

struct Idle
{
  double all = -1;       // CPU seconds of every thread
  double mainUs = -1;    // the main thread's run time per time it ran
  long long slices = -1; // how often the main thread ran
};

// What the side spends over IDLE_SECONDS after its first frame and a settling second.
Idle idleCpu(const Side &s)
{
  Idle r;
  BenchChild c = startSide(s);
  if (c.pid <= 0 || !firstFrame(s, c))
  {
    bench_stop(c);
    return r;
  }
  g_usleep(1000000);
  long long ns0 = 0, sl0 = 0, ns1 = 0, sl1 = 0;
  const long long all0 = cpuTicks(c.pid);
  const bool run0 = mainThreadRun(c.pid, ns0, sl0);
  g_usleep((gulong)IDLE_SECONDS * 1000000);
  const long long all1 = cpuTicks(c.pid);
  const bool run1 = mainThreadRun(c.pid, ns1, sl1);
  bench_stop(c);
  if (all0 >= 0 && all1 >= all0) r.all = (double)(all1 - all0) / (double)sysconf(_SC_CLK_TCK);
  if (run0 && run1 && sl1 > sl0)
  {
    r.slices = sl1 - sl0;
    r.mainUs = (double)(ns1 - ns0) / 1000.0 / (double)r.slices;
  }
  return r;
}
} // namespace

int main(int argc, char **argv)
{
  run_in_own_netns(KOR_IN_NETNS, argv);
  if (argc >= 2 && std::string(argv[1]) == "--bare") return bare(argc == 3 && std::string(argv[2]) == "--idle");
  if (!getenv("DISPLAY"))
  {
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -noreset", argv[0], (char *)nullptr);
    perror("xvfb-run");
    return 1;
  }
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  char dir[] = "/tmp/shellbench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;

  const Side launcher{{SKYDECK_DIR "/korvo-launcher"}, SKYDECK_DIR, std::string(dir) + "/control.sock"};
  const Side bareFrame{{self, "--bare"}, dir, ""};
  const Side bareIdle{{self, "--bare", "--idle"}, dir, ""};

  const int64_t ours = startToFrame(launcher);
  const int64_t gtk = startToFrame(bareFrame);
  printf("process start to first painted frame, median of %d: launcher %.1f ms, bare GTK window %.1f ms (%.2fx, "
         "goal at most 2x)\n",
         STARTS, ours / 1000.0, gtk / 1000.0, gtk > 0 ? (double)ours / gtk : 0.0);
  const Idle ourIdle = idleCpu(launcher);
  const Idle gtkIdle = idleCpu(bareIdle);
  printf("idle for %d s: launcher %.3f s CPU, bare GTK window %.3f s CPU: %.2f%% of a core more (goal at most 1%%)\n",
         IDLE_SECONDS, ourIdle.all, gtkIdle.all, 100.0 * (ourIdle.all - gtkIdle.all) / IDLE_SECONDS);
  printf("idle main-loop pass: %.1f us on a CPU each time the main thread ran (%lld times; goal at most 100 us)\n",
         ourIdle.mainUs, ourIdle.slices);
  unlink(launcher.socketPath.c_str());
  rmdir(dir);
  return ours > 0 && gtk > 0 && ourIdle.all >= 0 && ourIdle.mainUs >= 0 && gtkIdle.all >= 0 ? 0 : 1;
}
