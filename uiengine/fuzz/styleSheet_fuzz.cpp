// Fuzz target: a style sheet the page links to, answered by the host during the load, on a window-less document.
// Loading the same page with the same sheet twice lays every element out at the same place.
#include "internal.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{
const char page[] = "<html><head><link rel='stylesheet' href='fuzz.css'><style>p { margin: 1px }</style></head>"
                    "<body><div id='d' class='a b'><p>x</p><ul><li>a</li><li class='b'>b</li></ul>"
                    "<input type='text' value='t'><button>b</button><table><tr><td>1</td></tr></table>"
                    "<span style='color: red'>s</span></div></body></html>";

struct Sheet
{
  const uint8_t *data = nullptr;
  uint32_t size = 0;
};

uint32_t answer(SCITER_CALLBACK_NOTIFICATION *pns, void *param)
{
  if (pns->code != SC_LOAD_DATA) return LOAD_OK;
  auto *load = reinterpret_cast<SCN_LOAD_DATA *>(pns);
  const Sheet *sheet = static_cast<const Sheet *>(param);
  load->outData = sheet->data;
  load->outDataSize = sheet->size;
  return LOAD_OK;
}

// Every element's box, in document order.
void boxes(const litehtml::element::ptr &el, std::vector<int> &out)
{
  const litehtml::position p = el->get_placement();
  out.insert(out.end(), {p.x, p.y, p.width, p.height});
  for (size_t i = 0; i < el->get_children_count(); ++i) boxes(el->get_child(int(i)), out);
}

std::vector<int> laid_out(ui::View &view)
{
  if (!view.load(page, sizeof page - 1)) abort();
  view.layoutNow();
  std::vector<int> out;
  boxes(view.doc->root(), out);
  return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static Sheet sheet;
  static ui::View *view = []
  {
    auto *v = new ui::View(nullptr);
    v->width = v->height = 400;
    v->callback = &answer;
    v->callbackParam = &sheet;
    return v;
  }();
  sheet = {data, uint32_t(size)};
  const std::vector<int> first = laid_out(*view);
  if (laid_out(*view) != first) abort();
  return 0;
}
