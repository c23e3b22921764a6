// Page loading: the document's life, resource requests through the host's load-data callback, and data handed in
// later (from any thread) through SciterDataReady.
#include "internal.h"

#include <functional>
#include <mutex>
#include <string.h>

namespace ui
{
namespace
{
// All nodes ever made; a node outlives its page so that stale handles stay safe to pass.
std::vector<std::unique_ptr<UiNode>> &allNodes()
{
  // Holding the nodes by pointer keeps their addresses fixed while the vector grows, which handles
  // and the views' maps rely on.
  static std::vector<std::unique_ptr<UiNode>> nodes;
  return nodes;
}

// Data that SciterDataReady received off the main thread, waiting for the main context.
struct Arrival
{
  // The window is kept instead of its view, because the view is looked up again when the data is
  // drained and may be gone by then.
  HWINDOW hwnd;
  std::string uri;
  std::string bytes;
};
std::mutex arrivalsLock;
std::vector<Arrival> arrivals;

gboolean drainArrivals(gpointer)
{
  std::vector<Arrival> batch;
  {
    std::lock_guard<std::mutex> lock(arrivalsLock);
    // Swapping under the lock lets the decoding below run without it, so other threads can go on
    // queuing. Each arrival adds its own idle call; the first one to run takes the whole batch and
    // the others may find it empty.
    batch.swap(arrivals);
  }
  for (Arrival &a : batch)
    if (View *v = viewOf(a.hwnd)) v->imageArrived(a.uri, a.bytes);
  return G_SOURCE_REMOVE;
}

bool hasPrefixNoCase(const std::string &s, const char *prefix)
{
  // A string shorter than the prefix doesn't match, as its terminating zero differs from the
  // prefix's next character.
  return g_ascii_strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

// Walks the subtree depth first, so sheets are added in document order, which decides between
// rules of equal weight. The same texts are joined in text, from which load works out the styled
// states.
void collectSheets(View &v, const litehtml::element::ptr &el, std::string &text)
{
  for (size_t i = 0; i < el->get_children_count(); ++i)
  {
    auto c = el->get_child((int)i);
    const std::string tag = c->get_tagName();
    if (tag == "style")
    {
      if (auto *st = dynamic_cast<StyleElement *>(c.get()))
      {
        v.pageCss.parse_stylesheet(st->text.c_str(), "", v.doc, nullptr);
        text += st->text;
      }
    }
    else if (tag == "link")
    {
      const char *href = c->get_attr("href");
      // A link without an href, or whose href has no answered sheet under exactly that text, adds
      // nothing.
      auto it = href ? v.sheets.find(href) : v.sheets.end();
      if (it != v.sheets.end())
      {
        v.pageCss.parse_stylesheet(it->second.c_str(), "", v.doc, nullptr);
        text += it->second;
      }
    }
    collectSheets(v, c, text);
  }
}
} // namespace

View::View(GtkWidget *a) : area(a), container(std::make_unique<Container>(*this))
{
  context.load_master_stylesheet(uaCss);
}

View::~View()
{
  if (layoutSource) g_source_remove(layoutSource);
  unload();
}

UiNode *View::node(const litehtml::element::ptr &el)
{
  // The key is a raw pointer, but the node's el holds a reference, so the address can't be reused
  // by another element while the entry exists.
  auto it = nodes.find(el.get());
  if (it != nodes.end()) return it->second;
  allNodes().push_back(std::make_unique<UiNode>());
  UiNode *n = allNodes().back().get();
  n->el = el;
  n->view = this;
  nodes.emplace(el.get(), n);
  return n;
}

void View::unload()
{
  // Must come before the loop below, since handlers are detached and timers stopped while the
  // nodes still have their view and element.
  if (doc) release(*this, node(doc->root()));
  for (auto &[el, n] : nodes)
  {
    // The map can also hold nodes of elements outside the tree, which releasing the root doesn't
    // reach, so timers are stopped here as well.
    stopTimers(n);
    valueClear(&n->value);
    n->view = nullptr;
    n->el.reset();
  }
  nodes.clear();
  focus = nullptr;
  hoverPath.clear();
  pressed = nullptr;
  dropDown = DropDown();
  hit = nullptr;
  for (auto &[uri, img] : images)
    if (img.pixbuf) g_object_unref(img.pixbuf);
  images.clear();
  sheets.clear();
  importers.clear();
  pageCss = litehtml::css();
  doc.reset();
  ++generation;
}

bool View::load(const char *html, size_t size)
{
  unload();
  const std::string text(html ? html : "", html ? size : 0);
  doc = litehtml::document::createFromUTF8(text.c_str(), container.get(), &context);
  // The old page is already gone at this point, so a failed load leaves the view without a
  // document.
  if (!doc) return false;
  // Starts from the user-agent sheet so that states named only by its rules count as styled too.
  std::string css = uaCss;
  collectSheets(*this, doc->root(), css);
  // The selectors were appended sheet by sheet; the cascade needs them ordered by specificity once
  // all are in.
  pageCss.sort_selectors();
  styledStates = statesStyledBy(css);
  firstFrameUs = 0;
  attachBehaviors(*this, node(doc->root()));
  changed();
  return true;
}

bool View::inDocument(const UiNode *n) const
{
  if (!doc || n->view != this || !n->el) return false;
  // Climbs to the topmost ancestor: an element that was detached or never inserted ends at a
  // different top than the document's root.
  litehtml::element::ptr e = n->el;
  while (auto p = e->parent()) e = p;
  return e == doc->root();
}

// An answer is taken from outData first, then from a dataReady call made during the callback.
// False with discarded unset means that no bytes came yet, and they may still arrive later.
bool View::request(const std::string &uri, std::string &bytes, bool &discarded)
{
  discarded = false;
  if (!callback)
  {
    discarded = true;
    return false;
  }
  const std::u16string wide = toUtf16(uri);
  SCN_LOAD_DATA pns{};
  pns.code = SC_LOAD_DATA;
  pns.hwnd = area;
  pns.uri = wide.c_str();
  // While this is set, dataReady for the same URI stores its bytes in answer instead of treating
  // them as a late image.
  answering = &uri;
  answered = false;
  const uint32_t rc = callback(reinterpret_cast<SCITER_CALLBACK_NOTIFICATION *>(&pns), callbackParam);
  answering = nullptr;
  if (rc == LOAD_DISCARD)
  {
    discarded = true;
    return false;
  }
  if (pns.outData)
  {
    bytes.assign(reinterpret_cast<const char *>(pns.outData), pns.outDataSize);
    return true;
  }
  if (answered)
  {
    bytes.swap(answer);
    answer.clear();
    return true;
  }
  // The engine's own resources are served empty.
  if (hasPrefixNoCase(uri, "sciter:"))
  {
    bytes.clear();
    return true;
  }
  return false;
}

void View::imageArrived(const std::string &uri, const std::string &bytes)
{
  auto it = images.find(uri);
  if (it == images.end() || it->second.pixbuf) return; // not asked for by this page, or already there
  // Cleared before the empty check, so that an image answered with no bytes no longer keeps the
  // view busy for the test hook.
  it->second.pending = false;
  if (bytes.empty()) return;
  GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
  GError *err = nullptr;
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(bytes.data()), bytes.size(), &err) &&
                  gdk_pixbuf_loader_close(loader, &err);
  if (!ok)
  {
    logLine("image %s can't be decoded: %s", uri.c_str(), err ? err->message : "unknown error");
    g_clear_error(&err);
    // A failed write leaves the loader open, and it has to be closed before its last reference is
    // dropped.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  else if (GdkPixbuf *pb = gdk_pixbuf_loader_get_pixbuf(loader))
  {
    // The loader owns the pixbuf, so a reference of our own keeps it past the unref below; unload
    // gives it back.
    it->second.pixbuf = GDK_PIXBUF(g_object_ref(pb));
    // An image that comes after the first layout changes the boxes.
    if (doc && laidOutWidth >= 0)
    {
      doc->root()->refresh_styles();
      doc->root()->parse_styles(true);
      changed();
    }
  }
  g_object_unref(loader);
}

bool dataReady(HWINDOW hwnd, const char16_t *uri, const uint8_t *data, uint32_t size)
{
  std::string u = toUtf8(uri);
  std::string bytes(reinterpret_cast<const char *>(data ? data : (const uint8_t *)""), data ? size : 0);
  const bool main = onMainThread(nullptr);
  if (!main)
  {
    {
      std::lock_guard<std::mutex> lock(arrivalsLock);
      arrivals.push_back(Arrival{hwnd, std::move(u), std::move(bytes)});
    }
    g_idle_add(drainArrivals, nullptr);
    // True here means queued: whether the window still has a view is found out only when the batch
    // is drained.
    return true;
  }
  View *v = viewOf(hwnd);
  if (!v) return false;
  if (v->answering && *v->answering == u)
  {
    v->answer = std::move(bytes);
    v->answered = true;
    return true;
  }
  v->imageArrived(u, bytes);
  return true;
}
} // namespace ui
