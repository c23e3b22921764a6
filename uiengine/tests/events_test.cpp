// Event routing, built-in controls, behaviours, focus, timers and input through the test hook and the X server.
#include "uiHost.h"

#include "kor_testSupport.h"

#include <chrono>
#include <functional>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace
{
// Gives "null", "#id", or the tag name for an element without an id. That is why the expected logs
// mix entries such as "#d" with "html", "body" and "caption".
std::string nameOf(HELEMENT he)
{
  if (!he) return "null";
  std::string id;
  UiHost::api->SciterGetAttributeByNameCB(
      he, "id", [](const char16_t *s, uint32_t n, void *p) { *static_cast<std::string *>(p) = utf8(s, n); }, &id);
  if (!id.empty()) return "#" + id;
  std::string tag;
  UiHost::api->SciterGetElementType(
      he, [](const char *s, uint32_t n, void *p) { static_cast<std::string *>(p)->assign(s, n); }, &tag);
  return tag;
}

std::string hex(uint32_t v)
{
  // 16 characters are enough: "0x", at most eight digits for 32 bits, and the closing null.
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Records what it receives as "name group:command flags target".
class Recorder : public sciter::event_handler
{
public:
  // The log is kept by reference, so several recorders write into one list and their entries show
  // the order across handlers. The list must outlive the recorder.
  Recorder(std::string n, uint32_t g, std::vector<std::string> &l) : name(std::move(n)), groups(g), log(l) {}
  bool subscription(HELEMENT, uint32_t &g) override
  {
    g = groups;
    return true;
  }
  void attached(HELEMENT he) override { log.push_back(name + " attached " + nameOf(he)); }
  void detached(HELEMENT he) override { log.push_back(name + " detached " + nameOf(he)); }
  // The event is logged before onMouse runs, so it is on record even if the callback reloads the
  // page. An unset onMouse is not called, and the result is then false.
  bool handle_mouse(HELEMENT, MOUSE_PARAMS &p) override
  {
    add(1, p.cmd, p.target, p.button_state);
    return onMouse && onMouse(p);
  }
  bool handle_focus(HELEMENT, FOCUS_PARAMS &p) override
  {
    add(4, p.cmd, p.target, 0);
    return false;
  }
  bool handle_event(HELEMENT, BEHAVIOR_EVENT_PARAMS &p) override
  {
    add(256, p.cmd, p.heTarget, 0);
    return false;
  }
  // Timer calls are counted instead of logged. The result decides whether the timer goes on, so a
  // test stops it by setting keepTimer to false.
  bool handle_timer(HELEMENT, TIMER_PARAMS &p) override
  {
    ++timerCalls;
    lastTimer = p.timerId;
    return keepTimer;
  }

  std::string name;
  uint32_t groups;
  std::vector<std::string> &log;
  // Lets a test act in the middle of the dispatch, for example by reloading the page. It stays
  // empty unless a test sets it.
  std::function<bool(MOUSE_PARAMS &)> onMouse;
  bool keepTimer = true;
  int timerCalls = 0;
  uintptr_t lastTimer = 0;

private:
  // The low byte of cmd is the command and the rest are flags, so 0x104 in group 1 on #d is
  // written as "1:4 0x100 #d". The button state is added only above 1, which keeps presses of the
  // main button short; the right button shows as "b=2".
  void add(uint32_t group, uint32_t cmd, HELEMENT target, uint32_t buttons)
  {
    std::string e = name + " " + std::to_string(group) + ":" + std::to_string(cmd & 0xFF) + " " + hex(cmd & ~0xFFu) +
                    " " + nameOf(target);
    if (buttons > 1) e += " b=" + std::to_string(buttons);
    log.push_back(e);
  }
};

// Without the hover traffic: mouse enter, leave and move.
std::vector<std::string> presses(const std::vector<std::string> &log)
{
  // The spaces around the pattern matter: " 1:0 " drops a mouse enter but keeps "256:0", the
  // button event. Entries about attaching and detaching pass through as well.
  std::vector<std::string> out;
  for (const std::string &e : log)
    if (e.find(" 1:0 ") == std::string::npos && e.find(" 1:1 ") == std::string::npos &&
        e.find(" 1:2 ") == std::string::npos)
      out.push_back(e);
  return out;
}

class UiEvents : public UiHost
{
protected:
  void SetUp() override
  {
    UiHost::SetUp();
    // Pages name these recorders in a behavior attribute or style. One recorder serves all
    // elements that use its name, so its counters and log entries are shared between them.
    behaviors["rec"] = &rec;
    behaviors["foc"] = &foc;
    behaviors["tim"] = &tim;
  }
  void TearDown() override
  {
    // Detached with the same procedure and object it was attached with, before the base class
    // takes its turn.
    api->SciterWindowDetachEventHandler(wnd, sciter::event_handler::element_proc, &win);
    UiHost::TearDown();
  }
  // The order matters: loading attaches the page's behaviours, which log entries of their own, so
  // the log is cleared last and a test starts from an empty one. Tests may call this repeatedly;
  // the expected lists hold one window entry per event, not one per load.
  void loadWithWindowHandler(const std::string &html, uint32_t subscription = HANDLE_MOUSE | HANDLE_BEHAVIOR_EVENT)
  {
    load(html);
    api->SciterWindowAttachEventHandler(wnd, sciter::event_handler::element_proc, &win, subscription);
    log.clear();
  }
  // The hook answers "ok" or a line that starts with "error" and gives the reason, which the tests
  // compare word for word.
  std::string cmd(const std::string &line) { return hook->command(wnd, line.c_str()); }
  // Writes the type number, a colon and the content: "5:a" for a string, "2:1" for a checked
  // checkbox. Keeping the type lets a test see that a value kept its kind. A value that is neither
  // string nor integer has nothing after the colon.
  std::string valueText(const char *selector)
  {
    VALUE v;
    api->ValueInit(&v);
    api->SciterGetValue(find(selector), &v);
    std::string out = std::to_string(v.t) + ":";
    const char16_t *chars = nullptr;
    uint32_t n = 0;
    int32_t i = 0;
    if (api->ValueStringData(&v, &chars, &n) == HV_OK)
      out += utf8(chars, n);
    else if (api->ValueIntData(&v, &i) == HV_OK)
      out += std::to_string(i);
    api->ValueClear(&v);
    return out;
  }
  uint32_t state(const char *selector)
  {
    uint32_t bits = 0;
    api->SciterGetElementState(find(selector), &bits);
    return bits;
  }

  bool isOpen(const char *selector) { return (state(selector) & STATE_OWNS_POPUP) != 0; }
  // The index of the row the keys or the pointer mark, or -1.
  int currentRow(const char *select)
  {
    // Indexes count from 0 in page order, while the nth-of-type selectors in the tests count from
    // 1, so option:nth-of-type(3) is row 2 here.
    const std::vector<HELEMENT> rows = all((std::string(select) + " option").c_str());
    for (size_t i = 0; i < rows.size(); ++i)
    {
      uint32_t bits = 0;
      api->SciterGetElementState(rows[i], &bits);
      if (bits & STATE_CURRENT) return (int)i;
    }
    return -1;
  }
  // Collects the matches in the order in which they are reported. The callback returns false to
  // carry on; that is what makes the selection run to its end.
  std::vector<HELEMENT> all(const char *selector)
  {
    std::vector<HELEMENT> out;
    api->SciterSelectElements(
        root(), selector,
        [](HELEMENT he, void *p)
        {
          static_cast<std::vector<HELEMENT> *>(p)->push_back(he);
          return false;
        },
        &out);
    return out;
  }
  // The change events the window handler saw since the log was cleared.
  int changes(const char *id) { return (int)std::count(log.begin(), log.end(), std::string("win 256:5 0x0 ") + id); }
  // The indexes of the rows inside the window, each checked to lie inside it.
  std::vector<int> shownRows(const char *select)
  {
    // A row whose box ends at or above the window's top edge counts as not shown. Any other row
    // has to lie wholly inside the window, so a row that sticks out fails the test here and is
    // still listed.
    std::vector<int> out;
    const std::vector<HELEMENT> rows = all((std::string(select) + " option").c_str());
    for (size_t i = 0; i < rows.size(); ++i)
    {
      const RECT r = box(rows[i]);
      if (r.bottom <= 0) continue;
      EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= windowWidth && r.bottom <= windowHeight) << "row " << i;
      out.push_back((int)i);
    }
    return out;
  }

  // Declared before the recorders because they bind to it: members are built in this order and
  // destroyed in reverse.
  std::vector<std::string> log;
  // Its own group mask is 0; the groups it listens to are given when loadWithWindowHandler
  // attaches it to the window.
  Recorder win{"win", 0, log};
  Recorder rec{"rec", HANDLE_MOUSE | HANDLE_BEHAVIOR_EVENT, log};
  Recorder foc{"foc", HANDLE_FOCUS, log};
  Recorder tim{"tim", HANDLE_TIMER, log};
};

TEST_F(UiEvents, ClickSequences)
{
  struct Row
  {
    const char *name;
    const char *page;
    std::vector<std::string> actions;
    // When false, enter, leave and move entries are filtered out before the comparison.
    bool all; // with the hover traffic
    std::vector<std::string> events;
  };
  // In the first row rec gets every event twice, with flag 0x100 and then without, and the window
  // hears it last. Commands 4, 3 and 255 are press, release and click. Button, checkbox and radio
  // rows carry 0x200 on them, while edits and plain elements do not. Choosing another radio
  // reports the new one alone, and the right button gives a press and a release but no click.
  const Row rows[] = {
      {"div with a span",
       "<div id='d' behavior='rec' onClick='f'><span id='s'>x</span></div>",
       {"click #s"},
       true,
       {"win 1:0 0x0 html", "win 1:0 0x0 body", "rec 1:0 0x100 #d",   "rec 1:0 0x0 #d",   "win 1:0 0x0 #d",
        "rec 1:0 0x100 #s", "rec 1:0 0x0 #s",   "win 1:0 0x0 #s",     "rec 1:2 0x100 #s", "rec 1:2 0x0 #s",
        "win 1:2 0x0 #s",   "rec 1:4 0x100 #s", "rec 1:4 0x0 #s",     "win 1:4 0x0 #s",   "rec 1:3 0x100 #s",
        "rec 1:3 0x0 #s",   "win 1:3 0x0 #s",   "rec 1:255 0x100 #s", "rec 1:255 0x0 #s", "win 1:255 0x0 #s"}},
      {"button",
       "<button id='b'>Go</button>",
       {"click #b"},
       false,
       {"win 1:4 0x200 #b", "win 1:3 0x200 #b", "win 1:255 0x200 #b", "win 256:0 0x0 #b"}},
      {"checkbox",
       "<input id='c' type='checkbox'>",
       {"click #c"},
       false,
       {"win 1:4 0x200 #c", "win 1:3 0x200 #c", "win 1:255 0x200 #c", "win 256:2 0x0 #c"}},
      {"radio in a group",
       "<input id='r1' type='radio' name='g'><input id='r2' type='radio' name='g'>",
       {"click #r1", "click #r2"},
       false,
       {"win 1:4 0x200 #r1", "win 1:3 0x200 #r1", "win 1:255 0x200 #r1", "win 256:2 0x0 #r1", "win 1:4 0x200 #r2",
        "win 1:3 0x200 #r2", "win 1:255 0x200 #r2", "win 256:2 0x0 #r2"}},
      {"select change",
       "<select id='s'><option value='a'>A</option><option value='b'>B</option></select>",
       {"choose #s 1"},
       false,
       {"win 256:5 0x0 #s"}},
      {"edit keystroke",
       "<input id='e'>",
       {"click #e", "key x"},
       false,
       {"win 1:4 0x0 #e", "win 1:3 0x0 #e", "win 1:255 0x0 #e", "win 256:4 0x0 #e"}},
      {"editable select",
       "<select id='es' editable><option>A</option></select>",
       {"click #es caption", "key z"},
       false,
       {"win 1:4 0x0 caption", "win 1:3 0x0 caption", "win 1:255 0x0 caption", "win 256:4 0x0 caption"}},
      {"right button",
       "<div id='d' style='height:20px'></div>",
       {"click #d 3"},
       false,
       {"win 1:4 0x0 #d b=2", "win 1:3 0x0 #d b=2"}},
  };
  for (const Row &r : rows)
  {
    loadWithWindowHandler(std::string("<html><body>") + r.page + "</body></html>");
    // Actions run in order on one page, so "key x" reaches the edit that the click before it
    // focused.
    for (const std::string &a : r.actions) EXPECT_EQ(cmd(a), "ok") << r.name << ": " << a;
    EXPECT_EQ(r.all ? log : presses(log), r.events) << r.name;
  }
  // After the rows: the radio group holds one choice, the values read back.
  loadWithWindowHandler("<html><body><input id='r1' type='radio' name='g'><input id='r2' type='radio' name='g'>"
                        "<input id='c' type='checkbox'><select id='s'><option value='a'>A</option><option "
                        "value='b'>B</option></select><input id='e' value='v'></body></html>");
  // Choosing r2 must clear r1, because both carry the same name. The events in the table above
  // cannot show that, so the states are read here.
  cmd("click #r1");
  cmd("click #r2");
  EXPECT_EQ(state("#r1") & STATE_CHECKED, 0u);
  EXPECT_EQ(state("#r2") & STATE_CHECKED, STATE_CHECKED);
  EXPECT_EQ(valueText("#c"), "2:0");
  cmd("click #c");
  EXPECT_EQ(valueText("#c"), "2:1");
  // A select with nothing chosen yet reports its first option. Its value is the option's value
  // attribute, while the caption shows the option's text, hence "b" here against "B" in the dump.
  EXPECT_EQ(valueText("#s"), "5:a");
  cmd("choose #s 1");
  EXPECT_EQ(valueText("#s"), "5:b");
  EXPECT_NE(dump("#s caption").find("text=\"B\""), std::string::npos);
  cmd("click #e");
  // Typed text goes in behind the text already there, so "v" becomes "vxy".
  cmd("key xy");
  EXPECT_EQ(valueText("#e"), "5:vxy");
  // Named keys: Space types a space, Enter is no key of a one-line edit, and text that only looks like a name types.
  EXPECT_EQ(cmd("key <Space>"), "ok");
  EXPECT_EQ(cmd("key <Enter>"), "error no focused control takes <Enter>");
  EXPECT_EQ(cmd("key <Tab>"), "ok");
  // The space from <Space> and then the five characters of "<Tab>" follow "vxy". The refused
  // <Enter> left nothing behind.
  EXPECT_EQ(valueText("#e"), "5:vxy <Tab>");
}

TEST_F(UiEvents, CheckboxValueKeepsTheTypeItWasSetWith)
{
  loadWithWindowHandler("<html><body><input id='c' type='checkbox'></body></html>");
  VALUE v;
  api->ValueInit(&v);
  // The string replaces a value that would read back as an integer type, "2:0", on an untouched
  // checkbox. Reading it again must give the string and not a converted flag.
  api->ValueStringDataSet(&v, u"true", 4, 0);
  api->SciterSetValue(find("#c"), &v);
  api->ValueClear(&v);
  EXPECT_EQ(valueText("#c"), "5:true");
}

TEST_F(UiEvents, DisabledAndHiddenElementsTakeNoClicks)
{
  loadWithWindowHandler("<html><body><button id='b'>Go</button><div id='h' style='visibility:hidden'>h</div>"
                        "<div id='n' style='display:none'>n</div><div id='p'><button id='inner'>x</button></div>"
                        "</body></html>");
  api->SciterSetElementState(find("#b"), STATE_DISABLED, 0, true);
  // Disables the container, not the button in it: a disabled ancestor is enough for the hook to
  // refuse a click on #inner.
  api->SciterSetElementState(find("#p"), STATE_DISABLED, 0, true);
  EXPECT_EQ(cmd("click #b"), "error #b is disabled");
  EXPECT_EQ(cmd("click #inner"), "error #inner is disabled");
  EXPECT_EQ(cmd("click #h"), "error #h is hidden");
  EXPECT_EQ(cmd("click #n"), "error #n is hidden");
  EXPECT_EQ(cmd("click #missing"), "error no element matches #missing");
  // The hook refuses before it sends anything, so not even a hover entry may have been logged.
  EXPECT_TRUE(log.empty());
}

TEST_F(UiEvents, ClickFailsWhenSomethingElseIsOnTop)
{
  // The absolutely placed #over covers #under from the top left corner, 300 wide and as high as
  // #under. The hook must notice that the click would land on another element and name the one it
  // hits.
  loadWithWindowHandler("<html><body style='margin:0'><div id='under' style='height:40px'></div><div id='over' "
                        "style='position:absolute;left:0;top:0;width:300px;height:40px'></div></body></html>");
  EXPECT_EQ(cmd("click #under"), "error click #under hits #over");
}

TEST_F(UiEvents, FocusLossReachesOnlyFocusSubscribers)
{
  loadWithWindowHandler("<html><body><input id='a' behavior='foc'><input id='b'></body></html>");
  api->SciterSetElementState(find("#a"), STATE_FOCUS, 0, false);
  api->SciterSetElementState(find("#b"), STATE_FOCUS, 0, false);
  EXPECT_EQ(state("#a") & STATE_FOCUS, 0u);
  // The list is exact: #a hears its loss in two passes, with 0x100 and then without. Gaining the
  // focus logs nothing for it, and the window handler, attached for mouse and behaviour events,
  // sees none of this.
  EXPECT_EQ(log, (std::vector<std::string>{"foc 4:3 0x100 #a", "foc 4:3 0x0 #a"}));
}

TEST_F(UiEvents, BehaviorsAskTheHostOnceAndDetach)
{
  loadWithWindowHandler("<html><head><style>.c { behavior: rec }</style></head><body><div id='a' "
                        "behavior='rec'></div><div id='x' behavior='unknown'></div><p id='c' class='c'></p>"
                        "<button id='bt' behavior='button'>b</button><div id='box'><div id='in' behavior='rec'></div>"
                        "</div></body></html>");
  // Requests come in page order, whether the name stands in an attribute or in a style rule.
  // "button" is missing from the list because it is built in and the host is not asked for it.
  EXPECT_EQ(behaviorAsks, (std::vector<std::string>{"a:rec", "x:unknown", "c:rec", "in:rec"}));
  EXPECT_EQ(cmd("click #x"), "ok");
  // Press, release and click, heard by the window alone. The host had nothing for "unknown", so
  // the element acts like one without a behaviour.
  EXPECT_EQ(presses(log).size(), 3u) << "plain element: only the window sees the press";

  log.clear();
  // Detaching an element tells its handler at once. Replacing the content of #box detaches #in
  // before #new is attached, and the next load detaches what the page still holds, #c and then
  // #new.
  api->SciterDetachElement(find("#a"));
  const std::string html = "<span id='new' behavior='rec'></span>";
  api->SciterSetElementHtml(find("#box"), reinterpret_cast<const uint8_t *>(html.data()), (uint32_t)html.size(),
                            SIH_REPLACE_CONTENT);
  load("<html><body></body></html>");
  EXPECT_EQ(log, (std::vector<std::string>{"rec detached #a", "rec detached #in", "rec attached #new",
                                           "rec detached #c", "rec detached #new"}));
  // Elements from a fragment ask the host just as those of a loaded page do.
  EXPECT_EQ(behaviorAsks.back(), "new:rec");
}

TEST_F(UiEvents, SubscriptionsFilterGroups)
{
  loadWithWindowHandler("<html><body><button id='b' behavior='tim'>b</button></body></html>", HANDLE_BEHAVIOR_EVENT);
  EXPECT_EQ(cmd("click #b"), "ok");
  // The click still sends its mouse events, but the window subscribed to behaviour events alone
  // and tim to timers, so a single entry is left.
  EXPECT_EQ(log, (std::vector<std::string>{"win 256:0 0x0 #b"}));
}

TEST_F(UiEvents, TraverseCloseOpenDropDown)
{
  loadWithWindowHandler("<html><body><select id='s'><option>A</option><option>B</option></select></body></html>");
  ASSERT_EQ(cmd("click #s"), "ok");
  EXPECT_NE(dump("#s").find(" open"), std::string::npos);
  HELEMENT focus = nullptr;
  api->SciterGetFocusElement(wnd, &focus);
  ASSERT_EQ(focus, find("#s"));
  // A hand-made button release aimed at the select itself. Sent through SciterTraverseUIEvent, it
  // must close the open list without any pointer input.
  MOUSE_PARAMS p{};
  p.cmd = MOUSE_UP;
  p.target = focus;
  p.button_state = MAIN_MOUSE_BUTTON;
  bool processed = false;
  EXPECT_TRUE(api->SciterTraverseUIEvent(HANDLE_MOUSE, &p, &processed));
  EXPECT_EQ(dump("#s").find(" open"), std::string::npos);
}

TEST_F(UiEvents, HandlersMayReloadOrDetachDuringDispatch)
{
  loadWithWindowHandler("<html><body><button id='b'>b</button></body></html>");
  // Replaces the page while the press is still being handled, so the element under the click is
  // gone when release and click follow. The command must still finish, with the new page in place.
  win.onMouse = [&](MOUSE_PARAMS &p)
  {
    if ((p.cmd & 0xFF) == MOUSE_DOWN) load("<html><body><p id='after'></p></body></html>");
    return false;
  };
  EXPECT_EQ(cmd("click #b"), "ok");
  EXPECT_NE(find("#after"), nullptr);

  // Cleared first, otherwise the press on the next page would reload it as well.
  win.onMouse = nullptr;
  rec.onMouse = [&](MOUSE_PARAMS &p)
  {
    HELEMENT parent = nullptr;
    api->SciterGetParentElement(p.target, &parent);
    // Masking with 0xFF makes this react to the press whatever flags it carries, so it can run
    // more than once for one press. The parent check skips the detach when the target has none.
    if ((p.cmd & 0xFF) == MOUSE_DOWN && parent) api->SciterDetachElement(parent);
    return false;
  };
  loadWithWindowHandler("<html><body><div id='outer'><div id='d' behavior='rec' style='height:20px'>x</div></div>"
                        "</body></html>");
  EXPECT_EQ(cmd("click #d"), "ok");
  EXPECT_EQ(find("#outer"), nullptr);
}

// Timers run through GLib's clock in the pump that the shell runs.
TEST_F(UiEvents, TimerFiresInThePumpUntilItsHandlerSaysStop)
{
  // Turns the manual clock off, so the timer depends on real time passing in the main loop.
  setenv("UISTAND_MANUAL_CLOCK", "0", 1);
  loadWithWindowHandler("<html><body><div id='t' behavior='tim'></div></body></html>");
  tim.keepTimer = false;
  ASSERT_EQ(api->SciterSetTimer(find("#t"), 50, 7), SCDOM_OK);
  // Runs the main loop for about ms milliseconds. An iteration blocks until some source is ready,
  // so a one-shot 5 ms timeout is added before each one; without it a quiet loop could sleep past
  // the end time.
  const auto pump = [](int ms)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
    {
      g_timeout_add(
          5, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
      g_main_context_iteration(nullptr, TRUE);
    }
  };
  // A generous limit for slow machines. The loop ends at the first call, so a normal run does not
  // wait that long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tim.timerCalls == 0 && std::chrono::steady_clock::now() < deadline) pump(10);
  EXPECT_EQ(tim.timerCalls, 1);
  EXPECT_EQ(tim.lastTimer, 7u);
  // 300 ms would hold six more periods of 50 ms. The count must stay at 1 because the handler
  // returned false.
  pump(300);
  EXPECT_EQ(tim.timerCalls, 1);
}

TEST_F(UiEvents, ManualClockTimers)
{
  setenv("UISTAND_MANUAL_CLOCK", "1", 1);
  loadWithWindowHandler("<html><body><div id='t' behavior='tim'></div><div id='u' behavior='tim'></div>"
                        "</body></html>");
  // With the manual clock time moves through the advance command: 14999 fires nothing, and 1 more
  // reaches the period of 15000. A single advance of 30000 then delivers both periods it spans,
  // bringing the count to 3.
  ASSERT_EQ(api->SciterSetTimer(find("#t"), 15000, 102), SCDOM_OK);
  EXPECT_EQ(cmd("advance 14999"), "ok");
  EXPECT_EQ(tim.timerCalls, 0);
  cmd("advance 1");
  EXPECT_EQ(tim.timerCalls, 1);
  cmd("advance 30000");
  EXPECT_EQ(tim.timerCalls, 3);
  EXPECT_EQ(tim.lastTimer, 102u);

  // A false result stops it; a period of 0 stops it; detaching the element stops it.
  tim.keepTimer = false;
  // This call is still made, as the fourth, and its false result is what stops the timer. The
  // 60000 after it would have held four more.
  cmd("advance 15000");
  EXPECT_EQ(tim.timerCalls, 4);
  cmd("advance 60000");
  EXPECT_EQ(tim.timerCalls, 4);
  tim.keepTimer = true;
  // Timers are told apart by element and id. Timer 1 is cancelled by setting it again with period
  // 0, and timer 2 goes with its element. Either one left alive would fire ten times in the 1000
  // below.
  api->SciterSetTimer(find("#t"), 100, 1);
  api->SciterSetTimer(find("#t"), 0, 1);
  api->SciterSetTimer(find("#u"), 100, 2);
  api->SciterDetachElement(find("#u"));
  cmd("advance 1000");
  EXPECT_EQ(tim.timerCalls, 4);
  // The variable belongs to the whole process, so this also leaves the clock off for tests that
  // run later. The advance command must now refuse instead of quietly doing nothing.
  setenv("UISTAND_MANUAL_CLOCK", "0", 1);
  EXPECT_EQ(cmd("advance 1"), "error the manual clock is off (UISTAND_MANUAL_CLOCK=1)");
}

// Real pointer input through the X server takes the same path as the hook's click.
class UiXInput : public UiEvents
{
protected:
  // Moves the pointer to the element's centre and runs the xdotool actions, then pumps until the window handler
  // has seen count events (or 20 s pass).
  void xdo(const std::string &actions, size_t count)
  {
    GtkWidget *top = gtk_widget_get_toplevel(wnd);
    const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(top));
    int status = 0;
    std::string geo = run_command("xdotool getwindowgeometry " + std::to_string(xid), &status);
    ASSERT_EQ(status, 0) << geo;
    // The output holds "Position: 12,34", and 10 is the length of "Position: ". atoi stops at the
    // comma, giving 12, and the second call starts right behind it, giving 34.
    const size_t at = geo.find("Position: ");
    ASSERT_NE(at, std::string::npos) << geo;
    originX = atoi(geo.c_str() + at + 10);
    originY = atoi(geo.c_str() + geo.find(',', at) + 1);
    run_command("xdotool " + actions, &status);
    ASSERT_EQ(status, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Hover entries do not count towards count, since the real pointer may cause any number of
    // them. A count of 0 skips the wait, which suits actions that log nothing.
    while (presses(log).size() < count && std::chrono::steady_clock::now() < deadline)
    {
      // Wakes the blocking iteration after 5 ms, so the deadline is checked even when no input
      // arrives.
      g_timeout_add(
          5, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
      g_main_context_iteration(nullptr, TRUE);
    }
    idle();
  }
  // Turns an element's middle into screen coordinates for xdotool. With the window at 12,34 and a
  // box from 0,55 to 120,125 the result is "72 124". It uses the origin stored by an earlier xdo
  // call, because the argument is built before the new call reads the position.
  std::string centre(const char *selector)
  {
    RECT r = box(find(selector));
    return std::to_string(originX + (r.left + r.right) / 2) + " " + std::to_string(originY + (r.top + r.bottom) / 2);
  }
  // Has to run before centre() is used: the harmless xdo at the end fills in originX and originY,
  // which are 0 until then.
  void mapWindow()
  {
    gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(wnd)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gtk_widget_get_mapped(wnd) && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, FALSE);
    ASSERT_TRUE(idle());
    xdo("getmouselocation", 0); // the window's origin
  }
  // Pumps the main loop until done() holds or 20 s pass; whether it holds.
  bool pumpUntil(const std::function<bool()> &done)
  {
    // The condition is tested before the first iteration, so one that already holds returns at
    // once, and it is tested again after a timeout. Used for effects that leave no entry in the
    // log for xdo to wait on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline)
    {
      g_timeout_add(
          5, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
      g_main_context_iteration(nullptr, TRUE);
    }
    return done();
  }
  int originX = 0, originY = 0;
};

TEST_F(UiXInput, RealClickGivesTheHookSequence)
{
  const char *page = "<html><body><button id='b'>Go</button><div id='d1' style='height:30px'>one</div><div id='d2' "
                     "style='height:30px'>two</div></body></html>";
  loadWithWindowHandler(page);
  ASSERT_EQ(cmd("click #b"), "ok");
  const std::vector<std::string> viaHook = log;

  // Loads the same page afresh, so the real click starts from the state in which the hook's click
  // started.
  loadWithWindowHandler(page);
  mapWindow();
  // Drops whatever was logged while the window came up.
  log.clear();
  // Four entries end the wait: press, release, click and the button's own event. Hover traffic is
  // left out of the comparison, as the real pointer's path differs from the hook's.
  xdo("mousemove " + centre("#b") + " click 1", 4);
  EXPECT_EQ(presses(log), presses(viaHook));

  // Pressed on one element and released on another: no click.
  log.clear();
  xdo("mousemove " + centre("#d1") + " mousedown 1 mousemove " + centre("#d2") + " mouseup 1", 2);
  EXPECT_EQ(presses(log), (std::vector<std::string>{"win 1:4 0x0 #d1", "win 1:3 0x0 #d2"}));

  // A disabled button gets the press but gives no behaviour event.
  api->SciterSetElementState(find("#b"), STATE_DISABLED, 0, true);
  log.clear();
  // Needs the real pointer because the hook refuses to click a disabled element. The mouse entries
  // carry 0x0 here and not the 0x200 of the enabled button, and no 256:0 follows.
  xdo("mousemove " + centre("#b") + " click 1", 3);
  EXPECT_EQ(presses(log), (std::vector<std::string>{"win 1:4 0x0 #b", "win 1:3 0x0 #b", "win 1:255 0x0 #b"}));
}
} // namespace

namespace
{
// The launcher window's size, with a speed-limit select in the page's last line.
class UiSelect : public UiEvents
{
protected:
  void SetUp() override
  {
    // Set before the base class runs, so the larger size is in place when it sets up the window.
    windowWidth = 900;
    windowHeight = 510;
    UiEvents::SetUp();
  }
  // The 18px padding and the 440px block put the footer at 458 in a window 510 high. That leaves
  // about 50px for the select and anything below it, too little for its four rows, so the list has
  // to open upward.
  void loadLimitPage()
  {
    loadWithWindowHandler(
        "<html><head><style>html { background-color: #1f2a36; }"
        "body { margin: 0; padding: 0; background-color: #1f2a36; color: #e8e8e8; font-family: \"DejaVu Sans\";"
        " font-size: 13px; } #page { min-width: 852px; padding: 18px 24px 16px 24px; } #above { height: 440px; }"
        "#footer { color: #7f93a8; font-size: 12px; }"
        "#limit { min-width: 110px; color: #1f2a36; background-color: #e8e8e8; border: 1px solid #3d566e; }"
        "</style></head><body><div id='page'><div id='above'>The page</div><div id='footer'>Download speed "
        "<select id='limit' onChangeEvent='demo.limit'><option value='0'>No limit</option><option "
        "value='2097152'>2 MiB/s</option><option value='5242880'>5 MiB/s</option><option value='10485760'>10 "
        "MiB/s</option></select></div></div></body></html>");
  }
};

TEST_F(UiSelect, EachRowByMouseFromAListThatOpensUpward)
{
  loadLimitPage();
  const RECT select = box(find("#limit"));
  // Checks the premise of the test: with four rows of just 16px the list would already pass the
  // lower edge. If the page's layout changes so that they fit, the test stops here and does not go
  // on to fail for a misleading reason.
  ASSERT_GT(select.bottom + 4 * 16, windowHeight) << "the rows would fit below the select";
  struct Pick
  {
    int row;
    const char *value;
    const char *caption;
    int changes;
  };
  // Row 3 is picked twice in a row: the second pick closes the list and keeps the value but must
  // report no change. The last pick goes back to the first row, the one the page started with.
  const Pick picks[] = {{1, "2097152", "2 MiB/s", 1},
                        {2, "5242880", "5 MiB/s", 1},
                        {3, "10485760", "10 MiB/s", 1},
                        {3, "10485760", "10 MiB/s", 0},
                        {0, "0", "No limit", 1}};
  for (const Pick &p : picks)
  {
    // Cleared for each pick, so changes() counts this pick alone.
    log.clear();
    ASSERT_EQ(cmd("click #limit"), "ok");
    ASSERT_TRUE(isOpen("#limit"));
    EXPECT_EQ(shownRows("#limit"), (std::vector<int>{0, 1, 2, 3})) << "every row inside the window";
    for (HELEMENT row : all("#limit option")) EXPECT_LE(box(row).bottom, select.top) << "above the select";
    // nth-of-type counts from 1, so row 0 is option 1.
    const std::string row = "#limit option:nth-of-type(" + std::to_string(p.row + 1) + ")";
    ASSERT_EQ(cmd("click " + row), "ok") << row;
    EXPECT_FALSE(isOpen("#limit")) << row;
    EXPECT_EQ(valueText("#limit"), std::string("5:") + p.value) << row;
    EXPECT_NE(dump("#limit caption").find(std::string("text=\"") + p.caption + "\""), std::string::npos) << row;
    EXPECT_EQ(changes("#limit"), p.changes) << row;
  }
  // The select has to be where it was before five lists were opened and closed: the list lies over
  // the page and takes no room in it.
  EXPECT_EQ(box(find("#limit")).top, select.top) << "an open list moves nothing of the page";
}

TEST_F(UiSelect, EachRowByKeys)
{
  loadLimitPage();
  // Opened by mouse so that the first step, <Escape>, has a list to close. The select also has the
  // focus from here on.
  ASSERT_EQ(cmd("click #limit"), "ok");
  struct Step
  {
    const char *keys;
    const char *value;
    int changes;
    bool open;
    int current; // the row the open list marks
  };
  // Each step starts from where the one before ended. On a closed list the arrows choose at once,
  // so two Downs from row 1 report two changes, and a Down on the last row reports none. On an
  // open list keys move just the mark: <Enter><Up><Up> goes from row 3 to row 1 while the value
  // stays. Escape drops the mark, and Enter or Space takes the marked row, reporting a change when
  // it differs.
  const Step steps[] = {
      {"<Escape>", "0", 0, false, -1},
      {"<Down>", "2097152", 1, false, -1},
      {"<Down><Down>", "10485760", 2, false, -1},
      {"<Down>", "10485760", 0, false, -1},
      {"<Up>", "5242880", 1, false, -1},
      {"<Home>", "0", 1, false, -1},
      {"<End>", "10485760", 1, false, -1},
      {"<Enter>", "10485760", 0, true, 3},
      {"<Up><Up>", "10485760", 0, true, 1},
      {"<Escape>", "10485760", 0, false, -1},
      {"<Space><Home><Down>", "10485760", 0, true, 1},
      {"<Enter>", "2097152", 1, false, -1},
      {"<Space><End><Up><Space>", "5242880", 1, false, -1},
      {"<Space><Space>", "5242880", 0, false, -1},
  };
  for (const Step &s : steps)
  {
    log.clear();
    EXPECT_EQ(cmd(std::string("key ") + s.keys), "ok") << s.keys;
    EXPECT_EQ(valueText("#limit"), std::string("5:") + s.value) << s.keys;
    EXPECT_EQ(changes("#limit"), s.changes) << s.keys;
    EXPECT_EQ(isOpen("#limit"), s.open) << s.keys;
    EXPECT_EQ(currentRow("#limit"), s.current) << s.keys;
    if (s.open)
    {
      EXPECT_EQ(shownRows("#limit").size(), 4u) << s.keys;
    }
  }
  // A select takes named keys but no text, even when the text would match one of its rows.
  EXPECT_EQ(cmd("key 5"), "error no focused edit takes text");
  // The list closes with the focus; keys then reach nothing.
  EXPECT_EQ(cmd("key <Enter>"), "ok");
  // Moving the focus away closes the list without choosing, so the value from the last step must
  // still be there at the end.
  api->SciterSetElementState(find("#page"), STATE_FOCUS, 0, true);
  EXPECT_FALSE(isOpen("#limit"));
  EXPECT_EQ(cmd("key <Down>"), "error no focused control takes <Down>");
  EXPECT_EQ(valueText("#limit"), "5:5242880");
}

TEST_F(UiSelect, OpenListMatchesExpectedPicture)
{
  loadLimitPage();
  ASSERT_EQ(cmd("click #limit"), "ok");
  // Moves the pointer without pressing, so the picture shows an open list with its third row
  // marked and nothing chosen.
  ASSERT_EQ(cmd("move #limit option:nth-of-type(3)"), "ok");
  EXPECT_EQ(currentRow("#limit"), 2) << "the pointer marks the row under it";
  TempDir dir;
  const std::string actual = dir.file("select_up.png");
  ASSERT_TRUE(hook->png(wnd, actual.c_str()));
  const std::string expected = std::string(UIENGINE_PICTURES) + "/select_up.png";
  if (getenv("UISTAND_UPDATE_PICTURES")) write_file(expected, read_bytes(actual));
  // Judged as in the page pictures: a negative count means no comparison took place, and up to 200
  // differing pixels pass.
  const long diff = differingPixels(actual, expected);
  EXPECT_GE(diff, 0) << "compare could not run";
  EXPECT_LE(diff, 200);
}

// A list taller than the room on either side opens on the larger one with the rows that fit, and scrolls.
TEST_F(UiSelect, ListTallerThanTheWindowScrolls)
{
  std::string rows;
  // The options have no value attribute, so the select's value is their text, such as "row 39".
  for (int i = 0; i < 40; ++i) rows += "<option>row " + std::to_string(i) + "</option>";
  loadWithWindowHandler("<html><body><div style='height:200px'></div><select id='s'>" + rows +
                        "</select></body></html>");
  const RECT select = box(find("#s"));
  ASSERT_EQ(cmd("click #s"), "ok");
  std::vector<int> shown = shownRows("#s");
  ASSERT_GE(shown.size(), 10u);
  EXPECT_EQ(shown.front(), 0);
  EXPECT_GE(box(find("#s option")).top, select.bottom) << "below, where there is more room";
  // The rows shown must follow one another without a gap. Together with the first one being 0 this
  // makes the number shown also the index of the first row left out.
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_EQ(shown[i], shown[i - 1] + 1);
  const size_t fit = shown.size();
  // Row number fit, counted from 0, is the first one not shown, and nth-of-type counts from 1,
  // hence fit + 1. Clicking it must fail and must not scroll it into view.
  const std::string past = "#s option:nth-of-type(" + std::to_string(fit + 1) + ")";
  EXPECT_EQ(cmd("click " + past), "error " + past + " is outside the window");

  // Five steps move the list by five rows and keep the number shown. The selectors in the wheel
  // commands name a row that is visible at that moment: once row 5 is on top, option 2 is gone and
  // option 8, which is row 7, takes its place.
  EXPECT_EQ(cmd("wheel #s option:nth-of-type(2) 5"), "ok");
  shown = shownRows("#s");
  EXPECT_EQ(shown.front(), 5);
  EXPECT_EQ(shown.size(), fit);
  EXPECT_EQ(cmd("wheel #s option:nth-of-type(8) -100"), "ok");
  EXPECT_EQ(shownRows("#s").front(), 0);
  // Far more steps than there are rows: the list stops with its last row still shown, just as -100
  // stopped at row 0.
  EXPECT_EQ(cmd("wheel #s option:nth-of-type(2) 100"), "ok");
  EXPECT_EQ(shownRows("#s").back(), 39);

  EXPECT_EQ(cmd("key <Home>"), "ok");
  EXPECT_EQ(shownRows("#s").front(), 0) << "the marked row scrolls into the list";
  log.clear();
  // End marks the last row and Enter takes it. Two keys, but one change, since moving the mark on
  // an open list reports nothing.
  EXPECT_EQ(cmd("key <End><Enter>"), "ok");
  EXPECT_EQ(valueText("#s"), "5:row 39");
  EXPECT_EQ(changes("#s"), 1);
  // The list closed with the choice, so there is nothing to scroll.
  EXPECT_EQ(cmd("wheel #s 1"), "error no open list under #s");
  ASSERT_EQ(cmd("click #s"), "ok");
  EXPECT_EQ(shownRows("#s").back(), 39) << "opens with the chosen row in the list";
  EXPECT_EQ(cmd("click #s option:nth-of-type(38)"), "ok");
  EXPECT_EQ(valueText("#s"), "5:row 37");
}
} // namespace

namespace
{
// Keys and wheel steps from the X server reach a select as the hook's do.
TEST_F(UiXInput, RealKeysAndWheelReachTheSelect)
{
  std::string rows;
  for (int i = 0; i < 30; ++i) rows += "<option>row " + std::to_string(i) + "</option>";
  loadWithWindowHandler("<html><body><div style='height:250px'></div><select id='s'>" + rows +
                        "</select></body></html>");
  mapWindow();
  const auto open = [&] { return isOpen("#s"); };
  // Needs an open list: front() has no element to return when no row is shown.
  const auto firstShown = [&] { return shownRows("#s").front(); };
  // Waits for the press, release and click of the mouse that opens the list; opening adds no event
  // of its own.
  xdo("mousemove " + centre("#s") + " click 1", 3);
  ASSERT_TRUE(open());
  ASSERT_EQ(firstShown(), 0);
  // Button 5 is a wheel step down in X. It adds no press to the log, so there is nothing for xdo
  // to count and the scroll position is awaited instead.
  xdo("mousemove " + centre("#s option:nth-of-type(5)") + " click 5", 0);
  EXPECT_TRUE(pumpUntil([&] { return firstShown() == 1; })) << "the wheel scrolls the list by a row";
  log.clear();
  ASSERT_EQ(currentRow("#s"), 4) << "the row under the pointer";
  // Two Downs lead from row 4 to row 6, and Return takes it. The single change event is what ends
  // the wait.
  xdo("key Down Down Return", 1);
  EXPECT_EQ(valueText("#s"), "5:row 6");
  EXPECT_FALSE(open());
  EXPECT_EQ(log, (std::vector<std::string>{"win 256:5 0x0 #s"}));
  log.clear();
  // The list is closed now, so Up chooses the row above at once and reports it, which again gives
  // the wait one event.
  xdo("key Up", 1);
  EXPECT_EQ(valueText("#s"), "5:row 5");
  xdo("key space", 0);
  EXPECT_TRUE(pumpUntil(open)) << "space opens the list";
  xdo("key Escape", 0);
  EXPECT_TRUE(pumpUntil([&] { return !open(); })) << "escape closes it";
  // Opening with space and closing with escape must leave the choice where the Up key put it.
  EXPECT_EQ(valueText("#s"), "5:row 5");
}
} // namespace
