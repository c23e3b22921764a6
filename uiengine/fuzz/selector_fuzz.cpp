// Fuzz target: the selector path (SciterSelectElements' parsing and matching) on a window-less document.
#include "internal.h"

#include <stddef.h>
#include <stdint.h>
#include <string>

// The view and its page are built on the first input and kept for the later ones, so each further
// input costs just a selector parse and a match.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static ui::View *view = []
  {
    auto *v = new ui::View(nullptr);
    const char page[] = "<html><body><div id='a_b-1' class='a b'>x</div><p class='a' title='t\"q'>y</p>"
                        "<div id='car'><div id='c1'></div><span id=\"it's\"><div lang='en'></div></span></div>"
                        "<ul><li>1</li><li>2</li><li>3</li></ul></body></html>";
    v->load(page, sizeof page - 1);
    return v;
  }();
  // The input carries no terminating zero, so the copy supplies one; select takes a C string and
  // sees the bytes up to the first zero.
  const std::string selector(reinterpret_cast<const char *>(data), size);
  bool parsed = true;
  ui::select(view->node(view->doc->root()), selector.c_str(), parsed);
  return 0;
}
