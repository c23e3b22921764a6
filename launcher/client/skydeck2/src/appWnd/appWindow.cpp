// The application window: the view, its page from the file manager, packed resources, and the exit path.
#include "appWindow.h"

#include "behaviours.h"
#include "linuxDesktop.h"

#include "../shellState.h"

#include <fileManager.h>
#include <localizeRes.h>

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <util/kor_delayedAction.h>
#include <zenmo2/zeFs.h>
#include <zenmo2/zeStr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>

// Set by the constructor and cleared by the destructor. It is atomic because onHttpStart reads it
// on the request thread, while the engine callbacks and RemoteBody read it to learn whether the
// window object still exists.
std::atomic<AppWindow *> AppWindow::instance{nullptr};
std::atomic<uint32_t> AppWindow::pageLoads{0};
HWINDOW AppWindow::appWnd = nullptr;
WindowHooks window_hooks;
HELEMENT AppWindow::fakeFocusTarget = nullptr;

namespace
{
// One handler serves every page. Its address is the tag given to the engine on attach and again on
// detach, so it has to outlive the window.
AppEH htmlEh;

// A remote body on its way to the main thread, for the page load that asked for it.
class RemoteBody final : public DelayedAction
{
public:
  // Copies the URL and the body, because the action runs later than the HTTP callback whose
  // references it was given.
  RemoteBody(const std::string &url, const std::vector<char> &body, uint32_t load) : url(url), body(body), load(load) {}
  void performAction() override
  {
    // Checked on delivery, not on arrival, since the page can change while the action waits. A
    // body requested under load 3 is dropped once loadSkin has counted load 4.
    if (!AppWindow::appWnd || !AppWindow::instance.load() || load != AppWindow::pageLoads.load())
    {
      logdbg("Dropped %s: its page is gone", url.c_str());
      return;
    }
    const std::u16string uri = ZeStr::utfToUnicode(url);
    SAPI()->SciterDataReady(AppWindow::appWnd, uri.c_str(), reinterpret_cast<const uint8_t *>(body.data()),
                            uint32_t(body.size()));
  }

private:
  std::string url;
  std::vector<char> body;
  uint32_t load;
};
// The window-level handler's groups: mouse and behaviour events.
constexpr uint32_t HTML_EH_SUBSCRIPTION = HANDLE_MOUSE | HANDLE_BEHAVIOR_EVENT;
// The page load that last asked for each remote URL; the HTTP thread reads it when the body arrives.
std::mutex requestLock;
std::map<std::string, uint32_t> requestLoads;
} // namespace

namespace
{
// Whether the UTF-16 text begins with the ASCII prefix, ignoring ASCII letter case.
bool startsWithNoCase(const char16_t *text, const char *prefix)
{
  for (; *prefix; prefix++, text++)
  {
    char16_t c = *text;
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    if (c != char16_t(*prefix)) return false;
  }
  return true;
}

} // namespace

// These receivers get their target through param, and the cast is unchecked: the caller must pass
// a pointer to the very string type that the receiver writes.
void sciter_zestringw_getter(const char16_t *text, uint32_t n, void *param)
{
  auto *out = static_cast<std::u16string *>(param);
  if (text)
    out->assign(text, n);
  else
    out->clear();
}

void sciter_zestringw_to_string_getter(const char16_t *text, uint32_t n, void *param)
{
  auto *out = static_cast<std::string *>(param);
  if (text)
    *out = ZeStr::unicodeToUtf(std::u16string(text, n));
  else
    out->clear();
}

void sciter_zestring_getter(const char *text, uint32_t n, void *param)
{
  // A null text forces the length to 0 too, as n characters could not be read from the empty
  // literal.
  static_cast<std::string *>(param)->assign(text ? text : "", text ? n : 0);
}

UiEngineApi *SAPI()
{
  // The static's initializer runs once, even with several threads calling. The library is never
  // closed, so the table stays valid until the process ends.
  static UiEngineApi *api = []
  {
    const std::string local = ZeFs::getCurrentExeDir().str() + "/libsciter-gtk.so";
    void *lib = dlopen(local.c_str(), RTLD_NOW);
    if (!lib) lib = dlopen("libsciter-gtk.so", RTLD_NOW);
    if (!lib)
    {
      // dlerror describes the latest failure, so the message is about the bare name, not the copy
      // beside the executable.
      fprintf(stderr, "libsciter-gtk.so not found: %s\n", dlerror());
      exit(1);
    }
    auto entry = reinterpret_cast<UiEngineApi *(*)()>(dlsym(lib, "SciterAPI"));
    if (!entry)
    {
      fprintf(stderr, "SciterAPI not found in libsciter-gtk.so\n");
      exit(1);
    }
    return entry();
  }();
  return api;
}

AppWindow::AppWindow(FileManager &fm) : fileMgr(fm)
{
  instance = this;
}

AppWindow::~AppWindow()
{
  instance = nullptr;
}

bool AppWindow::create(int width, int height, const char *page)
{
  // With a window in place, neither the size nor the page argument is applied.
  if (appWnd) return true;
  const RECT frame{0, 0, width, height};
  appWnd = SAPI()->SciterCreateWindow(SW_TITLEBAR | SW_CONTROLS, &frame, nullptr, nullptr, nullptr);
  if (!appWnd)
  {
    logdbg("Couldn't create window");
    return false;
  }
  if (!loadSkin(page)) return false;
  // Remembered for reloadSkin, and only after the page was found.
  pageName = page ? page : "";
  return adjustWindowSize();
}

bool AppWindow::loadSkin(const char *page)
{
  MemGeneralLoadCB *file = fileMgr.getFileHandle(page);
  if (!file)
  {
    logdbg("Couldn't get skin file %s", page ? page : "");
    return false;
  }
  InPlaceMemLoadCB *localized = localize_mem(file, false);
  // Counted before SciterLoadHtml, so that remote resources requested while the page loads are
  // recorded under the new number and late bodies of the previous page no longer match.
  pageLoads++;
  domChanged();
  // Installed before the load, because the page's resources and behaviours are asked for through
  // this callback.
  SAPI()->SciterSetCallback(appWnd, sciterNotify, nullptr);
  // A refusal by the engine is only logged; the return value tells whether the page file was
  // found.
  if (SAPI()->SciterLoadHtml(appWnd, reinterpret_cast<const uint8_t *>(localized->data()), uint32_t(localized->size()),
                             nullptr))
    logdbg("Loaded skin %s", page);
  else
    logdbg("Couldn't load skin %s", page);
  delete localized;
  setEH();
  return true;
}

bool AppWindow::reloadSkin(bool onlyResize)
{
  logdbg("Reloading...");
  if (window_hooks.reloadFiles) window_hooks.reloadFiles();
  // With onlyResize the page stays, pageLoads does not change, and remote bodies still on their
  // way are delivered. Otherwise the page is read after reloadFiles, so it comes from the newly
  // mounted files.
  if (onlyResize)
    adjustWindowSize();
  else
    loadSkin(pageName.c_str());
  if (window_hooks.reloadScript) window_hooks.reloadScript();
  logdbg("Reload complete");
  return true;
}

void AppWindow::updateCarousel(const char *html)
{
  if (html && *html) Carousel::updateHtml(html);
}

int AppWindow::setEH()
{
  // The element belonged to the previous page, so it is forgotten here and made again when needed.
  fakeFocusTarget = nullptr;
  return SAPI()->SciterWindowAttachEventHandler(appWnd, sciter::event_handler::element_proc, &htmlEh,
                                                HTML_EH_SUBSCRIPTION);
}

int AppWindow::detachEH()
{
  // The engine finds the handler by the same procedure and tag pair that setEH passed.
  return SAPI()->SciterWindowDetachEventHandler(appWnd, sciter::event_handler::element_proc, &htmlEh);
}

void AppWindow::getUiHtml(std::vector<char> &) {}

bool AppWindow::adjustWindowSize()
{
  int width = 0, height = 0;
  get_window_size(width, height);
  logdbg("Window size %dx%d", width, height);
  const uint32_t w = SAPI()->SciterGetMinWidth(appWnd);
  // The minimum height depends on the width the content is laid out in, so the width is asked
  // first. A window of 800x600 whose content needs 820x600 becomes 820x600; an equal size is left
  // alone.
  const uint32_t h = SAPI()->SciterGetMinHeight(appWnd, w);
  logdbg("Sciter content size %ux%u", w, h);
  if (int(w) != width || int(h) != height)
  {
    set_window_size(int(w), int(h));
    logdbg("Resize window to %dx%d", int(w), int(h));
  }
  return true;
}

bool AppWindow::onHttpStart(const std::string &)
{
  return instance.load() != nullptr;
}

void AppWindow::onHttpResponse(const std::string &url, const std::vector<char> &body)
{
  // The engine belongs to the main thread: the copy is handed over there, for the load that asked for it.
  uint32_t load;
  {
    // The lock covers just the lookup and is released before the action is queued. A URL that
    // loadData never recorded is ignored.
    std::lock_guard<std::mutex> guard(requestLock);
    auto it = requestLoads.find(url);
    if (it == requestLoads.end()) return;
    load = it->second;
  }
  add_delayed_action(new RemoteBody(url, body, load));
}

void AppWindow::exit(int code)
{
  debug_flush(false);
  // Stored before the hook runs, since the hook may close the window or stop the main loop. This
  // function does not end the process itself.
  launcher_return_code = code;
  if (window_hooks.exitLauncher) window_hooks.exitLauncher();
}

uint32_t AppWindow::sciterNotify(SCITER_CALLBACK_NOTIFICATION *notification, void *)
{
  // The callback is static, so it reaches the object through instance. Without one, a load request
  // falls through to the next test and returns 0.
  if (notification->code == SC_LOAD_DATA && instance.load())
    return instance.load()->loadData(reinterpret_cast<SCN_LOAD_DATA *>(notification));
  if (notification->code != SC_ATTACH_BEHAVIOR) return 0;
  auto *attach = reinterpret_cast<SCN_ATTACH_BEHAVIOR *>(notification);
  // Walks the linked list of registered factories; the first whose name matches exactly decides,
  // even when it creates no handler.
  for (sciter::behavior_factory *f = sciter::behavior_factory::root; f; f = f->next)
  {
    if (strcmp(f->name, attach->behaviorName) != 0) continue;
    sciter::event_handler *handler = f->create(attach->element);
    if (!handler) return 0;
    // The engine reads the tag and procedure back from the notification, and the result 1 tells it
    // that a behaviour was attached.
    attach->elementTag = handler;
    attach->elementProc = sciter::event_handler::element_proc;
    return 1;
  }
  return 0;
}

uint32_t AppWindow::loadData(SCN_LOAD_DATA *params)
{
  const char16_t *uri = params->uri;
  if (startsWithNoCase(uri, "sciter:")) return LOAD_OK;
  if (startsWithNoCase(uri, "http://") || startsWithNoCase(uri, "https://"))
  {
    const std::string url = ZeStr::unicodeToUtf(std::u16string(uri));
    if (window_hooks.addCaUrl) window_hooks.addCaUrl(url.c_str());
    {
      std::lock_guard<std::mutex> guard(requestLock);
      // Recorded before the request starts, as the answer may arrive on the HTTP thread before get
      // returns. A repeated request for the same URL overwrites the number with the current load.
      requestLoads[url] = pageLoads.load();
    }
    return ZeHttp::self()->get(url, this) ? LOAD_OK : LOAD_DISCARD;
  }
  const char16_t *name = uri;
  if (startsWithNoCase(name, "file://"))
  {
    name += 7;
    if (*name == u'/') name++;
  }
  const std::string key = ZeStr::unicodeToUtf(std::u16string(name));
  MemGeneralLoadCB *file = fileMgr.getFileHandle(ZePath(key));
  if (!file)
  {
    logdbg("Resource %s not found", key.c_str());
    return LOAD_DISCARD;
  }
  // The data is handed over under the original URI, not the shortened key, because the engine
  // matches it to its request by that URI.
  SAPI()->SciterDataReady(appWnd, uri, reinterpret_cast<const uint8_t *>(file->data()), uint32_t(file->size()));
  return LOAD_OK;
}
