// litehtml's drawing container: pango fonts, cairo drawing, gdk-pixbuf images, style sheets through the host.
#include "internal.h"

#include <math.h>
#include <string.h>

namespace ui
{
namespace
{
// Gives litehtml the fonts, images, style sheets and drawing it asks for while it parses, lays out
// and paints a view's page. Fonts pass through litehtml as integer handles that are really Font
// pointers, and the cairo context passes in the same way. Images and sheets are looked up in the
// view's maps first and requested through the view when they are missing there. The clip boxes
// litehtml sets are kept as a stack, which each drawing method applies between its own cairo_save
// and cairo_restore. The html and style tags get element classes of their own in place of
// litehtml's.
struct Font
{
  // The Font owns this and the layout; delete_font releases both.
  PangoFontDescription *desc;
  PangoLayout *layout; // reused for measuring and drawing
  bool underline;
  bool strike;
  // Whole pixels from the top of a text box to its baseline; draw_text places glyphs and lines by
  // it.
  int ascent;
};

void setColor(cairo_t *cr, const litehtml::web_color &c)
{
  // Cairo takes channels from 0 to 1, so a channel of 51 becomes 0.2.
  cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
}

cairo_t *ctxOf(litehtml::uint_ptr hdc)
{
  return reinterpret_cast<cairo_t *>(hdc);
}
} // namespace

Container::Container(View &v) : view(v)
{
  // One context serves both the metrics and the layouts of the fonts made here, so the options set
  // below apply equally to measuring and drawing.
  pango = pango_font_map_create_context(pango_cairo_font_map_get_default());
  cairo_font_options_t *opts = cairo_font_options_create();
  cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(pango, opts);
  cairo_font_options_destroy(opts);
}

Container::~Container()
{
  g_object_unref(pango);
}

// Builds the description, measures it through the shared context and returns a new Font as the
// handle, which lives until delete_font. A null fm skips only the report of the metrics.
litehtml::uint_ptr Container::create_font(const char *faceName, int size, int weight, litehtml::font_style italic,
                                          unsigned int decoration, litehtml::font_metrics *fm)
{
  PangoFontDescription *desc = pango_font_description_new();
  std::string families = faceName && *faceName ? faceName : get_default_font_name();
  // A CSS family list may quote its names, while pango would take the quotes as part of a name.
  for (char &c : families)
    if (c == '"' || c == '\'') c = ' ';
  pango_font_description_set_family(desc, families.c_str());
  // An absolute size is in device units, not points, so `size` means pixels whatever the screen's
  // resolution.
  pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
  // CSS and pango number weights alike (400 is normal, 700 is bold), so the cast needs no table.
  pango_font_description_set_weight(desc, (PangoWeight)weight);
  pango_font_description_set_style(desc, italic == litehtml::fontStyleItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  PangoFontMetrics *m = pango_context_get_metrics(pango, desc, nullptr);
  PangoLayout *layout = pango_layout_new(pango);
  // The layout keeps its own copy of the description; desc stays with the Font.
  pango_layout_set_font_description(layout, desc);
  auto *f = new Font{desc, layout, (decoration & litehtml::font_decoration_underline) != 0,
                     (decoration & litehtml::font_decoration_linethrough) != 0,
                     PANGO_PIXELS(pango_font_metrics_get_ascent(m))};
  if (fm)
  {
    fm->ascent = f->ascent;
    fm->descent = PANGO_PIXELS(pango_font_metrics_get_descent(m));
    // The sum of the two rounded parts, so that they fill the line exactly: 13 and 4 give 17.
    fm->height = fm->ascent + fm->descent;
    // Taken as half the ascent, not measured: an ascent of 13 gives 6.
    fm->x_height = fm->ascent / 2;
    // Spaces leave no mark unless a line runs under or through them.
    fm->draw_spaces = f->underline || f->strike;
  }
  pango_font_metrics_unref(m);
  return reinterpret_cast<litehtml::uint_ptr>(f);
}

void Container::delete_font(litehtml::uint_ptr hFont)
{
  auto *f = reinterpret_cast<Font *>(hFont);
  if (!f) return;
  pango_font_description_free(f->desc);
  g_object_unref(f->layout);
  delete f;
}

// Measures with the font's own layout and leaves the text in it. draw_text sets its text again, so
// the two may be called in any order.
int Container::text_width(const char *text, litehtml::uint_ptr hFont)
{
  auto *f = reinterpret_cast<Font *>(hFont);
  pango_layout_set_text(f->layout, text, -1);
  int w = 0;
  pango_layout_get_pixel_size(f->layout, &w, nullptr);
  return w;
}

void Container::draw_text(litehtml::uint_ptr hdc, const char *text, litehtml::uint_ptr hFont, litehtml::web_color color,
                          const litehtml::position &pos)
{
  cairo_t *cr = ctxOf(hdc);
  auto *f = reinterpret_cast<Font *>(hFont);
  cairo_save(cr);
  clip(cr);
  PangoLayout *layout = f->layout;
  pango_layout_set_text(layout, text, -1);
  setColor(cr, color);
  // Text that needs a fallback font can have a deeper baseline than the font asked for; starting
  // higher by the difference keeps neighbouring texts on one line. With pos.y 100, ascent 13 and a
  // layout baseline of 15, the layout starts at 98 and its baseline lands on 113.
  const int baseline = PANGO_PIXELS(pango_layout_get_baseline(layout));
  cairo_move_to(cr, pos.x, pos.y + f->ascent - baseline);
  pango_cairo_show_layout(cr, layout);
  int w = 0;
  pango_layout_get_pixel_size(layout, &w, nullptr);
  if (f->underline || f->strike)
  {
    // With pos.y 100 and ascent 13 an underline is centred on 114.5, where a stroke one pixel wide
    // fills exactly one pixel row.
    const double y = f->underline ? pos.y + f->ascent + 1.5 : pos.y + f->ascent * 0.65;
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, pos.x, y);
    cairo_line_to(cr, pos.x + w, y);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

int Container::pt_to_px(int pt) const
{
  // An inch is 96 pixels or 72 points. Multiplying first keeps the precision and the division
  // drops the fraction: 12 becomes 16, 10 becomes 13.
  return pt * 96 / 72;
}
int Container::get_default_font_size() const
{
  return 14;
}
const char *Container::get_default_font_name() const
{
  return "DejaVu Sans";
}

void Container::draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker &marker)
{
  cairo_t *cr = ctxOf(hdc);
  const litehtml::position &p = marker.pos;
  cairo_save(cr);
  clip(cr);
  setColor(cr, marker.color);
  switch (marker.marker_type)
  {
  case litehtml::list_style_type_circle:
    cairo_set_line_width(cr, 1);
    // The radius gives up half the line width so that the outline stays within the marker box: a
    // width of 6 gives 2.5, and the stroke's outer edge lies at 3.
    cairo_arc(cr, p.x + p.width / 2.0, p.y + p.height / 2.0, p.width / 2.0 - 0.5, 0, 2 * M_PI);
    cairo_stroke(cr);
    break;
  case litehtml::list_style_type_square:
    cairo_rectangle(cr, p.x, p.y, p.width, p.height);
    cairo_fill(cr);
    break;
  case litehtml::list_style_type_none:
    break;
  // A type without a case above is drawn as a filled disc.
  default:
    cairo_arc(cr, p.x + p.width / 2.0, p.y + p.height / 2.0, p.width / 2.0, 0, 2 * M_PI);
    cairo_fill(cr);
    break;
  }
  cairo_restore(cr);
}

// Asks for each source once: an entry in the map, even one without a picture, ends later calls at
// the first line.
void Container::load_image(const char *src, const char *, bool)
{
  if (!src || !*src || view.images.count(src)) return;
  std::string bytes;
  bool discarded = false;
  // The entry is made before the request, so a callback that leads back here with the same source
  // finds it and doesn't ask again.
  Image &img = view.images[src];
  if (view.request(src, bytes, discarded))
  {
    view.imageArrived(src, bytes);
    return;
  }
  // Without an answer now, the bytes may still come later, unless the host discarded the request.
  img.pending = !discarded;
}

// Reports 0 by 0 for a null or unknown source and for an image that has no pixbuf yet.
void Container::get_image_size(const char *src, const char *, litehtml::size &sz)
{
  sz.width = sz.height = 0;
  auto it = src ? view.images.find(src) : view.images.end();
  if (it == view.images.end() || !it->second.pixbuf) return;
  sz.width = gdk_pixbuf_get_width(it->second.pixbuf);
  sz.height = gdk_pixbuf_get_height(it->second.pixbuf);
}

void Container::draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint &bg)
{
  cairo_t *cr = ctxOf(hdc);
  cairo_save(cr);
  clip(cr);
  // cairo_paint covers the whole clip, so this box is what bounds the colour and the tiles below.
  cairo_rectangle(cr, bg.clip_box.x, bg.clip_box.y, bg.clip_box.width, bg.clip_box.height);
  cairo_clip(cr);
  if (bg.color.alpha)
  {
    setColor(cr, bg.color);
    cairo_paint(cr);
  }
  auto it = bg.image.empty() ? view.images.end() : view.images.find(bg.image);
  // A size of zero would give a scale of 0, which cairo can't invert and which puts the context in
  // an error state.
  if (it != view.images.end() && it->second.pixbuf && bg.image_size.width > 0 && bg.image_size.height > 0)
  {
    GdkPixbuf *pb = it->second.pixbuf;
    // The scale from image pixels to painted size: an image 20 wide painted 10 wide gives 0.5.
    // After cairo_scale, coordinates count image pixels.
    const double sx = (double)bg.image_size.width / gdk_pixbuf_get_width(pb);
    const double sy = (double)bg.image_size.height / gdk_pixbuf_get_height(pb);
    const bool rx =
        bg.repeat == litehtml::background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_x;
    const bool ry =
        bg.repeat == litehtml::background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_y;
    cairo_translate(cr, bg.position_x, bg.position_y);
    cairo_scale(cr, sx, sy);
    gdk_cairo_set_source_pixbuf(cr, pb, 0, 0);
    // The extend mode holds for both axes, so repeating along one axis would tile the other as
    // well. The rectangle below prevents that: it spans one image on the fixed axis and runs from
    // -1e6 to 1e6 on the repeating one.
    cairo_pattern_set_extend(cairo_get_source(cr), rx || ry ? CAIRO_EXTEND_REPEAT : CAIRO_EXTEND_NONE);
    if (rx && ry)
      cairo_paint(cr);
    else
    {
      cairo_rectangle(cr, rx ? -1e6 : 0, ry ? -1e6 : 0, rx ? 2e6 : gdk_pixbuf_get_width(pb),
                      ry ? 2e6 : gdk_pixbuf_get_height(pb));
      cairo_fill(cr);
    }
  }
  cairo_restore(cr);
}

// Fills each side as a rectangle inside the border box `p`. The left and right sides come last, so
// they cover the top and bottom ones in the corners.
void Container::draw_borders(litehtml::uint_ptr hdc, const litehtml::borders &b, const litehtml::position &p, bool)
{
  cairo_t *cr = ctxOf(hdc);
  cairo_save(cr);
  clip(cr);
  auto side = [&](const litehtml::border &s, double x, double y, double w, double h)
  {
    if (s.width <= 0 || s.style == litehtml::border_style_none || s.style == litehtml::border_style_hidden) return;
    setColor(cr, s.color);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
  };
  side(b.top, p.x, p.y, p.width, b.top.width);
  side(b.bottom, p.x, p.bottom() - b.bottom.width, p.width, b.bottom.width);
  side(b.left, p.x, p.y, b.left.width, p.height);
  side(b.right, p.right() - b.right.width, p.y, b.right.width, p.height);
  cairo_restore(cr);
}

void Container::set_caption(const char *) {}
void Container::set_base_url(const char *) {}
void Container::link(const std::shared_ptr<litehtml::document> &, const litehtml::element::ptr &) {}
void Container::on_anchor_click(const char *, const litehtml::element::ptr &) {}
void Container::set_cursor(const char *) {}

// The GLib functions also map letters outside ASCII and may change the length, so they return a
// new string, which is copied and freed here.
void Container::transform_text(litehtml::tstring &text, litehtml::text_transform tt)
{
  char *t = nullptr;
  if (tt == litehtml::text_transform_uppercase)
    t = g_utf8_strup(text.c_str(), -1);
  else if (tt == litehtml::text_transform_lowercase)
    t = g_utf8_strdown(text.c_str(), -1);
  if (!t) return;
  text = t;
  g_free(t);
}

// Fills `text` from the view's stored sheets or from the host's answer during the callback.
// `baseurl` comes in naming the importer and goes out naming this sheet, so that imports nested in
// it can be traced back.
void Container::import_css(litehtml::tstring &text, const litehtml::tstring &url, litehtml::tstring &baseurl)
{
  // A sheet already being parsed on the way to this import (one importing itself, or a ring of them) would nest
  // parses without end: that import adds nothing. The importing sheets are found through `baseurl`, which names
  // the sheet being parsed once its import has set it.
  for (std::string at = baseurl; !at.empty();)
  {
    // Say a imports b and b imports a. The second request for a arrives with baseurl b; the walk
    // goes from b to its importer a, which equals the url, and stops there.
    if (at == url)
    {
      logLine("style sheet %s imports itself through %s; the import is left out", url.c_str(), baseurl.c_str());
      text.clear();
      return;
    }
    auto up = view.importers.find(at);
    if (up == view.importers.end()) break;
    at = up->second;
  }
  // A sheet imported again from elsewhere gets its new importer, so the walk above follows the
  // chain being parsed now.
  view.importers[url] = baseurl;
  baseurl = url;
  auto it = view.sheets.find(url);
  if (it != view.sheets.end())
  {
    text = it->second;
    return;
  }
  std::string bytes;
  bool discarded = false;
  if (view.request(url, bytes, discarded))
  {
    // Only an answer is stored here; after a request without one, the next import of the url asks
    // again.
    view.sheets[url] = bytes;
    text = bytes;
    return;
  }
  if (!discarded) logLine("style sheet %s was not answered during the load callback; it is left out", url.c_str());
}

// Boxes pile up until del_clip takes them off; cairo sees them when a drawing method calls clip.
void Container::set_clip(const litehtml::position &pos, const litehtml::border_radiuses &, bool, bool)
{
  clips.push_back(pos);
}

void Container::del_clip()
{
  if (!clips.empty()) clips.pop_back();
}

// Each cairo_clip intersects with the region so far, so nested boxes leave their common part. A
// clip can't be widened again except by a restore, so callers save the context first.
void Container::clip(cairo_t *cr)
{
  for (const auto &c : clips)
  {
    cairo_rectangle(cr, c.x, c.y, c.width, c.height);
    cairo_clip(cr);
  }
}

void Container::get_client_rect(litehtml::position &client) const
{
  client = litehtml::position(0, 0, view.width, view.height);
}

// Null makes litehtml build its own element for the tag.
std::shared_ptr<litehtml::element> Container::create_element(const char *tag, const litehtml::string_map &,
                                                             const std::shared_ptr<litehtml::document> &doc)
{
  if (!strcmp(tag, "style")) return std::make_shared<StyleElement>(doc);
  if (!strcmp(tag, "html")) return std::make_shared<RootElement>(doc);
  return nullptr;
}

// Keeps the root block-level: inline-table becomes table, and displays not listed, such as inline,
// become block. The base call comes first because it computes m_display.
void RootElement::parse_styles(bool is_reparse)
{
  litehtml::html_tag::parse_styles(is_reparse);
  switch (m_display)
  {
  case litehtml::display_none:
  case litehtml::display_block:
  case litehtml::display_list_item:
  case litehtml::display_table:
    return;
  case litehtml::display_inline_table:
    m_display = litehtml::display_table;
    return;
  default:
    m_display = litehtml::display_block;
  }
}

// get_text appends, so `text` gathers the sheet's source over all the children added.
bool StyleElement::appendChild(const litehtml::element::ptr &el)
{
  el->get_text(text);
  return litehtml::el_style::appendChild(el);
}

// Media queries see the view's size as both window and screen, at the 96 dots per inch that
// pt_to_px uses.
void Container::get_media_features(litehtml::media_features &media) const
{
  media.type = litehtml::media_type_screen;
  media.width = media.device_width = view.width;
  media.height = media.device_height = view.height;
  media.color = 8;
  media.monochrome = 0;
  media.color_index = 256;
  media.resolution = 96;
}

void Container::get_language(litehtml::tstring &language, litehtml::tstring &culture) const
{
  language = "en";
  culture = "";
}
} // namespace ui
