// Window events to script functions in the test process: real pointer input through the UI engine's test hook on
// fixture pages, root functions that log their calls, the focus sink, and the focus commands.
#include "launcherTestUtil.h"

#include "appWnd/appWindow.h"
#include "appWnd/behaviours.h"
#include "script/scriptApi.h"
#include "shell.h"
#include "uiHost.h"

#include <fileManager.h>

#include <gtest/gtest.h>
#include <osApiWrappers/kor_threadId.h>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();

const char *const page = R"(<html><body style="margin:0">
<button id="b1" onClick="clicked">B</button>
<div id="d" onClick="divClick" style="width:100px; height:20px"><span id="s">span</span></div>
<div id="m" onMouseDown="down" onMouseEnter="enter" style="width:100px; height:20px">m</div>
<button id="both" onClick="bothFn" onClickEvent="bothEvent">both</button>
<button id="nofn" onClick="doesNotExist">x</button>
<div id="reload" onClick="reloadPage" style="width:100px; height:20px">r</div>
</body></html>)";

// Every root function logs "called <name>"; reloadPage loads the page again from inside the dispatch.
const char *const script = R"(
foreach (name in ["clicked", "divClick", "down", "enter", "bothFn"]) {
  let n = name
  getroottable()[n] <- function() { print($"called {n}\n") }
}
)";

std::string command(const std::string &line)
{
  return UiHost::hook->command(AppWindow::appWnd, line.c_str());
}

void showPage()
{
  file_manager = &fileMgr;
  fileMgr.clear();
  ASSERT_TRUE(fileMgr.addZipBuf("", sign_zip(make_zip({{"page.html", page}, {"script.nut", script}})), true));
  ASSERT_TRUE(script_vm() || init_script());
  const bool shown = AppWindow::appWnd ? app_window.loadSkin("page.html") : app_window.create(300, 300, "page.html");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(UiHost::hook->idle(AppWindow::appWnd, 10000));
}

std::string firstChildTag()
{
  HELEMENT root = nullptr, first = nullptr;
  SAPI()->SciterGetRootElement(AppWindow::appWnd, &root);
  SAPI()->SciterGetNthChild(root, 0, &first);
  std::string tag;
  SAPI()->SciterGetElementType(
      first, [](const char *t, uint32_t n, void *p) { static_cast<std::string *>(p)->assign(t, n); }, &tag);
  return tag;
}

// The element's box in the hook's dump ("left,top,width,height").
std::string box(const std::string &selector)
{
  const std::string dump = UiHost::hook->dump(AppWindow::appWnd, selector.c_str());
  const size_t at = dump.find(" box=");
  return at == std::string::npos ? "" : dump.substr(at + 5, dump.find_first_of(" \n", at + 5) - at - 5);
}
} // namespace

// Clicks reach the attributes' functions; an unheard event name leaves the mouse path to the button's click.
TEST(WindowEvents, Clicks)
{
  showPage();
  LogCapture log;
  ASSERT_EQ(command("click #s"), "ok");
  EXPECT_GE(log.count("called divClick"), 1u);
  ASSERT_EQ(command("click #both"), "ok");
  EXPECT_EQ(log.count("called bothFn"), 1u) << log.all();
  ASSERT_EQ(command("click #nofn"), "ok");
  EXPECT_GE(log.count("Squirrel function \"doesNotExist\" not found"), 1u);
  // A right-button press reads nothing; entering reads its attribute whatever the buttons.
  ASSERT_EQ(command("click #m 3"), "ok");
  EXPECT_EQ(log.count("called down"), 0u);
  ASSERT_EQ(command("click #m"), "ok");
  EXPECT_EQ(log.count("called down"), 1u);
  EXPECT_GE(log.count("called enter"), 1u);
}

// A button click moves the focus to one sink per page, made again after a reload; the sink takes no room.
TEST(WindowEvents, FocusSink)
{
  showPage();
  const std::string before = box("#b1");
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(command("click #b1"), "ok");
  ASSERT_TRUE(UiHost::hook->idle(AppWindow::appWnd, 10000));
  EXPECT_EQ(box("#b1"), before);
  ASSERT_NE(AppWindow::fakeFocusTarget, nullptr);
  HELEMENT sink = AppWindow::fakeFocusTarget;
  uint32_t state = 0;
  SAPI()->SciterGetElementState(sink, &state);
  EXPECT_TRUE(state & STATE_FOCUS);
  EXPECT_EQ(firstChildTag(), "input");
  ASSERT_EQ(command("click #b1"), "ok");
  EXPECT_EQ(AppWindow::fakeFocusTarget, sink);
  ASSERT_TRUE(app_window.loadSkin("page.html"));
  EXPECT_EQ(AppWindow::fakeFocusTarget, nullptr);
  ASSERT_EQ(command("click #b1"), "ok");
  EXPECT_NE(AppWindow::fakeFocusTarget, nullptr);
}

// The focus commands 3, 4 and 5, in any phase, are cancelled; others are left alone.
TEST(WindowEvents, FocusCommands)
{
  AppEH eh;
  uint32_t groups = 0;
  EXPECT_TRUE(eh.subscription(nullptr, groups));
  EXPECT_EQ(groups, 261u);
  struct Row
  {
    uint32_t cmd;
    bool cancelled;
  } rows[] = {{FOCUS_LOST, true},
              {FOCUS_REQUEST, true},
              {FOCUS_ADVANCE_REQUEST, true},
              {FOCUS_LOST | SINKING, true},
              {FOCUS_REQUEST | HANDLED, true},
              {FOCUS_IN, false},
              {FOCUS_OUT, false},
              {6, false}};
  for (const Row &r : rows)
  {
    FOCUS_PARAMS p{r.cmd, nullptr, false, false};
    EXPECT_EQ(eh.handle_focus(nullptr, p), r.cancelled) << r.cmd;
    EXPECT_EQ(p.cancel, r.cancelled) << r.cmd;
  }
}
