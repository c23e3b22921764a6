// TextureMetaData: how a texture is sampled and stored, read from the code after the last '?' of its name or from
// data-block parameters, and written back to either form.
#pragma once

#include <math/kor_mathBase.h>

#include <stdint.h>

class DataBlock;
class String;

class TextureMetaData
{
public:
  enum
  {
    ADDR_WRAP,
    ADDR_MIRROR,
    ADDR_CLAMP,
    ADDR_BORDER,
    ADDR_MIRRORONCE,
  };
  enum
  {
    FILT_DEF,
    FILT_SMOOTH,
    FILT_BEST,
    FILT_NONE,
    FILT_POINT,
    FILT_LINEAR,
  };
  enum
  {
    AFUNC_MIN,
    AFUNC_MUL,
    AFUNC_DIV,
    AFUNC_ABS,
  };
  enum
  {
    FLG_NONPOW2 = 1,
    FLG_OPTIMIZE = 2,
    FLG_PACK = 4,
    FLG_OVERRIDE = 8,
    FLG_D_MARK = 16,
    FLG_IES_ROT = 32,
  };

  // Code symbols, indexed by the enums above.
  static constexpr const char *addrSymbol = "wmcbo";
  static constexpr const char *filtSymbol = "dsbnpl";
  static constexpr const char *aniSymbol = "imda";

  uint16_t addrU : 4, addrV : 4, addrW : 4;
  uint16_t hqMip : 4, mqMip : 4, lqMip : 4; // always hqMip <= mqMip <= lqMip after reading or decoding
  uint8_t aniFunc;
  uint16_t anisotropy;
  uint16_t flags;
  R3OZEZOD borderColor;
  int16_t lodBias; // thousandths of a mip level
  uint8_t texFilter : 4, mipFilter : 4;
  uint8_t stubTexIdx : 4, marks : 2; // marks: set only by '<' and '>' in a name code
  int16_t iesScale;                  // (scale - 1) * 2048
  char *baseTexName = nullptr;       // owned; never empty

  TextureMetaData() { defaults(); }
  ~TextureMetaData();
  TextureMetaData(const TextureMetaData &) = delete;
  TextureMetaData &operator=(const TextureMetaData &) = delete;

  // Every field at its default and no base name.
  bool isDefault() const;
  // aniFunc and anisotropy in range, no flag above FLG_IES_ROT, no linear texture filter, no smooth or best mip
  // filter.
  bool isValid() const;

  // name itself for a default record, null for an invalid one, else name + "?" + the code, built in out (null: a
  // static string kept until the next such call).
  const char *encode(const char *name, String *out) const;
  // Resets the record; a name without '?' is returned as it is; otherwise the code after its last '?' is decoded
  // (with the base name) and the part before that '?' returned in out (null: a static string), or null after an
  // error is logged.
  const char *decode(const char *name, String *out);
  // Resets the record and decodes the code after the last '?' of text; false after an error is logged. A text
  // without '?' gives the defaults.
  bool decodeData(const char *text, bool read_base_name);
  // The part of name before its last '?' in out (null: a static string), or name itself without '?'.
  static const char *decodeFileName(const char *name, String *out);
  // Where the base name after the code letter 'S' starts in name; null without '?' or 'S', or after an error.
  static const char *decodeBaseTexName(const char *name);

  // Resets the record and reads it from blk's first child named tex_name, whose missing parameters fall back to
  // blk's own, or from blk itself when there is no such child.
  void read(const DataBlock &blk, const char *tex_name);
  // Empties blk and writes the fields that differ from their defaults; an invalid record is logged and not written.
  void write(DataBlock &blk) const;

  // The graphics layer's numbers: addressing (wrap 1 ... mirrorOnce 5), texture filter and mip filter.
  static unsigned d3dTexAddr(unsigned addr);
  unsigned d3dTexFilter() const;
  unsigned d3dMipFilter() const;

private:
  void defaults();
  void setBaseTexName(const char *name, int len);
  // Decodes the code starting after a '?' at q; with dry nothing of the record is kept beyond the walk and
  // *base_at receives where the base name starts.
  bool parseCode(const char *q, bool read_base_name, bool dry, const char **base_at);
};
