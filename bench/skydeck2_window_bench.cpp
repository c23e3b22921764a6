// The application window's DOM operations by id on a 500-element page against the same calls on the UI engine's
// table with handles found once, and loadSkin of the demo page from its pack (localization included) against
// SciterLoadHtml of the same bytes already in memory. Runs itself under xvfb-run when there is no display.
#include "appWnd/appWindow.h"
#include "shell.h"

#include <fileManager.h>
#include <localizeRes.h>
#include <ioSys/kor_memIo.h>
#include <ioSys/kor_genIo.h>
#include <zenmo2/zePath.h>

#include <gtk/gtk.h>

#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
const int CALLS = 100000;
const int LOADS = 200;
const int ELEMENTS = 500; // half text blocks, half checkboxes

std::string fixturePage()
{
  std::string html = "<html><body>";
  for (int i = 0; i < ELEMENTS / 2; ++i)
    html += "<div id='t" + std::to_string(i) + "'>text</div><input type='checkbox' id='c" + std::to_string(i) + "'>";
  return html + "</body></html>";
}

double nowUs()
{
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F> double timeIt(int count, F call)
{
  const double t0 = nowUs();
  for (int i = 0; i < count; ++i) call(i);
  return (nowUs() - t0) * 1000.0 / count; // ns per call
}

void report(const char *what, double ours, double direct, double goal)
{
  printf("%-16s by id %8.1f ns, engine table with handles %8.1f ns: %.2fx (goal at most %.1fx)\n", what, ours, direct,
         direct > 0 ? ours / direct : 0.0, goal);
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
  file_manager = &fileMgr;
  if (!fileMgr.addZip("", ZePath(std::string(SKYDECK_DIR "/launcherr.dat")), FileManager::Skip))
  {
    fprintf(stderr, "can't mount the demo pack %s/launcherr.dat\n", SKYDECK_DIR);
    return 1;
  }
  if (!app_window.create(560, 340, "main.html")) return 1;
  UiEngineApi *api = SAPI();

  const std::string page = fixturePage();
  if (!api->SciterLoadHtml(AppWindow::appWnd, (const uint8_t *)page.data(), (uint32_t)page.size(), nullptr)) return 1;
  std::vector<std::string> texts, checks;
  std::vector<HELEMENT> textHandles, checkHandles;
  for (int i = 0; i < ELEMENTS / 2; ++i)
  {
    texts.push_back("t" + std::to_string(i));
    checks.push_back("c" + std::to_string(i));
    textHandles.push_back(AppWindow::findElement(texts.back().c_str()));
    checkHandles.push_back(AppWindow::findElement(checks.back().c_str()));
    if (!textHandles.back() || !checkHandles.back()) return 1;
  }
  const size_t n = texts.size();
  const std::u16string wide = u"new text";

  double ours = timeIt(CALLS, [&](int i) { AppWindow::setText(texts[i % n].c_str(), "new text"); });
  double direct = timeIt(CALLS, [&](int i) {
    api->SciterSetElementText(textHandles[i % n], wide.c_str(), (uint32_t)wide.size());
  });
  report("setText", ours, direct, 1.3);
  // Every call changes a state: each pass over the checkboxes flips them all.
  const auto on = [&](int i) { return (i / (int)n) & 1 ? STATE_CHECKED : 0u; };
  ours = timeIt(CALLS, [&](int i) { AppWindow::setControlState(checks[i % n].c_str(), on(i), STATE_CHECKED ^ on(i)); });
  direct = timeIt(CALLS, [&](int i) {
    api->SciterSetElementState(checkHandles[i % n], STATE_CHECKED ^ on(i), on(i), true);
  });
  report("setControlState", ours, direct, 1.3);
  long sink = 0;
  ours = timeIt(CALLS, [&](int i) { sink += AppWindow::getValue(checks[i % n].c_str()).kind; });
  direct = timeIt(CALLS, [&](int i) {
    VALUE v;
    api->ValueInit(&v);
    api->SciterGetValue(checkHandles[i % n], &v);
    sink += v.t;
    api->ValueClear(&v);
  });
  report("getValue", ours, direct, 1.3);

  // The demo page as loadSkin hands it to the engine: localized, from the pack.
  MemGeneralLoadCB *file = fileMgr.getFileHandle("main.html");
  if (!file) return 1;
  InPlaceMemLoadCB *localized = localize_mem(file, false);
  const std::vector<uint8_t> bytes(localized->data(), localized->data() + localized->size());
  delete localized;
  ours = timeIt(LOADS, [&](int) { app_window.loadSkin("main.html"); });
  direct = timeIt(LOADS, [&](int) {
    api->SciterLoadHtml(AppWindow::appWnd, bytes.data(), (uint32_t)bytes.size(), nullptr);
  });
  printf("%-16s from the pack %8.1f us, SciterLoadHtml from memory %8.1f us: %.2fx (goal at most 1.2x)\n", "loadSkin",
         ours / 1000.0, direct / 1000.0, direct > 0 ? ours / direct : 0.0);
  return sink == -1 ? 1 : 0;
}
