// Fuzz target: SciterSetElementHtml's fragment path on a window-less document. The first byte picks the target
// (div, ul, tbody) and the placement; the rest is the markup.
#include "internal.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace
{
const char page[] = "<html><body><div id='d'><p>x</p></div><ul id='u'><li>a</li></ul>"
                    "<table><tbody id='tb'><tr><td>1</td></tr></tbody></table></body></html>";

UiNode *byId(ui::View &v, const char *selector)
{
  bool parsed = true;
  auto found = ui::select(v.node(v.doc->root()), selector, parsed);
  return found.empty() ? nullptr : found[0];
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static ui::View *view = []
  {
    auto *v = new ui::View(nullptr);
    v->width = v->height = 400;
    return v;
  }();
  if (size < 1) return 0;
  static const char *const targets[] = {"#d", "#u", "#tb"};
  if (!view->doc || !byId(*view, "#d") || !byId(*view, "#u") || !byId(*view, "#tb")) view->load(page, sizeof page - 1);
  // Each input starts from the same content, so that appended fragments don't pile up.
  static const char *const initial[] = {"<p>x</p>", "<li>a</li>", "<tr><td>1</td></tr>"};
  const int pick = data[0] % 3;
  UiNode *target = byId(*view, targets[pick]);
  ui::setHtml(target, initial[pick], strlen(initial[pick]), SIH_REPLACE_CONTENT);
  const uint32_t where = (data[0] >> 2) % 3; // replace content, insert at start, append
  const char *markup = reinterpret_cast<const char *>(data + 1);
  ui::setHtml(target, markup, size - 1, where);
  if (data[0] & 0x80)
  {
    // Replacing an element goes through a child, so that the targets stay.
    const char child[] = "<i id='r'></i>";
    ui::setHtml(target, child, sizeof child - 1, SIH_APPEND_AFTER_LAST);
    if (UiNode *r = byId(*view, "#r")) ui::setHtml(r, markup, size - 1, SOH_REPLACE);
  }
  view->layoutNow();
  return 0;
}
