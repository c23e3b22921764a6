// Texture metadata: the name code both ways, its errors, the base name, the data-block form and the graphics
// layer's numbers.
#include "blkTestUtil.h"
#include "blkTextUtil.h"

#include <ioSys/kor_texMetaData.h>
#include <util/kor_string.h>

namespace
{
using TMD = TextureMetaData;

// A record's fields as one comparable text.
std::string fields(const TMD &t)
{
  // Every field goes into the text, so one string comparison covers the whole record and a failed
  // test prints both sides. A null base name is shown as "-".
  char buf[256];
  snprintf(buf, sizeof(buf), "a%d%d%d q%d%d%d n%d/%d f%x b%08x l%d t%d m%d u%d k%d v%d s%s", t.addrU, t.addrV, t.addrW,
           t.hqMip, t.mqMip, t.lqMip, t.aniFunc, t.anisotropy, t.flags, t.borderColor.u, t.lodBias, t.texFilter,
           t.mipFilter, t.stubTexIdx, t.marks, t.iesScale, t.baseTexName ? t.baseTexName : "-");
  return buf;
}
} // namespace

// Each row's setter changes a fresh record, whose encoding must be exactly the row's code;
// decoding that code must give the same fields. A row therefore has to hold the text encode()
// itself would write, with defaults left out and items in its order, and not just any text the
// parser accepts.
TEST(TexMetaData, CodeTableBothWays)
{
  struct Row
  {
    const char *code;
    void (*set)(TMD &);
  };
  // Shortened forms rely on the defaults. "Acw" stands for clamp, wrap, wrap, because the third
  // symbol is left out when addrW equals addrV. "Q0-2" omits lqMip because 2 is its default.
  // "Ve000" is the 16-bit pattern 0xe000, which is 57344 - 65536 = -8192.
  const Row rows[] = {
      {"Ac", [](TMD &t) { t.addrU = t.addrV = t.addrW = TMD::ADDR_CLAMP; }},
      {"Acw", [](TMD &t) { t.addrU = TMD::ADDR_CLAMP; }},
      {"Awwc", [](TMD &t) { t.addrW = TMD::ADDR_CLAMP; }},
      {"Amo", [](TMD &t) { t.addrU = TMD::ADDR_MIRROR, t.addrV = t.addrW = TMD::ADDR_MIRRORONCE; }},
      {"Accm", [](TMD &t) { t.addrU = t.addrV = TMD::ADDR_CLAMP, t.addrW = TMD::ADDR_MIRROR; }},
      {"B11223344Ab",
       [](TMD &t) { t.addrU = t.addrV = t.addrW = TMD::ADDR_BORDER, t.borderColor = R3OZEZOD(0x11223344); }},
      {"Q1", [](TMD &t) { t.hqMip = 1; }},
      {"Q0-2", [](TMD &t) { t.mqMip = 2; }},
      {"Q0-1-3", [](TMD &t) { t.lqMip = 3; }},
      {"Q3-3-3", [](TMD &t) { t.hqMip = t.mqMip = t.lqMip = 3; }},
      {"Na8", [](TMD &t) { t.aniFunc = TMD::AFUNC_ABS, t.anisotropy = 8; }},
      {"Nm4", [](TMD &t) { t.anisotropy = 4; }},
      {"Ni1", [](TMD &t) { t.aniFunc = TMD::AFUNC_MIN; }},
      {"Fp", [](TMD &t) { t.texFilter = TMD::FILT_POINT; }},
      {"FbMn", [](TMD &t) { t.texFilter = TMD::FILT_BEST, t.mipFilter = TMD::FILT_NONE; }},
      {"Ml", [](TMD &t) { t.mipFilter = TMD::FILT_LINEAR; }},
      {"L-1500", [](TMD &t) { t.lodBias = -1500; }},
      {"U07", [](TMD &t) { t.stubTexIdx = 7; }},
      {"T0Z0P1DX1R",
       [](TMD &t) { t.flags = TMD::FLG_NONPOW2 | TMD::FLG_D_MARK | TMD::FLG_OVERRIDE | TMD::FLG_IES_ROT; }},
      {"V0800", [](TMD &t) { t.iesScale = 2048; }},
      {"Ve000", [](TMD &t) { t.iesScale = -8192; }},
      {"Sbase", [](TMD &t) { t.baseTexName = str_dup("base", strmem); }},
      {"FsMpL250AmcQ2-4-4Nd16U15T0RV0001Sb/c",
       [](TMD &t)
       {
         t.texFilter = TMD::FILT_SMOOTH, t.mipFilter = TMD::FILT_POINT, t.lodBias = 250;
         t.addrU = TMD::ADDR_MIRROR, t.addrV = t.addrW = TMD::ADDR_CLAMP;
         t.hqMip = 2, t.mqMip = 4, t.lqMip = 4, t.aniFunc = TMD::AFUNC_DIV, t.anisotropy = 16, t.stubTexIdx = 15;
         // The flags are assigned outright, so the missing optimize bit appears as "T0", while
         // pack stays set and writes nothing. 'S' has to come last in a code, since its argument
         // runs to the end of the text, slash included. The name is allocated from strmem because
         // the record frees it in its destructor.
         t.flags = TMD::FLG_PACK | TMD::FLG_IES_ROT, t.iesScale = 1, t.baseTexName = str_dup("b/c", strmem);
       }},
  };
  for (const Row &r : rows)
  {
    TMD want;
    r.set(want);
    String out;
    std::string expect = std::string("tex?") + r.code;
    EXPECT_STREQ(want.encode("tex", &out), expect.c_str());

    TMD got;
    ASSERT_TRUE(got.decodeData(expect.c_str(), true)) << r.code;
    EXPECT_EQ(fields(got), fields(want)) << r.code;
    String name;
    TMD again;
    // decode() returns the part before the '?', while decodeData() above fills only the fields.
    EXPECT_STREQ(again.decode(expect.c_str(), &name), "tex");
    EXPECT_EQ(fields(again), fields(want)) << r.code;
  }

  TMD plain;
  EXPECT_TRUE(plain.isDefault());
  // A default record has no code, so the name comes back as it was passed, without a '?'.
  EXPECT_STREQ(plain.encode("tex", nullptr), "tex");
  plain.addrU = TMD::ADDR_CLAMP;
  EXPECT_STREQ(plain.encode("tex", nullptr), "tex?Acw");
  plain.texFilter = TMD::FILT_LINEAR;
  // Linear is not valid as a texture filter, and encode() returns null for an invalid record
  // instead of a partial code.
  EXPECT_EQ(plain.encode("tex", nullptr), nullptr);
}

TEST(TexMetaData, DecodingRulesAndErrors)
{
  Sinks sinks;
  TMD t;
  String name;
  // Only the last '?' starts the code; an earlier one stays part of the name.
  EXPECT_STREQ(t.decode("a?b?Ac", &name), "a?b");
  EXPECT_EQ(t.addrU, TMD::ADDR_CLAMP);
  EXPECT_STREQ(t.decode("plain", &name), "plain");
  // The clamp set by the earlier decode is gone: the record is reset even when the name has no
  // code.
  EXPECT_TRUE(t.isDefault());
  EXPECT_STREQ(t.decode("tex?S", &name), "tex");
  EXPECT_EQ(t.baseTexName, nullptr);
  ASSERT_TRUE(t.decodeData("tex?Na8Sbase", true));
  EXPECT_EQ(t.aniFunc, TMD::AFUNC_ABS);
  EXPECT_EQ(t.anisotropy, 8);
  EXPECT_STREQ(t.baseTexName, "base");
  // Without read_base_name the 'S' item is still skipped to its end, but nothing is stored, and
  // the earlier "base" was dropped by the reset.
  ASSERT_TRUE(t.decodeData("tex?Na8Sbase", false));
  EXPECT_EQ(t.baseTexName, nullptr);
  ASSERT_TRUE(t.decodeData("tex?ac<>Q3", true)); // letters of either case; marks
  // '<' contributes 1 and '>' contributes 2.
  EXPECT_EQ(t.marks, 3);
  EXPECT_EQ(t.hqMip, 3);
  EXPECT_EQ(t.lqMip, 3);
  ASSERT_TRUE(t.decodeData("x?Q0-2-1", true));
  // Each level is raised to the one before it, so lqMip 1 becomes 2 and the levels 0, 2, 2 read as
  // 22.
  EXPECT_EQ(t.hqMip * 100 + t.mqMip * 10 + t.lqMip, 22);
  ASSERT_TRUE(t.decodeData("x?Q35", true)); // cut to 4 bits
  EXPECT_EQ(t.hqMip, 3);
  EXPECT_TRUE(sinks.errors().empty());

  struct Bad
  {
    const char *name;
    // Offset from the '?', which is 0, so the item letter is at 1 and its argument starts at 2.
    // "B1234567" fails at 2 + 7 = 9, the terminating zero in place of the eighth digit. "Na17"
    // parses, but fails the validity check after the last item, hence the end position 5.
    int at;
  };
  const Bad bad[] = {
      {"tex?Fl", 2},       {"tex?Ms", 2},        {"tex?Mb", 2},         {"tex?A", 2},      {"tex?Ax", 2},
      {"tex?B1234567", 9}, {"tex?B1234567g", 9}, {"tex?L", 2},          {"tex?L99999", 2}, {"tex?Nq4", 2},
      {"tex?Na", 3},       {"tex?N9", 2},        {"tex?P2", 2},         {"tex?T", 2},      {"tex?Q", 2},
      {"tex?Q1-", 4},      {"tex?V12", 4},       {"tex?U", 2},          {"tex?Y", 1},      {"tex?Ac!", 3},
      {"tex?Na17", 5},     {"tex?Nd0", 4},       {"tex?Na99999999", 3}, {"tex? ", 1},
  };
  for (const Bad &b : bad)
  {
    Sinks s;
    TMD r;
    EXPECT_EQ(r.decode(b.name, &name), nullptr) << b.name;
    const char *q = strrchr(b.name, '?');
    std::vector<std::string> errors = Sinks::errors();
    // parseCode() logs the position first, then decode() adds the whole name.
    ASSERT_EQ(errors.size(), 2u) << b.name;
    EXPECT_EQ(errors[0], "invalid file string <" + std::string(q) + "> at " + std::to_string(b.at)) << b.name;
    EXPECT_EQ(errors[1], std::string("error while decoding string ") + b.name);
    EXPECT_FALSE(TMD().decodeData(b.name, true));
  }

  EXPECT_STREQ(TMD::decodeFileName("dir/tex?Ac", &name), "dir/tex");
  EXPECT_STREQ(TMD::decodeFileName("dir/tex", nullptr), "dir/tex");
  const char *withBase = "t?AcQ1-2Sother/base";
  // The result points into the given string, not to a copy: 'S' is at offset 8, its argument at 9.
  EXPECT_EQ(TMD::decodeBaseTexName(withBase), withBase + 9);
  EXPECT_EQ(TMD::decodeBaseTexName("t?AcQ1"), nullptr);
  EXPECT_EQ(TMD::decodeBaseTexName("t"), nullptr);
  Sinks s;
  // The search for a base name refuses marks that a normal decode accepts, and logs only the
  // position line.
  EXPECT_EQ(TMD::decodeBaseTexName("t?<Sbase"), nullptr);
  EXPECT_EQ(Sinks::errors().size(), 1u);
}

TEST(TexMetaData, DataBlockForm)
{
  Sinks sinks;
  DataBlock blk;
  ASSERT_TRUE(parse_text(blk, "addr:t=\"CLAMP\"\naddrW:t=\"border\"\nhqMip:i=1\nlqMip:i=0\nanisotropy:i=4\n"
                              "texFilterMode:t=\"best\"\nmipFilterMode:t=\"Point\"\nborderColor:c=1,2,3,4\n"
                              "lodBias:r=-0.25\nstubTexIdx:i=18\noptimize:b=no\niesRotation:b=yes\niesScale:r=1.5\n"
                              "baseTex:t=\"b\"\n"
                              "rock{ addrU:t=\"mirror\"; pack:b=no; }\n"));
  TMD t;
  // Parameters in "rock" win over those of the enclosing block, so addrU is mirror, while addrV
  // still comes from the outer "addr".
  t.read(blk, "rock");
  EXPECT_EQ(t.addrU, TMD::ADDR_MIRROR);
  EXPECT_EQ(t.addrV, TMD::ADDR_CLAMP);
  EXPECT_EQ(t.addrW, TMD::ADDR_BORDER);
  // hqMip is 1, mqMip keeps its default 1, and the given lqMip 0 is raised to 1.
  EXPECT_EQ(t.hqMip * 100 + t.mqMip * 10 + t.lqMip, 111);
  // No function is named, but a given anisotropy value makes abs the default instead of mul.
  EXPECT_EQ(t.aniFunc, TMD::AFUNC_ABS);
  EXPECT_EQ(t.anisotropy, 4);
  EXPECT_EQ(t.texFilter, TMD::FILT_BEST);
  EXPECT_EQ(t.mipFilter, TMD::FILT_POINT);
  EXPECT_EQ(t.borderColor.u, R3OZEZOD(1, 2, 3, 4).u);
  EXPECT_EQ(t.lodBias, -250);
  // Only the low 4 bits are kept: 18 & 15 = 2.
  EXPECT_EQ(t.stubTexIdx, 2);
  EXPECT_EQ(t.flags, TMD::FLG_IES_ROT);
  // The field holds (scale - 1) * 2048, here 0.5 * 2048.
  EXPECT_EQ(t.iesScale, 1024);
  EXPECT_STREQ(t.baseTexName, "b");

  // Written back and read again, the same record.
  DataBlock out;
  out.addInt("old", 1);
  t.write(out);
  // write() clears the block before filling it, so parameters from before do not survive.
  EXPECT_EQ(out.findParam(out.getNameId("old")), -1);
  TMD back;
  back.read(out, nullptr);
  EXPECT_EQ(fields(back), fields(t));
  EXPECT_TRUE(sinks.errors().empty());

  // Without "anisotropy" the function stays mul; bad names are logged at debug level and give the fallback.
  DataBlock names;
  ASSERT_TRUE(parse_text(names, "aniFunc:t=\"huh\"\naddrU:t=\"twist\"\ntexFilterMode:t=\"linear\"\n"
                                "mipFilterMode:t=\"smooth\"\n"));
  TMD n;
  n.read(names, "absent");
  // Mul is the default only for a missing "aniFunc"; a name that is present but unknown gives min.
  EXPECT_EQ(n.aniFunc, TMD::AFUNC_MIN);
  EXPECT_EQ(n.addrU, TMD::ADDR_WRAP);
  // "linear" and "smooth" are known filter names, yet each is refused for this use and falls back
  // to the default.
  EXPECT_EQ(n.texFilter, TMD::FILT_DEF);
  EXPECT_EQ(n.mipFilter, TMD::FILT_DEF);
  TMD m;
  m.read(DataBlock(), nullptr);
  EXPECT_TRUE(m.isDefault());
  auto logged = [](const std::string &text)
  {
    for (const Sinks::Line &l : Sinks::logged)
      if (l.level == LOGLEVEL_DEBUG && l.text == text) return true;
    return false;
  };
  EXPECT_TRUE(logged("invalid anisotropic function <huh>"));
  EXPECT_TRUE(logged("invalid addressing mode <twist>"));
  EXPECT_TRUE(logged("invalid filtering mode <linear> for tex"));
  EXPECT_TRUE(logged("invalid filtering mode <smooth> for mip"));

  // An invalid record is not written.
  TMD invalid;
  invalid.anisotropy = 17;
  DataBlock untouched;
  untouched.addInt("x", 1);
  invalid.write(untouched);
  // The validity check comes before the clearing, so a refused write leaves the block's old
  // contents in place.
  EXPECT_EQ(untouched.paramCount(), 1u);
  EXPECT_TRUE(logged("cannot write invalid TextureMetaData to datablock"));
  DataBlock tooMuch;
  tooMuch.addInt("anisotropy", 20);
  TMD r;
  r.read(tooMuch, nullptr);
  EXPECT_TRUE(logged("invalid TextureMetaData read from datablock"));
}

TEST(TexMetaData, ScaleOutsideTheFieldIsClampedNotFatal)
{
  struct Row
  {
    float scale;
    int16_t field;
  };
  // The edges of the 16-bit field: 17 gives 16 * 2048 = 32768, one too many, and is clamped; -15
  // gives exactly -32768 and still fits, so it causes no warning.
  const Row rows[] = {{1, 0},      {0, -2048},    {16.9f, 32563}, {17, 32767},   {25, 32767},
                      {40, 32767}, {-15, -32768}, {-16, -32768},  {-100, -32768}};
  for (const Row &r : rows)
  {
    Sinks sinks;
    DataBlock blk;
    blk.addReal("iesScale", r.scale);
    TMD t;
    t.read(blk, nullptr);
    EXPECT_EQ(t.iesScale, r.field) << r.scale;
    EXPECT_TRUE(Sinks::fatals.empty());
    EXPECT_TRUE(Sinks::asserts.empty());
    bool clamped = r.scale >= 17 || r.scale < -15;
    EXPECT_EQ(Sinks::warnings().size(), clamped ? 1u : 0u) << r.scale;
  }
  DataBlock blk;
  blk.addReal("lodBias", 1e9f);
  TMD t;
  t.read(blk, nullptr);
  // 1e9 * 1000 is limited to the field's maximum before the conversion to 16 bits.
  EXPECT_EQ(t.lodBias, 32767);
}

TEST(TexMetaData, GraphicsNumbers)
{
  const unsigned addr[] = {1, 2, 3, 4, 5};
  for (unsigned a = 0; a < 5; a++) EXPECT_EQ(TMD::d3dTexAddr(a), addr[a]);
  // Indexed by filter value: default, smooth, best, none, point, linear. Values that isValid()
  // refuses, such as linear for textures, are included because the mapping does not check
  // validity.
  const unsigned tex[] = {2, 2, 3, 5, 1, 2}, mip[] = {3, 3, 3, 1, 2, 3};
  TMD t;
  for (unsigned f = 0; f < 6; f++)
  {
    t.texFilter = f;
    t.mipFilter = f;
    EXPECT_EQ(t.d3dTexFilter(), tex[f]);
    EXPECT_EQ(t.d3dMipFilter(), mip[f]);
  }
}
