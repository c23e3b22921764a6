// The UI engine across threads: SciterDataReady from another thread, calls refused off the main thread, and the
// control socket driven by a client thread while the main thread pumps.
#include "uiHost.h"

#include "kor_testSupport.h"

#include <atomic>
#include <cairo.h>
#include <chrono>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{
// Runs the main context until done is set, for at most 20 s.
bool pumpUntil(const std::atomic<bool> &done)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline)
  {
    // The iteration below blocks until some source is ready. This one-shot 5 ms timer guarantees
    // one, so done and the deadline are rechecked even when no event arrives.
    g_timeout_add(
        5, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
  }
  return done;
}

// Unlike UiHost::load, this neither presents the window nor waits for idle, so a test can act
// while a resource is still outstanding.
void loadRaw(HWINDOW wnd, const std::string &html)
{
  ASSERT_TRUE(
      UiHost::api->SciterLoadHtml(wnd, reinterpret_cast<const uint8_t *>(html.data()), (uint32_t)html.size(), nullptr));
}

// A delivery from another thread after 200 ms, as the HTTP client's thread would make it.
std::thread deliverLater(HWINDOW wnd, const std::string &bytes)
{
  // The bytes are captured by value because callers pass a temporary PNG string that is gone
  // before the 200 ms are over. The caller must join the returned thread.
  return std::thread(
      [wnd, bytes]
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        UiHost::api->SciterDataReady(wnd, u"late.png", reinterpret_cast<const uint8_t *>(bytes.data()),
                                     (uint32_t)bytes.size());
      });
}

using UiThreads = UiHost;

TEST_F(UiThreads, DataReadyFromAnotherThreadPaintsTheImage)
{
  gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(wnd)));
  loadRaw(wnd, "<html><body style='margin:0'><img id='i' src='late.png'></body></html>");
  std::thread t = deliverLater(wnd, solidPng(10, 6, 1, 0, 0));
  // The result is kept and asserted only after the join: a failed ASSERT returns at once, and
  // destroying a joinable std::thread terminates the process.
  const bool wasIdle = idle();
  t.join();
  ASSERT_TRUE(wasIdle);
  const RECT r = box(find("#i"));
  EXPECT_EQ(r.right - r.left, 10);
  TempDir dir;
  ASSERT_TRUE(hook->png(wnd, dir.file("p.png").c_str()));
  cairo_surface_t *s = cairo_image_surface_create_from_png(dir.file("p.png").c_str());
  // The stride is in bytes, so dividing by 4 gives pixels per row. The sample lies 3 right and 3
  // down from the corner of the 10 x 6 image, clear of its edges.
  const uint32_t pixel = reinterpret_cast<uint32_t *>(
      cairo_image_surface_get_data(s))[(r.top + 3) * cairo_image_surface_get_stride(s) / 4 + r.left + 3];
  cairo_surface_destroy(s);
  EXPECT_EQ(pixel & 0xFFFFFF, 0xFF0000u);
}

TEST_F(UiThreads, ReloadWhileDataIsInFlightDropsIt)
{
  loadRaw(wnd, "<html><body><img id='i' src='late.png'></body></html>");
  std::thread t = deliverLater(wnd, solidPng(10, 6, 1, 0, 0));
  // The new document replaces the one that asked for late.png, normally while the delivery thread
  // still sleeps.
  load("<html><body><div id='b'></div></body></html>");
  const std::string before = dump();
  t.join();
  ASSERT_TRUE(idle());
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(find("#i"), nullptr);
}

TEST_F(UiThreads, CallsOffTheMainThreadAreRefused)
{
  load("<html><body><div id='a'></div></body></html>");
  HELEMENT a = find("#a");
  int rootRc = -1, stateRc = -1;
  HELEMENT out = nullptr;
  std::thread(
      [&]
      {
        rootRc = api->SciterGetRootElement(wnd, &out);
        stateRc = api->SciterSetElementState(a, STATE_CURRENT, 0, true);
      })
      .join();
  EXPECT_NE(rootRc, SCDOM_OK);
  EXPECT_NE(stateRc, SCDOM_OK);
  EXPECT_EQ(out, nullptr);
  // Starts at 1 so that the expected 0 has to be written by the call, showing that the refused
  // state change left nothing behind.
  uint32_t bits = 1;
  api->SciterGetElementState(a, &bits);
  EXPECT_EQ(bits, 0u);
}

TEST_F(UiThreads, ControlSocketAnswersDumpPngAndIdle)
{
  TempDir dir;
  const std::string path = dir.file("control");
  setenv("UISTAND_CONTROL", path.c_str(), 1);
  RECT frame{0, 0, 200, 100};
  HWINDOW second = api->SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
  // Put back before the ASSERT that may leave the test, so windows created later do not inherit
  // this path.
  setenv("UISTAND_CONTROL", "", 1);
  ASSERT_NE(second, nullptr);
  loadRaw(second, "<html><body><div id='a' class='x'></div></body></html>");
  std::atomic<bool> done{false};
  std::string answers;
  std::thread client(
      [&]
      {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // If connecting fails, done is still set below, so pumpUntil returns early and the empty
        // answers fail the checks.
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        {
          const std::string cmds = "dump #a\nidle\npng " + dir.file("s.png") + "\nbogus\n";
          (void)!write(fd, cmds.data(), cmds.size());
          // Closing only the write side marks the end of the commands while the answers can still
          // be read until the peer closes.
          shutdown(fd, SHUT_WR);
          char buf[512];
          for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answers.append(buf, (size_t)n);
        }
        close(fd);
        done = true;
      });
  const bool finished = pumpUntil(done);
  client.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(answers.substr(0, answers.find(" box=")), "div#a.x");
  // Each command ends its answer with one line: ok for dump, idle and png, then the error for
  // bogus.
  EXPECT_NE(answers.find("\nok\nok\nok\nerror unknown command bogus\n"), std::string::npos) << answers;
  EXPECT_TRUE(file_exists(dir.file("s.png")));
  // TearDown destroys only the fixture's own wnd.
  gtk_widget_destroy(gtk_widget_get_toplevel(second));
}
} // namespace
