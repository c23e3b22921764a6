// The page behaviours in the test process: the carousel on the UI engine's manual clock, the slides on a replaced
// clock, and ext_href through real pointer input.
#include "launcherTestUtil.h"

#include "appWnd/appWindow.h"
#include "appWnd/behaviours.h"
#include "appWnd/slides.h"
#include "shell.h"
#include "uiHost.h"

#include <fileManager.h>

#include <gtest/gtest.h>
#include <osApiWrappers/kor_threadId.h>

#include <string>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();

uint32_t fakeNow = 0;
uint32_t fakeClock()
{
  return fakeNow;
}

std::string command(const std::string &line)
{
  return UiHost::hook->command(AppWindow::appWnd, line.c_str());
}

void show(const std::string &body)
{
  file_manager = &fileMgr;
  fileMgr.clear();
  const std::string html = "<html><body style=\"margin:0\">" + body + "</body></html>";
  ASSERT_TRUE(fileMgr.addZipBuf("", sign_zip(make_zip({{"page.html", html}})), true));
  const bool shown = AppWindow::appWnd ? app_window.loadSkin("page.html") : app_window.create(300, 300, "page.html");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(UiHost::hook->idle(AppWindow::appWnd, 10000));
}

// The ids of the children of `parent` (only those in state current with `onlyCurrent`), joined by blanks.
std::string ids(const char *parent, bool onlyCurrent)
{
  std::string text;
  HELEMENT he = AppWindow::findElement(parent);
  for (uint32_t i = 0; i < child_count(he); i++)
  {
    HELEMENT c = nth_child(he, i);
    uint32_t state = 0;
    SAPI()->SciterGetElementState(c, &state);
    if (onlyCurrent && !(state & STATE_CURRENT)) continue;
    std::string id;
    SAPI()->SciterGetAttributeByNameCB(c, "id", sciter_zestringw_to_string_getter, &id);
    text += (text.empty() ? "" : " ") + id;
  }
  return text;
}

std::string currentIds(const char *parent)
{
  return ids(parent, true);
}

std::string childIds(const char *parent)
{
  return ids(parent, false);
}

class Behaviours : public ::testing::Test
{
protected:
  void SetUp() override
  {
    setenv("UISTAND_MANUAL_CLOCK", "1", 1);
    behaviour_clock_ms = fakeClock;
    fakeNow = 1000;
    slides.current = 0;
  }
  void TearDown() override { setenv("UISTAND_MANUAL_CLOCK", "0", 1); }
};
} // namespace

// One frame never changes; three go 0, 1, 2, 0 at 15 s ticks.
TEST_F(Behaviours, CarouselCycles)
{
  show("<div id=\"one\" style=\"behavior:carousel\"><p id=\"a\">a</p></div>");
  EXPECT_EQ(currentIds("one"), "a");
  ASSERT_EQ(command("advance 15000"), "ok");
  EXPECT_EQ(currentIds("one"), "a");
  show("<div id=\"c\" style=\"behavior:carousel\"><p id=\"a\">a</p><p id=\"b\">b</p><p id=\"d\">d</p></div>");
  std::string seen = currentIds("c");
  for (int i = 0; i < 3; i++)
  {
    ASSERT_EQ(command("advance 14999"), "ok");
    ASSERT_EQ(command("advance 1"), "ok");
    seen += " " + currentIds("c");
  }
  EXPECT_EQ(seen, "a b d a");
}

// New content while the second of three frames shows: the others go, the new frames follow the shown one, and the
// next tick removes the old frame.
TEST_F(Behaviours, CarouselNewContent)
{
  show("<div id=\"c\" style=\"behavior:carousel\"><p id=\"a\">a</p><p id=\"b\">b</p><p id=\"d\">d</p></div>");
  ASSERT_EQ(command("advance 15000"), "ok");
  EXPECT_EQ(currentIds("c"), "b");
  AppWindow::updateCarousel("<p id=\"n1\">1</p><p id=\"n2\">2</p>");
  ASSERT_EQ(command("advance 15000"), "ok");
  EXPECT_EQ(childIds("c"), "b n1 n2");
  EXPECT_EQ(currentIds("c"), "n1");
  ASSERT_EQ(command("advance 15000"), "ok");
  EXPECT_EQ(childIds("c"), "n1 n2");
  EXPECT_EQ(currentIds("c"), "n2");
  // An empty carousel takes new content at once.
  show("<div id=\"e\" style=\"behavior:carousel\"></div>");
  AppWindow::updateCarousel("<p id=\"x\">x</p><p id=\"y\">y</p>");
  ASSERT_EQ(command("advance 15000"), "ok");
  EXPECT_EQ(childIds("e"), "x y");
  EXPECT_EQ(currentIds("e"), "x");
}

// Slides: the container's 20 s, a child's own 5 s, a time without a unit falling back, one shared index, a wrap.
TEST_F(Behaviours, Slides)
{
  show("<div id=\"s\" style=\"behavior:slides\" slide_time=\"20s\"><p id=\"a\">a</p><p id=\"b\" slide_time=\"5s\">b</p>"
       "<p id=\"c\" slide_time=\"10\">c</p></div>");
  EXPECT_EQ(currentIds("s"), "a");
  fakeNow += 19999;
  slides.act();
  EXPECT_EQ(currentIds("s"), "a");
  fakeNow += 1;
  slides.act();
  EXPECT_EQ(currentIds("s"), "b");
  fakeNow += 5000;
  slides.act();
  EXPECT_EQ(currentIds("s"), "c");
  // "10" has no unit: the container's 20 s.
  fakeNow += 19999;
  slides.act();
  EXPECT_EQ(currentIds("s"), "c");
  fakeNow += 1;
  slides.act();
  EXPECT_EQ(currentIds("s"), "a");

  // Across a wrap of the 32-bit clock: the difference minus one.
  fakeNow = 0xFFFFFF00u;
  show("<div id=\"w\" style=\"behavior:slides\" slide_time=\"1s\"><p id=\"a\">a</p><p id=\"b\">b</p></div>");
  fakeNow = 0xFFFFFF00u + 1000; // wraps to 0x2E8
  slides.act();
  EXPECT_EQ(currentIds("w"), "a");
  fakeNow += 1;
  slides.act();
  EXPECT_EQ(currentIds("w"), "b");
}

// Two slide shows move one shared index: the second one's first switch starts from where the first one left it.
TEST_F(Behaviours, SharedSlideIndex)
{
  show("<div id=\"s1\" style=\"behavior:slides\" slide_time=\"1s\"><p id=\"a\">a</p><p id=\"b\">b</p><p "
       "id=\"c\">c</p></div>"
       "<div id=\"s2\" style=\"behavior:slides\" slide_time=\"2500ms\"><p id=\"x\">x</p><p id=\"y\">y</p>"
       "<p id=\"z\">z</p></div>");
  fakeNow += 1000;
  slides.act();
  fakeNow += 1000;
  slides.act();
  EXPECT_EQ(currentIds("s1"), "c");
  EXPECT_EQ(slides.current, 2u);
  fakeNow += 500;
  slides.act(); // s2 steps from the shared index 2 to 0, not to its own second slide
  EXPECT_EQ(slides.current, 0u);
  EXPECT_EQ(currentIds("s2"), "x");
}

// ext_href: a release without a main-button press opens nothing; a press and release leave no current state.
TEST_F(Behaviours, ExtHref)
{
  show("<div id=\"h\" style=\"behavior:ext_href; width:100px; height:20px\" href=\"\">link</div>");
  ASSERT_EQ(command("click #h 3"), "ok");
  uint32_t state = AppWindow::getControlState("h");
  EXPECT_FALSE(state & STATE_CURRENT);
  ASSERT_EQ(command("click #h"), "ok");
  state = AppWindow::getControlState("h");
  EXPECT_FALSE(state & STATE_CURRENT);
}
