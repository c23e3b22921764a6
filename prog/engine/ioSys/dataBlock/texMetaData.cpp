// Texture metadata: the name code after the last '?', the data-block form, and the graphics layer's numbers.
#include <ioSys/kor_texMetaData.h>

#include <debug/kor_log.h>
#include <ioSys/kor_dataBlock.h>
#include <memory/kor_memBase.h>
#include <util/kor_string.h>

#include <ctype.h>
#include <math.h>
#include <string.h>
#include <strings.h>

namespace
{
const char *const addrNames[] = {"wrap", "mirror", "clamp", "border", "mirrorOnce"};
const char *const filtNames[] = {"default", "smooth", "best", "none", "point", "linear"};
const char *const aniNames[] = {"min", "mul", "div", "abs"};

// The index of a symbol in symbols, or -1 (also for the terminating zero).
int symbol_index(const char *symbols, char c)
{
  const char *p = c ? strchr(symbols, c) : nullptr;
  return p ? int(p - symbols) : -1;
}

// The index of name among names (case-insensitive), or -1.
template <size_t N> int name_index(const char *const (&names)[N], const char *name)
{
  for (size_t i = 0; i < N; i++)
    if (name && strcasecmp(names[i], name) == 0) return int(i);
  return -1;
}

// Decimal digits at p: their value modulo 2^32 in low, whether it exceeds 65535 in big; the end, p itself for none.
const char *digits(const char *p, uint32_t &low, bool &big)
{
  low = 0;
  big = false;
  uint32_t exact = 0;
  for (; isdigit((unsigned char)*p); p++)
  {
    low = low * 10 + uint32_t(*p - '0');
    exact = exact > 0xFFFF ? exact : exact * 10 + uint32_t(*p - '0');
  }
  big = exact > 0xFFFF;
  return p;
}

int hex_digit(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  c = char(tolower((unsigned char)c));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// n hexadecimal digits at p into v; false at the first that is not one, with its position in *bad.
bool hex_digits(const char *p, int n, uint32_t &v, const char **bad)
{
  v = 0;
  for (int i = 0; i < n; i++)
  {
    int d = hex_digit(p[i]);
    if (d < 0)
    {
      *bad = p + i;
      return false;
    }
    v = v << 4 | uint32_t(d);
  }
  return true;
}

void append_char(String &s, char c)
{
  s.append(&c, 1);
}

// The part of name before q in out, or in the given static string.
const char *prefix_in(const char *name, const char *q, String *out, String &fallback)
{
  String &s = out ? *out : fallback;
  s.setStr("");
  s.append(name, int(q - name));
  return s.str();
}

// The name code's items. Each reads the argument at arg into md: true with at after it, or false with at on the
// character that does not fit.

// 'A': one to three addressing symbols; one sets every axis, two set addrU, then addrV and addrW.
bool parse_addressing(TextureMetaData &md, const char *arg, const char *&at)
{
  int sym[3], n = 0;
  while (n < 3 && (sym[n] = symbol_index(TextureMetaData::addrSymbol, arg[n])) >= 0) n++;
  if (!n) return at = arg, false;
  md.addrU = sym[0];
  md.addrV = n > 1 ? sym[1] : sym[0];
  md.addrW = n > 2 ? sym[2] : md.addrV;
  return at = arg + n, true;
}

// Number of hexadecimal digits in the border colour.
constexpr int BORDER_COLOR_DIGITS = 8;

// 'B': the border colour in exactly BORDER_COLOR_DIGITS hexadecimal digits.
bool parse_border_color(TextureMetaData &md, const char *arg, const char *&at)
{
  uint32_t v;
  if (!hex_digits(arg, BORDER_COLOR_DIGITS, v, &at)) return false;
  md.borderColor = R3OZEZOD(v);
  return at = arg + BORDER_COLOR_DIGITS, true;
}

// 'F': a filter symbol other than linear's, which no texture filter may be.
bool parse_tex_filter(TextureMetaData &md, const char *arg, const char *&at)
{
  int f = symbol_index(TextureMetaData::filtSymbol, *arg);
  if (f < 0 || f == TextureMetaData::FILT_LINEAR) return at = arg, false;
  md.texFilter = f;
  return at = arg + 1, true;
}

// 'L': an optional sign and decimal digits that fit the 16-bit bias.
bool parse_lod_bias(TextureMetaData &md, const char *arg, const char *&at)
{
  uint32_t v;
  bool big;
  const char *d = arg + (*arg == '-' || *arg == '+');
  const char *end = digits(d, v, big);
  int64_t bias = *arg == '-' ? -int64_t(v) : int64_t(v);
  if (end == d || big || bias < INT16_MIN || bias > INT16_MAX) return at = d, false;
  md.lodBias = int16_t(bias);
  return at = end, true;
}

// 'M': a filter symbol other than smooth's and best's, which no mip filter may be.
bool parse_mip_filter(TextureMetaData &md, const char *arg, const char *&at)
{
  int f = symbol_index(TextureMetaData::filtSymbol, *arg);
  if (f < 0 || f == TextureMetaData::FILT_SMOOTH || f == TextureMetaData::FILT_BEST) return at = arg, false;
  md.mipFilter = f;
  return at = arg + 1, true;
}

// 'N': an anisotropy function symbol, then the value in decimal digits.
bool parse_anisotropy(TextureMetaData &md, const char *arg, const char *&at)
{
  uint32_t v;
  bool big;
  int f = symbol_index(TextureMetaData::aniSymbol, *arg);
  if (f < 0) return at = arg, false;
  const char *end = digits(arg + 1, v, big);
  if (end == arg + 1 || big) return at = arg + 1, false;
  md.aniFunc = uint8_t(f);
  md.anisotropy = uint16_t(v);
  return at = end, true;
}

// 'P', 'T', 'X', 'Z' (letter, upper case): the digit 0 or 1 clears or sets nonPow2, optimize, override or pack.
bool parse_flag(TextureMetaData &md, char letter, const char *arg, const char *&at)
{
  if (*arg != '0' && *arg != '1') return at = arg, false;
  unsigned bit = letter == 'P'   ? TextureMetaData::FLG_NONPOW2
                 : letter == 'T' ? TextureMetaData::FLG_OPTIMIZE
                 : letter == 'X' ? TextureMetaData::FLG_OVERRIDE
                                 : TextureMetaData::FLG_PACK;
  md.flags = uint16_t(*arg == '1' ? md.flags | bit : md.flags & ~bit);
  return at = arg + 1, true;
}

// The low 4 bits of a decoded number: the width of the mip level and stub index fields.
constexpr uint32_t NIBBLE_MASK = 15;

// 'Q': hqMip, optionally '-' and mqMip, optionally another '-' and lqMip; then each is raised to the one before.
bool parse_mip_levels(TextureMetaData &md, const char *arg, const char *&at)
{
  uint32_t v;
  bool big;
  const char *end = digits(arg, v, big);
  if (end == arg) return at = arg, false;
  md.hqMip = v & NIBBLE_MASK;
  if (*end == '-')
  {
    const char *next = digits(end + 1, v, big);
    if (next == end + 1) return at = end + 1, false;
    md.mqMip = v & NIBBLE_MASK;
    end = next;
    if (*end == '-')
    {
      next = digits(end + 1, v, big);
      if (next == end + 1) return at = end + 1, false;
      md.lqMip = v & NIBBLE_MASK;
      end = next;
    }
  }
  if (md.mqMip < md.hqMip) md.mqMip = md.hqMip;
  if (md.lqMip < md.mqMip) md.lqMip = md.mqMip;
  return at = end, true;
}

// 'U': the stub texture index in decimal digits.
bool parse_stub_index(TextureMetaData &md, const char *arg, const char *&at)
{
  uint32_t v;
  bool big;
  const char *end = digits(arg, v, big);
  if (end == arg) return at = arg, false;
  md.stubTexIdx = v & NIBBLE_MASK;
  return at = end, true;
}

// Number of hexadecimal digits in the IES scale: its 16-bit pattern.
constexpr int IES_SCALE_DIGITS = 4;

// 'V': the IES scale field in exactly IES_SCALE_DIGITS hexadecimal digits.
bool parse_ies_scale(TextureMetaData &md, const char *arg, const char *&at)
{
  uint32_t v;
  if (!hex_digits(arg, IES_SCALE_DIGITS, v, &at)) return false;
  md.iesScale = int16_t(uint16_t(v));
  return at = arg + IES_SCALE_DIGITS, true;
}
} // namespace

TextureMetaData::~TextureMetaData()
{
  memfree_anywhere(baseTexName);
}

void TextureMetaData::defaults()
{
  addrU = addrV = addrW = ADDR_WRAP;
  hqMip = 0, mqMip = 1, lqMip = 2;
  aniFunc = AFUNC_MUL;
  anisotropy = 1;
  flags = FLG_OPTIMIZE | FLG_PACK;
  borderColor = R3OZEZOD(0);
  lodBias = 0;
  texFilter = mipFilter = FILT_DEF;
  stubTexIdx = 0;
  marks = 0;
  iesScale = 0;
  setBaseTexName(nullptr, 0);
}

void TextureMetaData::setBaseTexName(const char *name, int len)
{
  memfree_anywhere(baseTexName);
  baseTexName = nullptr;
  if (!name || len <= 0) return;
  baseTexName = (char *)strmem->alloc(size_t(len) + 1);
  memcpy(baseTexName, name, size_t(len));
  baseTexName[len] = 0;
}

bool TextureMetaData::isDefault() const
{
  return addrU == ADDR_WRAP && addrV == ADDR_WRAP && addrW == ADDR_WRAP && hqMip == 0 && mqMip == 1 && lqMip == 2 &&
         aniFunc == AFUNC_MUL && anisotropy == 1 && flags == (FLG_OPTIMIZE | FLG_PACK) && borderColor.u == 0 &&
         lodBias == 0 && texFilter == FILT_DEF && mipFilter == FILT_DEF && stubTexIdx == 0 && marks == 0 &&
         iesScale == 0 && !baseTexName;
}

bool TextureMetaData::isValid() const
{
  return aniFunc <= AFUNC_ABS && anisotropy <= 16 && !(aniFunc == AFUNC_DIV && anisotropy == 0) &&
         flags < 2 * FLG_IES_ROT && texFilter != FILT_LINEAR && mipFilter != FILT_SMOOTH && mipFilter != FILT_BEST;
}

// The name code

bool TextureMetaData::parseCode(const char *q, bool read_base_name, bool dry, const char **base_at)
{
  const char *p = q + 1;
  auto fail = [&](const char *at)
  {
    logerr("invalid file string <%s> at %d", q, int(at - q));
    return false;
  };
  while (*p)
  {
    // Items without an argument end at arg; the others move at and say whether their argument fits.
    const char *arg = p + 1, *at = arg;
    bool ok = true;
    switch (*p == '<' || *p == '>' ? *p : toupper((unsigned char)*p))
    {
    case 'A':
      ok = parse_addressing(*this, arg, at);
      break;
    case 'B':
      ok = parse_border_color(*this, arg, at);
      break;
    case 'D':
      flags |= FLG_D_MARK;
      break;
    case 'F':
      ok = parse_tex_filter(*this, arg, at);
      break;
    case 'L':
      ok = parse_lod_bias(*this, arg, at);
      break;
    case 'M':
      ok = parse_mip_filter(*this, arg, at);
      break;
    case 'N':
      ok = parse_anisotropy(*this, arg, at);
      break;
    case 'P':
    case 'T':
    case 'X':
    case 'Z':
      ok = parse_flag(*this, char(toupper((unsigned char)*p)), arg, at);
      break;
    case 'Q':
      ok = parse_mip_levels(*this, arg, at);
      break;
    case 'R':
      flags |= FLG_IES_ROT;
      break;
    case 'S':
      if (dry)
      {
        *base_at = arg;
        return true;
      }
      if (read_base_name) setBaseTexName(arg, int(strlen(arg)));
      at = arg + strlen(arg);
      break;
    case 'U':
      ok = parse_stub_index(*this, arg, at);
      break;
    case 'V':
      ok = parse_ies_scale(*this, arg, at);
      break;
    case '<':
    case '>':
      if (dry) return fail(p);
      marks |= *p == '<' ? 1 : 2;
      break;
    default:
      return fail(p);
    }
    if (!ok) return fail(at);
    p = at;
  }
  if (dry) return true;
  return isValid() ? true : fail(p);
}

bool TextureMetaData::decodeData(const char *text, bool read_base_name)
{
  defaults();
  const char *q = text ? strrchr(text, '?') : nullptr;
  return !q || parseCode(q, read_base_name, false, nullptr);
}

const char *TextureMetaData::decode(const char *name, String *out)
{
  static String decoded;
  defaults();
  const char *q = name ? strrchr(name, '?') : nullptr;
  if (!q) return name;
  if (!parseCode(q, true, false, nullptr))
  {
    logerr("error while decoding string %s", name);
    return nullptr;
  }
  return prefix_in(name, q, out, decoded);
}

const char *TextureMetaData::decodeFileName(const char *name, String *out)
{
  static String fileName;
  const char *q = name ? strrchr(name, '?') : nullptr;
  return q ? prefix_in(name, q, out, fileName) : name;
}

const char *TextureMetaData::decodeBaseTexName(const char *name)
{
  const char *q = name ? strrchr(name, '?') : nullptr;
  if (!q) return nullptr;
  TextureMetaData walk;
  const char *base = nullptr;
  return walk.parseCode(q, false, true, &base) ? base : nullptr;
}

const char *TextureMetaData::encode(const char *name, String *out) const
{
  static String encoded;
  if (isDefault()) return name;
  if (!isValid()) return nullptr;
  String &s = out ? *out : encoded;
  s.setStr(name);
  append_char(s, '?');
  if (texFilter != FILT_DEF) append_char(s, 'F'), append_char(s, filtSymbol[texFilter]);
  if (mipFilter != FILT_DEF) append_char(s, 'M'), append_char(s, filtSymbol[mipFilter]);
  bool border = addrU == ADDR_BORDER || addrV == ADDR_BORDER || addrW == ADDR_BORDER;
  if (border && borderColor.u != 0) s.aprintf(0, "B%08x", borderColor.u);
  if (lodBias != 0) s.aprintf(0, "L%d", int(lodBias));
  if (addrU != ADDR_WRAP || addrV != ADDR_WRAP || addrW != ADDR_WRAP)
  {
    append_char(s, 'A');
    append_char(s, addrSymbol[addrU]);
    if (!(addrU == addrV && addrV == addrW)) append_char(s, addrSymbol[addrV]);
    if (addrW != addrV) append_char(s, addrSymbol[addrW]);
  }
  if (!(hqMip == 0 && mqMip == 1 && lqMip == 2))
  {
    s.aprintf(0, "Q%d", int(hqMip));
    if (!(mqMip == 1 && lqMip == 2)) s.aprintf(0, "-%d", int(mqMip));
    if (lqMip != 2) s.aprintf(0, "-%d", int(lqMip));
  }
  if (!(aniFunc == AFUNC_MUL && anisotropy == 1))
  {
    append_char(s, 'N');
    append_char(s, aniSymbol[aniFunc]);
    s.aprintf(0, "%d", int(anisotropy));
  }
  if (stubTexIdx) s.aprintf(0, "U%02d", int(stubTexIdx));
  if (!(flags & FLG_OPTIMIZE)) s.aprintf(0, "T0");
  if (!(flags & FLG_PACK)) s.aprintf(0, "Z0");
  if (flags & FLG_NONPOW2) s.aprintf(0, "P1");
  if (flags & FLG_D_MARK) append_char(s, 'D');
  if (flags & FLG_OVERRIDE) s.aprintf(0, "X1");
  if (flags & FLG_IES_ROT) append_char(s, 'R');
  // The 16-bit pattern, so that a negative scale reads back through its four digits.
  if (iesScale) s.aprintf(0, "V%04x", unsigned(uint16_t(iesScale)));
  if (baseTexName) s.aprintf(0, "S%s", baseTexName);
  return s.str();
}

// The data-block form

void TextureMetaData::read(const DataBlock &blk, const char *tex_name)
{
  defaults();
  int childId = tex_name ? blk.getNameId(tex_name) : -1;
  const DataBlock *child = childId >= 0 ? blk.getBlockByName(childId, -1, false) : nullptr;
  // A parameter missing in the child falls back to blk's own, then to the default.
  auto str = [&](const char *name, const char *def)
  { return child ? child->getStr(name, blk.getStr(name, def)) : blk.getStr(name, def); };
  auto integer = [&](const char *name, int def)
  { return child ? child->getInt(name, blk.getInt(name, def)) : blk.getInt(name, def); };
  auto real = [&](const char *name, float def)
  { return child ? child->getReal(name, blk.getReal(name, def)) : blk.getReal(name, def); };
  auto flag = [&](const char *name, bool def)
  { return child ? child->getBool(name, blk.getBool(name, def)) : blk.getBool(name, def); };

  auto addressing = [&](const char *name, int def)
  {
    const char *mode = str(name, addrNames[def]);
    int a = name_index(addrNames, mode);
    if (a >= 0) return a;
    logdbg("invalid addressing mode <%s>", mode);
    return int(ADDR_WRAP);
  };
  int addr = addressing("addr", ADDR_WRAP);
  addrU = addressing("addrU", addr);
  addrV = addressing("addrV", addr);
  addrW = addressing("addrW", addr);

  hqMip = integer("hqMip", 0) & 15;
  mqMip = integer("mqMip", 1) & 15;
  lqMip = integer("lqMip", 2) & 15;
  if (mqMip < hqMip) mqMip = hqMip;
  if (lqMip < mqMip) lqMip = mqMip;

  int defFunc = integer("anisotropy", -1) >= 0 ? AFUNC_ABS : AFUNC_MUL;
  const char *func = str("aniFunc", aniNames[defFunc]);
  int f = name_index(aniNames, func);
  if (f < 0) logdbg("invalid anisotropic function <%s>", func);
  aniFunc = uint8_t(f < 0 ? AFUNC_MIN : f);
  anisotropy = uint16_t(integer("anisotropy", 1));

  auto filter = [&](const char *name, const char *what, bool mip)
  {
    const char *mode = str(name, filtNames[FILT_DEF]);
    int m = name_index(filtNames, mode);
    bool invalid = m < 0 || (mip ? m == FILT_SMOOTH || m == FILT_BEST : m == FILT_LINEAR);
    if (!invalid) return m;
    logdbg("invalid filtering mode <%s> for %s", mode, what);
    return int(FILT_DEF);
  };
  texFilter = filter("texFilterMode", "tex", false);
  mipFilter = filter("mipFilterMode", "mip", true);

  borderColor = child ? child->getR3ozezod("borderColor", blk.getR3ozezod("borderColor", R3OZEZOD(0)))
                      : blk.getR3ozezod("borderColor", R3OZEZOD(0));
  // Kept within the 16-bit field: a larger product would not convert to it.
  lodBias = int16_t(fmaxf(-32768.f, fminf(32767.f, truncf(real("lodBias", 0) * 1000))));
  stubTexIdx = integer("stubTexIdx", 0) & 15;

  flags = 0;
  if (flag("nonPow2", false)) flags |= FLG_NONPOW2;
  if (flag("optimize", true)) flags |= FLG_OPTIMIZE;
  if (flag("pack", true)) flags |= FLG_PACK;
  if (flag("override", false)) flags |= FLG_OVERRIDE;
  if (flag("iesRotation", false)) flags |= FLG_IES_ROT;

  // A scale whose (scale - 1) * 2048 does not fit the 16-bit field is clamped into it, never fatal.
  float scale = real("iesScale", 1);
  double field = trunc((double(scale) - 1) * 2048);
  if (!(field >= INT16_MIN && field <= INT16_MAX))
  {
    double clamped = field != field ? 0 : field < INT16_MIN ? INT16_MIN : INT16_MAX;
    logwarn("iesScale %g is out of range, clamped to %g", scale, clamped / 2048 + 1);
    field = clamped;
  }
  iesScale = int16_t(field);

  const char *base = str("baseTex", nullptr);
  setBaseTexName(base, base ? int(strlen(base)) : 0);

  if (!isValid()) logdbg("invalid TextureMetaData read from datablock");
}

void TextureMetaData::write(DataBlock &blk) const
{
  if (!isValid())
  {
    logdbg("cannot write invalid TextureMetaData to datablock");
    return;
  }
  blk.clearData();
  if (addrU == addrV && addrV == addrW)
  {
    if (addrU != ADDR_WRAP) blk.setStr("addr", addrNames[addrU]);
  }
  else if (addrU == addrV)
  {
    if (addrU != ADDR_WRAP) blk.setStr("addr", addrNames[addrU]);
    blk.setStr("addrW", addrNames[addrW]);
  }
  else
  {
    if (addrU != ADDR_WRAP) blk.setStr("addrU", addrNames[addrU]);
    if (addrV != ADDR_WRAP) blk.setStr("addrV", addrNames[addrV]);
    if (addrW != ADDR_WRAP) blk.setStr("addrW", addrNames[addrW]);
  }
  if (hqMip != 0) blk.setInt("hqMip", hqMip);
  if (mqMip != 1) blk.setInt("mqMip", mqMip);
  if (lqMip != 2) blk.setInt("lqMip", lqMip);
  if (!(aniFunc == AFUNC_MUL && anisotropy == 1)) blk.setStr("aniFunc", aniNames[aniFunc]);
  if (anisotropy != 1) blk.setInt("anisotropy", anisotropy);
  if (texFilter != FILT_DEF) blk.setStr("texFilterMode", filtNames[texFilter]);
  if (mipFilter != FILT_DEF) blk.setStr("mipFilterMode", filtNames[mipFilter]);
  if (borderColor.u != 0) blk.setR3ozezod("borderColor", borderColor);
  if (lodBias != 0) blk.setReal("lodBias", lodBias * 0.001f);
  if (stubTexIdx != 0) blk.setInt("stubTexIdx", stubTexIdx);
  if (flags & FLG_NONPOW2) blk.setBool("nonPow2", true);
  if (!(flags & FLG_OPTIMIZE)) blk.setBool("optimize", false);
  if (!(flags & FLG_PACK)) blk.setBool("pack", false);
  if (flags & FLG_OVERRIDE) blk.setBool("override", true);
  if (flags & FLG_IES_ROT) blk.setBool("iesRotation", true);
  if (iesScale != 0) blk.setReal("iesScale", iesScale * 0x1p-11f + 1);
  if (baseTexName) blk.setStr("baseTex", baseTexName);
}

// The graphics layer's numbers

unsigned TextureMetaData::d3dTexAddr(unsigned addr)
{
  return addr <= ADDR_MIRRORONCE ? addr + 1 : 1;
}

unsigned TextureMetaData::d3dTexFilter() const
{
  static const unsigned numbers[] = {2, 2, 3, 5, 1, 2};
  return numbers[texFilter < 6 ? texFilter : 0];
}

unsigned TextureMetaData::d3dMipFilter() const
{
  static const unsigned numbers[] = {3, 3, 3, 1, 2, 3};
  return numbers[mipFilter < 6 ? mipFilter : 0];
}
