// The UI engine against bare litehtml with the same drawing container, on a 200-card page and a small page: parse,
// first layout, first paint, a state change with relayout and repaint; and hit testing with routing of one click on a
// 500-element page against litehtml's get_element_by_point alone. Window-less, into an image surface.
#include "internal.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{
// The view, the bare layouts and the surface share this size, so both sides lay out and paint the
// same area.
constexpr int WIDTH = 1000, HEIGHT = 700;

// A card takes 180 + 6 padding + 2 border + 8 margin = 196 pixels, so five fit in a 1000-pixel row
// and 200 cards make 40 rows, far more than the surface shows. The ids run from c0 to c199; the
// state-change benchmarks depend on c100.
std::string cardsPage(int cards)
{
  std::string html = "<html><head><style>body{margin:0;font-family:'DejaVu Sans'} .card{float:left;width:180px;"
                     "height:60px;margin:4px;border:1px solid #888;padding:3px} .card:current{background:#fc0}"
                     " .card b{color:#036}</style></head><body>";
  for (int i = 0; i < cards; ++i)
    html += "<div class='card' id='c" + std::to_string(i) + "'><b>Card " + std::to_string(i) +
            "</b><p>Short text of the card.</p></div>";
  return html + "</body></html>";
}

const std::string smallPage = "<html><body><h1>Launcher</h1><p id='status'>Ready</p><button id='play'>Play</button>"
                              "</body></html>";

struct Surface
{
  Surface() : s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, WIDTH, HEIGHT)), cr(cairo_create(s)) {}
  ~Surface()
  {
    // Releases in reverse order of creation: the context draws on the surface.
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  cairo_surface_t *s;
  cairo_t *cr;
};

// One view, built on first use and kept until the process ends, serves both sides: the bare
// benchmarks borrow its container and context. Its size is set by hand because there is no window.
// Whatever a benchmark loads stays in it, so each engine benchmark loads its own page first.
ui::View &view()
{
  static ui::View *v = []
  {
    auto *n = new ui::View(nullptr);
    n->width = WIDTH;
    n->height = HEIGHT;
    return n;
  }();
  return *v;
}

// The card page is built once and kept, so later calls only return a reference.
const std::string &pageOf(int which)
{
  static const std::string cards = cardsPage(200);
  return which ? cards : smallPage;
}

void paintBare(litehtml::document::ptr &doc, cairo_t *cr)
{
  // The surface is reused between iterations, so each paint first covers the previous one in
  // white.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  litehtml::position clip(0, 0, WIDTH, HEIGHT);
  doc->draw(reinterpret_cast<litehtml::uint_ptr>(cr), 0, 0, &clip);
}

void BM_BareParse(benchmark::State &state)
{
  ui::View &v = view();
  const std::string &page = pageOf((int)state.range(0));
  for (auto _ : state)
  {
    // The document is released at the end of each pass, so its teardown is timed along with the
    // parse.
    auto doc = litehtml::document::createFromUTF8(page.c_str(), v.container.get(), &v.context);
    benchmark::DoNotOptimize(doc);
  }
}

void BM_EngineParse(benchmark::State &state)
{
  ui::View &v = view();
  const std::string &page = pageOf((int)state.range(0));
  for (auto _ : state) v.load(page.data(), page.size());
}

void BM_BareLayout(benchmark::State &state)
{
  ui::View &v = view();
  auto doc = litehtml::document::createFromUTF8(pageOf((int)state.range(0)).c_str(), v.container.get(), &v.context);
  for (auto _ : state) doc->render(WIDTH);
}

void BM_EngineLayout(benchmark::State &state)
{
  ui::View &v = view();
  const std::string &page = pageOf((int)state.range(0));
  v.load(page.data(), page.size());
  for (auto _ : state)
  {
    // Loading stays outside the loop; each pass times changed() and layoutNow() together.
    v.changed();
    v.layoutNow();
  }
}

void BM_BarePaint(benchmark::State &state)
{
  ui::View &v = view();
  auto doc = litehtml::document::createFromUTF8(pageOf((int)state.range(0)).c_str(), v.container.get(), &v.context);
  // litehtml draws from the positions that render computes, so the layout must come first; it is
  // not timed.
  doc->render(WIDTH);
  Surface s;
  for (auto _ : state) paintBare(doc, s.cr);
}

void BM_EnginePaint(benchmark::State &state)
{
  ui::View &v = view();
  const std::string &page = pageOf((int)state.range(0));
  v.load(page.data(), page.size());
  v.layoutNow();
  Surface s;
  for (auto _ : state) v.draw(s.cr);
}

// One card toggles :current, then relayout and repaint.
void BM_BareStateChange(benchmark::State &state)
{
  ui::View &v = view();
  auto doc = litehtml::document::createFromUTF8(pageOf(1).c_str(), v.container.get(), &v.context);
  doc->render(WIDTH);
  auto card = doc->root()->select_one("#c100");
  Surface s;
  bool on = false;
  for (auto _ : state)
  {
    // Flipping on each pass makes every iteration a real change: the first sets :current, the
    // second clears it.
    on = !on;
    card->set_pseudo_class("current", on);
    litehtml::position::vector boxes;
    // Re-evaluates the styles after the pseudo-class change. The collected boxes are not used,
    // since the whole surface is repainted.
    doc->root()->find_styles_changes(boxes, 0, 0);
    doc->render(WIDTH);
    paintBare(doc, s.cr);
  }
}

void BM_EngineStateChange(benchmark::State &state)
{
  ui::View &v = view();
  v.load(pageOf(1).data(), pageOf(1).size());
  bool parsed = true;
  // Takes the first match without a check, which relies on the card page containing c100.
  UiNode *card = ui::select(v.node(v.doc->root()), "#c100", parsed)[0];
  Surface s;
  bool on = false;
  for (auto _ : state)
  {
    on = !on;
    // The two masks swap roles each pass, so STATE_CURRENT is alternately set and cleared.
    ui::setState(card, on ? STATE_CURRENT : 0, on ? 0 : STATE_CURRENT, true);
    v.layoutNow();
    v.draw(s.cr);
  }
}

// 500 elements: 250 cards of a title and a button each.
const std::string &clickPage()
{
  // 249 divs with one button each are 498 elements; html and body bring the page to 500.
  static const std::string page = []
  {
    std::string html = "<html><body style='margin:0'>";
    for (int i = 0; i < 249; ++i)
      html += "<div style='float:left;width:90px;height:40px'><button id='b" + std::to_string(i) + "'>B</button></div>";
    return html + "</body></html>";
  }();
  return page;
}

void BM_BareHitTest(benchmark::State &state)
{
  ui::View &v = view();
  auto doc = litehtml::document::createFromUTF8(clickPage().c_str(), v.container.get(), &v.context);
  doc->render(WIDTH);
  int i = 0;
  for (auto _ : state)
  {
    // Walks an 11 by 20 grid with the 90 by 40 pitch of the divs, then repeats after 220 points.
    // For i = 25 the column is 3 and the row 2, giving x = 280 and y = 90. BM_EngineClick uses the
    // same formula, so both sides probe the same points.
    const int x = 10 + (i % 11) * 90, y = 10 + (i / 11 % 20) * 40;
    benchmark::DoNotOptimize(doc->root()->get_element_by_point(x, y, x, y));
    ++i;
  }
}

bool countClicks(void *tag, HELEMENT, uint32_t evtg, void *prms)
{
  // prms is cast only once evtg has shown it to be a behavior event; the handler is subscribed to
  // mouse events as well. tag is the counter given at attach time.
  if (evtg == HANDLE_BEHAVIOR_EVENT && static_cast<BEHAVIOR_EVENT_PARAMS *>(prms)->cmd == BUTTON_CLICK)
    ++*static_cast<int64_t *>(tag);
  return false;
}

void BM_EngineClick(benchmark::State &state)
{
  ui::View &v = view();
  v.load(clickPage().data(), clickPage().size());
  v.layoutNow();
  int64_t clicks = 0;
  ui::attachWindowHandler(v, countClicks, &clicks, HANDLE_MOUSE | HANDLE_BEHAVIOR_EVENT);
  int i = 0;
  for (auto _ : state)
  {
    const int x = 10 + (i % 11) * 90, y = 10 + (i / 11 % 20) * 40;
    // One click is a press and a release at the same point, so each iteration routes two events.
    ui::routeMouse(v, MOUSE_DOWN, x, y, MAIN_MOUSE_BUTTON);
    ui::routeMouse(v, MOUSE_UP, x, y, MAIN_MOUSE_BUTTON);
    ++i;
  }
  // The view outlives this function but clicks does not, so the handler must go before the return,
  // named by the same function and tag as when attached.
  ui::detachWindowHandler(v, countClicks, &clicks);
  state.counters["clicks"] = (double)clicks;
}
} // namespace

// Argument 1 is the 200-card page, 0 the small page.
BENCHMARK(BM_BareParse)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineParse)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLayout)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineLayout)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarePaint)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnginePaint)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
// No Arg here: both state-change benchmarks always use the card page.
BENCHMARK(BM_BareStateChange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineStateChange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareHitTest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineClick)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
