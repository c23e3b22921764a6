// Process start to first frame drawn, on the same Xvfb: our engine's window against a WebKitGTK 4.1 program showing
// the same 200-card page; the median of five starts each. The program runs itself under xvfb-run when there is no
// display; with --show PAGE it is the engine's side.
#include "api.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <spawn.h>
#include <stdio.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{
std::string cardsPage()
{
  std::string html =
      "<html><head><style>body{margin:0;font-family:'DejaVu Sans'} .card{float:left;width:180px;"
      "height:60px;margin:4px;border:1px solid #888;padding:3px} .card b{color:#036}</style></head><body>";
  for (int i = 0; i < 200; ++i)
    html += "<div class='card'><b>Card " + std::to_string(i) + "</b><p>Short text of the card.</p></div>";
  return html + "</body></html>";
}

// The engine's side: prints the monotonic microseconds of its first frame.
int show(const char *file)
{
  gchar *html = nullptr;
  gsize size = 0;
  // Nothing is printed on this path, so startToFrame reads an empty text and returns -1.
  if (!g_file_get_contents(file, &html, &size, nullptr)) return 1;
  UiEngineApi *api = SciterAPI();
  gtk_init(nullptr, nullptr);
  RECT frame{0, 0, 1000, 700};
  HWINDOW wnd = api->SciterCreateWindow(SW_TITLEBAR | SW_CONTROLS, &frame, nullptr, nullptr, nullptr);
  api->SciterLoadHtml(wnd, reinterpret_cast<const uint8_t *>(html), (uint32_t)size, nullptr);
  gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(wnd)));
  // The limit is 20 seconds in microseconds. If no frame has been drawn by then, the zero printed
  // below counts as a failed start.
  const int64_t end = g_get_monotonic_time() + 20000000;
  while (!UiStandInTestApi()->firstFrameUs(wnd) && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, TRUE);
  printf("%lld\n", (long long)UiStandInTestApi()->firstFrameUs(wnd));
  g_free(html);
  return 0;
}

// Starts the program and returns the microseconds from the start to the first frame it reports, or -1.
int64_t startToFrame(const std::vector<std::string> &args)
{
  int out[2];
  if (pipe(out)) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the write end of the pipe, which is how the frame time
  // gets back.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // Taken just before the spawn so that process creation counts. The monotonic clock is shared by
  // all processes, so the child's reading can be compared with this one: 5300000 against 5000000
  // gives 300000, or 300 ms.
  const int64_t t0 = g_get_monotonic_time();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end, or the read loop below would never see the end of the
  // output.
  close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
  close(out[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  const long long frame = atoll(text.c_str());
  return frame > 0 ? frame - t0 : -1;
}

// Failed starts are left out, and -1 means that all five failed. With four times left, index 2
// picks the upper of the two middle ones.
int64_t median(const std::vector<std::string> &args)
{
  std::vector<int64_t> times;
  for (int i = 0; i < 5; ++i)
    if (int64_t t = startToFrame(args); t > 0) times.push_back(t);
  if (times.empty()) return -1;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}
} // namespace

int main(int argc, char **argv)
{
  if (argc == 3 && std::string(argv[1]) == "--show") return show(argv[2]);
  if (!getenv("DISPLAY"))
  {
    // Replaces this process, so the lines after it run only if the exec fails. -noreset keeps the
    // X server from resetting when one measured program disconnects and before the next connects.
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -noreset", argv[0], (char *)nullptr);
    perror("xvfb-run");
    return 1;
  }
  // Set before any start, because both measured programs inherit this environment.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  char dir[] = "/tmp/uiframe-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string page = std::string(dir) + "/cards.html";
  const std::string html = cardsPage();
  if (!g_file_set_contents(page.c_str(), html.data(), (gssize)html.size(), nullptr)) return 1;
  char self[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  const std::string here(self, strrchr(self, '/') - self);
  // Both programs are given by full path, since posix_spawn does not search PATH; the WebKit peer
  // must lie beside this executable.
  const int64_t ours = median({self, "--show", page});
  const int64_t webkit = median({here + "/uiengine_webkit_peer", page});
  // The ratio is engine over WebKitGTK, so below 1.00x the engine was sooner.
  printf("process start to first frame, 200-card page, median of 5: engine %.1f ms, WebKitGTK %.1f ms (%.2fx)\n",
         ours / 1000.0, webkit / 1000.0, webkit > 0 ? (double)ours / webkit : 0.0);
  // rmdir removes only an empty directory, so the page goes first.
  unlink(page.c_str());
  rmdir(dir);
  return ours > 0 && webkit > 0 ? 0 : 1;
}
