// The module "launcher.sciter" from a script loop of 10^4 calls each (setText, setControlState by id, isVisible)
// on a 200-card page, against the same UI engine table calls made from C++ with handles found once, and the
// same script loop over a native that does nothing. Each loop addresses elements that stay in the page: the texts
// go to the cards' titles, the states to their check boxes. Runs itself under xvfb-run when there is no display.
#include "appWnd/appWindow.h"
#include "script/scriptApi.h"
#include "shell.h"

#include <fileManager.h>
#include <zenmo2/zePath.h>

#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
const int CALLS = 10000;
const int CARDS = 200;

std::string fixturePage()
{
  std::string html = "<html><body>";
  for (int i = 0; i < CARDS; ++i)
    html += "<div class='card' id='card" + std::to_string(i) + "'><span id='t" + std::to_string(i) +
            "'>title</span><input type='checkbox' id='c" + std::to_string(i) + "'></div>";
  return html + "</body></html>";
}

// The loops as root functions, so that C++ times each one whole.
const char *const script = R"(
let s = require("launcher.sciter")
let cards = array(200).map(@(_, i) $"card{i}")
let titles = array(200).map(@(_, i) $"t{i}")
let checks = array(200).map(@(_, i) $"c{i}")
::benchSetText <- function() {
  for (local i = 0; i < 10000; i++)
    s.setText(titles[i % 200], "new text")
}
::benchSetControlState <- function() {
  for (local i = 0; i < 10000; i++) {
    let on = (i / 200) & 1 ? s.STATE_CHECKED : 0
    s.setControlState(checks[i % 200], on, s.STATE_CHECKED ^ on)
  }
}
::benchIsVisible <- function() {
  local n = 0
  for (local i = 0; i < 10000; i++)
    if (s.isVisible(cards[i % 200]))
      n++
  return n == 10000
}
// The same loop shape over a native that does nothing: the script machine's and the binding's own share.
::benchNoop <- function() {
  for (local i = 0; i < 10000; i++) {
    let on = (i / 200) & 1 ? s.STATE_CHECKED : 0
    ::noop(checks[i % 200], on, s.STATE_CHECKED ^ on)
  }
}
)";

double nowUs()
{
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Nanoseconds per call of the script loop `name`, or of `direct` called CALLS times.
double scriptLoop(const char *name)
{
  const double t0 = nowUs();
  bool result = false;
  if (!run_script_func(name, &result, true)) return -1;
  return (nowUs() - t0) * 1000.0 / CALLS;
}

template <class F> double directLoop(F call)
{
  const double t0 = nowUs();
  for (int i = 0; i < CALLS; ++i) call(i);
  return (nowUs() - t0) * 1000.0 / CALLS;
}

void report(const char *what, double ours, double direct)
{
  printf("%-16s script %8.1f ns, engine table with handles %8.1f ns: %.2fx (goal at most 1.3x)\n", what, ours, direct,
         direct > 0 ? ours / direct : 0.0);
}
} // namespace

int main(int, char **argv)
{
  if (!getenv("DISPLAY"))
  {
    setenv("LD_LIBRARY_PATH", UIENGINE_DIR, 1);
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -noreset", argv[0], (char *)nullptr);
    perror("xvfb-run");
    return 1;
  }
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  gtk_init(nullptr, nullptr);

  char dir[] = "/tmp/sciterbench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string folder = dir;
  std::ofstream(folder + "/page.html") << fixturePage();
  std::ofstream(folder + "/script.nut") << script;
  FileManager files(false, true);
  file_manager = &files;
  if (!files.addFolder("", ZePath(folder))) return 1;
  AppWindow window(files);
  if (!window.create(800, 600, "page.html") || !init_script()) return 1;
  Sqrat::RootTable root(script_vm());
  bind_api_function(
      root, "noop", +[](const char *, unsigned, unsigned) {});

  UiEngineApi *api = SAPI();
  std::vector<HELEMENT> cards, titles, checks;
  for (int i = 0; i < CARDS; ++i)
  {
    cards.push_back(AppWindow::findElement(("card" + std::to_string(i)).c_str()));
    titles.push_back(AppWindow::findElement(("t" + std::to_string(i)).c_str()));
    checks.push_back(AppWindow::findElement(("c" + std::to_string(i)).c_str()));
    if (!cards.back() || !titles.back() || !checks.back()) return 1;
  }
  const std::u16string wide = u"new text";

  // Both loops then find the titles holding the new text already.
  for (HELEMENT title : titles) api->SciterSetElementText(title, wide.c_str(), uint32_t(wide.size()));
  double ours = scriptLoop("benchSetText");
  double direct =
      directLoop([&](int i) { api->SciterSetElementText(titles[i % CARDS], wide.c_str(), uint32_t(wide.size())); });
  report("setText", ours, direct);
  const auto on = [&](int i) { return (i / CARDS) & 1 ? STATE_CHECKED : 0u; };
  ours = scriptLoop("benchSetControlState");
  direct =
      directLoop([&](int i) { api->SciterSetElementState(checks[i % CARDS], on(i), STATE_CHECKED ^ on(i), true); });
  report("setControlState", ours, direct);
  std::vector<std::string> checkIds;
  for (int i = 0; i < CARDS; ++i) checkIds.push_back("c" + std::to_string(i));
  printf("%-16s window layer from C++ %8.1f ns\n", "setControlState",
         directLoop([&](int i)
                    { AppWindow::setControlState(checkIds[i % CARDS].c_str(), on(i), STATE_CHECKED ^ on(i)); }));
  long sink = 0;
  ours = scriptLoop("benchIsVisible");
  direct = directLoop(
      [&](int i)
      {
        std::u16string visibility, display;
        api->SciterGetStyleAttributeCB(cards[i % CARDS], "visibility", sciter_zestringw_getter, &visibility);
        api->SciterGetStyleAttributeCB(cards[i % CARDS], "display", sciter_zestringw_getter, &display);
        sink += long(visibility.size() + display.size());
      });
  report("isVisible", ours, direct);
  std::vector<std::string> cardIds;
  for (int i = 0; i < CARDS; ++i) cardIds.push_back("card" + std::to_string(i));
  printf("%-16s window layer from C++ %8.1f ns\n", "isVisible",
         directLoop([&](int i) { sink += AppWindow::isVisible(cardIds[i % CARDS].c_str()); }));
  // Every loop addressed elements of the page.
  if (!AppWindow::exists("c0") || !AppWindow::exists("t0")) return 1;

  printf("%-16s script %8.1f ns per call of a native that does nothing, in the setControlState loop\n", "floor",
         scriptLoop("benchNoop"));

  shutdown_script();
  file_manager = nullptr;
  unlink((folder + "/page.html").c_str());
  unlink((folder + "/script.nut").c_str());
  rmdir(dir);
  return sink == -1 ? 1 : 0;
}
