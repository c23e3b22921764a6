// The application window in the test process, on the UI engine tests' X server: window life, packed resources,
// the DOM operations by id and selector, captions and message boxes.
#include "launcherTestUtil.h"

#include "appWnd/appWindow.h"
#include "shell.h"
#include "uiHost.h"

#include <fileManager.h>

#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <osApiWrappers/kor_threadId.h>
#include <zenmo2/zeWatchdog.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace
{
[[maybe_unused]] const int64_t mainThread = init_main_thread_id();

const char *const page = R"(<html><body style="margin:0">
<div id="a_b-1" class="a" style="visibility:hidden">one</div>
<div id="x" class="b">two</div>
<p id="y">y</p>
<p id="gone" style="display:none">g</p>
<input type="checkbox" id="cb">
<input type="text" id="ed">
<div id="box" style="width:100px; height:50px"><div id="fit" style="width:100px; height:50px"></div></div>
<div id="over" style="width:100px; height:20px"><div id="wide" style="width:150px; height:10px"></div></div>
<div id="empty"></div>
<img src="file:///img/logo.png"><img src="file://img/logo.png"><img src="img/missing.png"><img src="SCITER:x">
</body></html>)";

std::string logoPng()
{
  return solidPng(8, 8, 1, 0, 0);
}

void mount(const std::map<std::string, std::string> &files)
{
  file_manager = &fileMgr;
  fileMgr.clear();
  std::vector<std::pair<std::string, std::string>> list(files.begin(), files.end());
  ASSERT_TRUE(fileMgr.addZipBuf("", sign_zip(make_zip(list)), true));
}

bool idle()
{
  return UiHost::hook->idle(AppWindow::appWnd, 10000);
}

// The fixture page in the window, made when the process has none yet.
void showPage()
{
  mount({{"page.html", page}, {"img/logo.png", logoPng()}});
  const bool shown = AppWindow::appWnd ? app_window.loadSkin("page.html") : app_window.create(300, 200, "page.html");
  ASSERT_TRUE(shown);
  ASSERT_TRUE(idle());
}

GtkWidget *topWidget()
{
  return gtk_widget_get_toplevel(AppWindow::appWnd);
}

std::string title()
{
  const char *t = gtk_window_get_title(GTK_WINDOW(topWidget()));
  return t ? t : "";
}

// The X id of the realized top-level window.
std::string windowXid()
{
  gtk_widget_realize(topWidget());
  gdk_display_flush(gdk_display_get_default());
  return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(topWidget())));
}

// The window's size as the X server has it ("320x150"), once both it and GTK's own size equal `expected` or after
// 30 s, with GTK run meanwhile.
std::string geometryOnceItIs(const std::string &expected)
{
  const std::string xid = windowXid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string size;
  for (;;)
  {
    while (gtk_events_pending()) gtk_main_iteration();
    size = run_command("xdotool getwindowgeometry " + xid + " | sed -n 's/^ *Geometry: //p' | tr -d '\\n'");
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(topWidget()), &w, &h);
    const bool gtkAgrees = std::to_string(w) + "x" + std::to_string(h) == expected;
    if ((size == expected && gtkAgrees) || std::chrono::steady_clock::now() > deadline) return size;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Answers the first message dialog shown with `response`, recording its text and the watchdog's enable event.
struct Answer
{
  int response;
  std::string text;
  bool watchdogEnabled = true;
  bool seen = false;
};

gboolean answerDialog(gpointer param)
{
  auto *a = static_cast<Answer *>(param);
  GList *tops = gtk_window_list_toplevels();
  for (GList *l = tops; l; l = l->next)
  {
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    gchar *text = nullptr;
    g_object_get(l->data, "text", &text, nullptr);
    a->text = text ? text : "";
    g_free(text);
    a->watchdogEnabled = watchdog->enabledEvent.check();
    a->seen = true;
    gtk_dialog_response(GTK_DIALOG(l->data), a->response);
  }
  g_list_free(tops);
  return a->seen ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}
} // namespace

// create makes the window once: a missing page fails after the window was made, a second create changes nothing.
// It runs first in its process.
TEST(AppWindow, Create)
{
  ASSERT_EQ(AppWindow::getAppWnd(), nullptr);
  mount({{"page.html", page}, {"img/logo.png", logoPng()}});
  LogCapture log;
  EXPECT_FALSE(app_window.create(300, 200, "missing.html"));
  EXPECT_NE(AppWindow::getAppWnd(), nullptr);
  EXPECT_TRUE(log.has("Couldn't get skin file missing.html"));
  HWINDOW wnd = AppWindow::getAppWnd();
  EXPECT_TRUE(app_window.create(10, 10, "page.html"));
  EXPECT_EQ(AppWindow::getAppWnd(), wnd);
  EXPECT_TRUE(app_window.loadSkin("page.html"));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(log.has("Loaded skin page.html"));
  // Both file URI forms name img/logo.png; "SCITER:" is the engine's.
  EXPECT_EQ(log.count("Resource img/logo.png not found"), 0u);
  EXPECT_TRUE(log.has("Resource img/missing.png not found"));
  EXPECT_EQ(log.count("not found"), 1u) << log.all();
}

// The lookups: ids walk the ids, other texts are selectors; the defaults for a missing element.
TEST(AppWindow, Lookups)
{
  showPage();
  LogCapture log;
  struct Row
  {
    const char *text;
    bool id;
    size_t found;
  } rows[] = {{"a_b-1", true, 1}, {"", true, 0},          {"a b", false, 0},        {"#a_b-1", false, 1},
              {".b", false, 1},   {"body div", false, 7}, {"'] , [id='y", false, 0}};
  for (const Row &r : rows)
  {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(AppWindow::isElementId(r.text), r.id);
    EXPECT_EQ(AppWindow::findElementsByIdOrSelector(r.text).size(), r.found);
  }
  EXPECT_TRUE(log.has("DOM element  not found"));
  EXPECT_TRUE(log.has("No DOM elements matching selector a b"));
  // An id holding selector text finds only an element whose id is that text.
  EXPECT_EQ(AppWindow::findElement("'] , [id='y"), nullptr);
  EXPECT_EQ(AppWindow::findElement(nullptr), nullptr);
  EXPECT_NE(AppWindow::findElement("fit", "box"), nullptr);
  EXPECT_EQ(AppWindow::findElement("fit", "over"), nullptr);

  const char *def = "default";
  EXPECT_TRUE(AppWindow::isVisible("nope"));
  EXPECT_TRUE(AppWindow::isEnabled("nope"));
  EXPECT_FALSE(AppWindow::isChecked("nope"));
  EXPECT_FALSE(AppWindow::exists("nope"));
  EXPECT_EQ(AppWindow::getValueStr("nope", def), def);
  EXPECT_EQ(AppWindow::getValueInt("nope", 7), 7);
  EXPECT_EQ(AppWindow::getValue("nope").kind, ElementValue::NONE);
  EXPECT_EQ(AppWindow::getControlState("nope"), 0u);
}

// Lookups by id follow every change of the page made through the window: new, removed, renamed and replaced
// elements, and a page loaded again; with two equal ids the first in document order is found.
TEST(AppWindow, IdLookupsFollowChanges)
{
  showPage();
  HELEMENT firstY = AppWindow::findElement("y");
  ASSERT_NE(firstY, nullptr);
  AppWindow::setHtml("empty", "<span id='fresh'>n</span><span id='y'>second y</span>");
  EXPECT_NE(AppWindow::findElement("fresh"), nullptr);
  EXPECT_EQ(AppWindow::findElement("y"), firstY);
  AppWindow::deleteElement("y", true);
  HELEMENT secondY = AppWindow::findElement("y");
  EXPECT_NE(secondY, nullptr);
  EXPECT_NE(secondY, firstY);
  AppWindow::setText("empty", "text only");
  EXPECT_EQ(AppWindow::findElement("fresh"), nullptr) << UiHost::hook->dump(AppWindow::appWnd, "#empty");
  EXPECT_EQ(AppWindow::findElement("y"), nullptr);
  AppWindow::setAttribute("x", "id", "renamed");
  EXPECT_EQ(AppWindow::findElement("x"), nullptr);
  EXPECT_NE(AppWindow::findElement("renamed"), nullptr);
  AppWindow::setOuterHtml("renamed", "<div id='outer'>o</div>");
  EXPECT_EQ(AppWindow::findElement("renamed"), nullptr);
  EXPECT_NE(AppWindow::findElement("outer"), nullptr);
  showPage();
  EXPECT_EQ(AppWindow::findElement("outer"), nullptr);
  EXPECT_NE(AppWindow::findElement("x"), nullptr);
  EXPECT_NE(AppWindow::findElement("y"), nullptr);
}

// States, styles, content and values.
TEST(AppWindow, Operations)
{
  showPage();
  EXPECT_FALSE(AppWindow::isVisible("a_b-1"));
  EXPECT_FALSE(AppWindow::isVisible("gone"));
  EXPECT_TRUE(AppWindow::isVisible("x"));
  AppWindow::hide(".b");
  EXPECT_FALSE(AppWindow::isVisible("x"));
  AppWindow::show("x");
  EXPECT_TRUE(AppWindow::isVisible("x"));
  AppWindow::display("x", false);
  EXPECT_FALSE(AppWindow::isVisible("x"));

  AppWindow::disable("ed");
  EXPECT_FALSE(AppWindow::isEnabled("ed"));
  EXPECT_TRUE(AppWindow::getControlState("ed") & STATE_DISABLED);
  AppWindow::enable("ed");
  EXPECT_TRUE(AppWindow::isEnabled("ed"));
  AppWindow::check("cb");
  EXPECT_TRUE(AppWindow::isChecked("cb"));
  AppWindow::uncheck("cb");
  EXPECT_FALSE(AppWindow::isChecked("cb"));

  // An edit holding "true" is a string; a checkbox's value is a bool.
  AppWindow::setValueStr("ed", "true");
  ElementValue v = AppWindow::getValue("ed");
  EXPECT_EQ(v.kind, ElementValue::STRING);
  EXPECT_STREQ(v.s, "true");
  EXPECT_STREQ(AppWindow::getValueStr("ed", "x"), "true");
  AppWindow::setValueBool("cb", true);
  v = AppWindow::getValue("cb");
  EXPECT_EQ(v.kind, ElementValue::BOOL);
  EXPECT_TRUE(v.b);
  AppWindow::setValueInt("ed", 42);
  EXPECT_EQ(AppWindow::getValueInt("ed", 0), 42);

  AppWindow::setHtml("y", "<b id=\"bold\">new</b>");
  EXPECT_TRUE(AppWindow::exists("bold"));
  AppWindow::setOuterHtml("y", "<span id=\"z\">z</span>");
  EXPECT_FALSE(AppWindow::exists("y"));
  EXPECT_TRUE(AppWindow::exists("z"));
  AppWindow::setAttribute("z", "title", "t");
  AppWindow::deleteElement("z", true);
  EXPECT_FALSE(AppWindow::exists("z"));
  AppWindow::setText("x", "text");
  AppWindow::setText(nullptr, "text");
  AppWindow::setText("x", nullptr);

  // hidePartialOverflow: nothing without children, a child on the edges stays, one beyond them is hidden.
  ASSERT_TRUE(idle());
  AppWindow::hidePartialOverflow("empty");
  AppWindow::hidePartialOverflow("box");
  AppWindow::hidePartialOverflow("over");
  EXPECT_TRUE(AppWindow::isVisible("fit"));
  EXPECT_FALSE(AppWindow::isVisible("wide"));
}

// Captions lose their tags; an empty one leaves the title.
TEST(AppWindow, Caption)
{
  showPage();
  struct Row
  {
    const char *text, *free;
  } rows[] = {{"<b>Game</b> launcher", " Game  launcher"}, {"a<b", "a<b"}, {"plain", "plain"}, {"<>", " "}};
  for (const Row &r : rows)
  {
    std::string out;
    AppWindow::getHtmlFreeText(r.text, out);
    EXPECT_EQ(out, r.free) << r.text;
  }
  AppWindow::setCaption("<b>Game</b> launcher");
  EXPECT_EQ(title(), " Game  launcher");
  const std::string xid = windowXid();
  EXPECT_EQ(run_command("xprop -id " + xid + " _NET_WM_NAME WM_NAME"),
            "_NET_WM_NAME(UTF8_STRING) = \" Game  launcher\"\nWM_NAME(STRING) = \" Game  launcher\"\n");
  AppWindow::setCaption("");
  AppWindow::setCaption(nullptr);
  EXPECT_EQ(title(), " Game  launcher");
}

// adjustWindowSize gives the shown window its content's size, larger or smaller than the window was made, and
// leaves a window of that size as it is.
TEST(AppWindow, AdjustToContent)
{
  showPage();
  gtk_widget_show(topWidget());
  const char *const sizes[] = {"320x240", "120x90"};
  for (const std::string size : sizes)
  {
    SCOPED_TRACE(size);
    const std::string w = size.substr(0, size.find('x')), h = size.substr(size.find('x') + 1);
    mount({{"sized.html",
            "<html><body style='margin:0'><div style='width:" + w + "px; height:" + h + "px'></div></body></html>"}});
    ASSERT_TRUE(app_window.loadSkin("sized.html"));
    ASSERT_TRUE(idle());
    LogCapture log;
    EXPECT_TRUE(app_window.adjustWindowSize());
    EXPECT_EQ(geometryOnceItIs(size), size);
    EXPECT_TRUE(log.has("Sciter content size " + size));
    EXPECT_TRUE(log.has("Resize window to " + size));
    EXPECT_TRUE(app_window.adjustWindowSize());
    EXPECT_TRUE(log.has("Window size " + size));
    EXPECT_EQ(log.count("Resize window to"), 1u) << log.all();
  }
}

// A message box shows its text exactly, pauses the watchdog while open, and answers by its buttons.
TEST(AppWindow, MessageBoxes)
{
  watchdog = new ZeWatchdog(30);
  watchdog->pingEvent.reset();
  for (int response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO})
  {
    Answer answer{response, "", true, false};
    g_timeout_add(10, answerDialog, &answer);
    const bool yes = AppWindow::questMessage("100% sure? %s %d", "caption");
    EXPECT_TRUE(answer.seen);
    EXPECT_EQ(yes, response == GTK_RESPONSE_YES);
    EXPECT_EQ(answer.text, "100% sure? %s %d");
    EXPECT_FALSE(answer.watchdogEnabled);
    EXPECT_TRUE(watchdog->enabledEvent.check());
    EXPECT_TRUE(watchdog->pingEvent.check());
  }
  Answer ok{GTK_RESPONSE_OK, "", true, false};
  g_timeout_add(10, answerDialog, &ok);
  AppWindow::infoMessage("info", nullptr);
  EXPECT_EQ(ok.text, "info");
  delete watchdog;
  watchdog = nullptr;
}
