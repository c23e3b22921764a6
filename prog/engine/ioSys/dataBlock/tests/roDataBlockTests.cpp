// The read-only block image: images written by python3's struct from the record layout, their lookups and copies,
// and damaged images refused before any offset is followed.
#include "blkTestUtil.h"
#include "blkTextUtil.h"

#include <ioSys/kor_memIo.h>
#include <ioSys/kor_roDataBlock.h>

#include <kor_testSupport.h>

#include <map>
#include <sstream>

namespace
{
// Writes images from a tree description: records first (children consecutive), parameter tables, the values (so
// their offsets from the name table are negative), the name table, its entries and the name texts. Prints one line
// per image: a label and the bytes in hex. The damaged images patch the good one where its layout says.
const char *const RO_WRITER = R"PY(import struct

F = lambda *v: struct.pack('<%df' % len(v), *v)
I = lambda *v: struct.pack('<%di' % len(v), *v)
def bits(fmt, v): return struct.unpack('<i', struct.pack(fmt, v))[0]

# A parameter: (name, type code, inline value or bytes); a block: (name or None, params, children).
TREE = (None, [
    ('text', 1, b'hello\0'), ('num', 2, 42), ('real', 3, bits('<f', 2.5)),
    ('p2', 4, F(1.5, -2)), ('p3', 5, F(1, 2, 3)), ('p4', 6, F(1, 2, 3, 4)),
    ('ip2', 7, I(1, -2)), ('ip3', 8, I(1, 2, 3)), ('flag', 9, 0x7701), ('colour', 10, 0x11223344),
    ('m', 11, F(1, 0, 0, 0, 1, 0, 0, 0, 1, 4, 5, 6)), ('i64', 12, struct.pack('<q', 1 << 40)),
    ('ip4', 13, I(1, 2, 3, 4)), ('text', 1, b'world\0')], [
    ('child', [('num', 2, 1)], []),
    ('child', [('num', 2, 2)], [('deep', [('text', 1, b'x\0')], [])]),
    (None, [('flag', 9, 0)], []),
    ('other', [], [])])
NAMES = [None] + sorted({'child', 'deep', 'other', 'text', 'num', 'real', 'p2', 'p3', 'p4', 'ip2', 'ip3', 'flag',
                         'colour', 'm', 'i64', 'ip4'})

def build(tree, names, unterminated_last=False):
    img = bytearray()
    def alloc(n, align=8):
        img.extend(b'\0' * ((-len(img)) % align))
        at = len(img)
        img.extend(b'\0' * n)
        return at
    lay = {}
    recs, order = [], [(tree, alloc(48))]
    while order:
        node, at = order.pop(0)
        first = alloc(48 * len(node[2])) if node[2] else 0
        recs.append((node, at, first))
        order += [(kid, first + 48 * k) for k, kid in enumerate(node[2])]
    tables = {at: alloc(8 * len(node[1]), 4) for node, at, _ in recs if node[1]}
    values = {}
    for node, at, _ in recs:
        for k, (_, t, v) in enumerate(node[1]):
            if isinstance(v, bytes): values[(at, k)] = alloc(len(v), 1); img[values[(at, k)]:values[(at, k)] + len(v)] = v
    nt = alloc(16)
    entries = alloc(8 * len(names)) if names else 0
    struct.pack_into('<II', img, nt, entries, len(names))
    for i, n in enumerate(names):
        if n is None: struct.pack_into('<i', img, entries + 8 * i, -1); continue
        text = n.encode() + (b'' if unterminated_last and i == len(names) - 1 else b'\0')
        at = alloc(len(text), 1); img[at:at + len(text)] = text
        struct.pack_into('<i', img, entries + 8 * i, at)
    for node, at, first in recs:
        ps = node[1]
        struct.pack_into('<II', img, at, tables.get(at, 0), len(ps))
        struct.pack_into('<II', img, at + 16, first, len(node[2]))
        struct.pack_into('<i4xi', img, at + 32, nt, names.index(node[0]) if node[0] else -1)
        for k, (name, t, v) in enumerate(ps):
            val = values[(at, k)] - nt if isinstance(v, bytes) else v
            struct.pack_into('<iHH', img, tables[at] + 8 * k, val, names.index(name), t)
    lay.update(nt=nt, entries=entries, recs=recs, tables=tables, values=values)
    return img, lay

def out(label, img): print(label, bytes(img).hex())

good, lay = build(TREE, NAMES)
out('good', good)
empty, _ = build((None, [], []), [])
struct.pack_into('<I', empty, 16, 12345)  # a child offset with a count of 0 is ignored
out('empty', empty)
strange = bytearray(good)
struct.pack_into('<H', strange, lay['tables'][0] + 8 * 1 + 6, 20)  # 'num' gets an unknown type code
out('unknowntype', strange)

root, child1 = lay['recs'][0], lay['recs'][1]
def damaged(label, fn, img=None):
    d = bytearray(good if img is None else img); fn(d); out(label, d)
damaged('nonametable', lambda d: struct.pack_into('<i', d, 32, -1))
damaged('childoutside', lambda d: struct.pack_into('<I', d, 16, len(d)))
damaged('childcount', lambda d: struct.pack_into('<I', d, 20, 0x7FFFFFFF))
damaged('childmisaligned', lambda d: struct.pack_into('<I', d, 16, root[2] + 4))
damaged('childcycle', lambda d: struct.pack_into('<I', d, child1[1] + 16, 0) or struct.pack_into('<I', d, child1[1] + 20, 1))
damaged('nameoutside', lambda d: struct.pack_into('<i', d, lay['entries'] + 8 * 3, len(d) + 7))
damaged('stringoutside', lambda d: struct.pack_into('<i', d, lay['tables'][0], 0x40000000))
damaged('stringinrecord', lambda d: struct.pack_into('<i', d, lay['tables'][0], 8 - lay['nt']))
damaged('valuepastend', lambda d: struct.pack_into('<i', d, lay['tables'][0] + 8 * 4, len(d) - 8 - lay['nt']))
damaged('paramsinrecord', lambda d: struct.pack_into('<I', d, 0, child1[1]))
damaged('nametableinroot', lambda d: [struct.pack_into('<i', d, at + 32, 0) for _, at, _ in lay['recs']])
damaged('othernametable', lambda d: struct.pack_into('<i', d, child1[1] + 32, lay['nt'] + 16))
damaged('toosmall', lambda d: d.__delitem__(slice(20, None)))
unterminated, _ = build(TREE, NAMES, unterminated_last=True)
out('unterminated', unterminated)
)PY";

// The writer's images by label, written once per run.
const std::map<std::string, std::string> &images()
{
  // Filled by the first call and shared by the tests after it, so python runs once as long as it
  // prints at least one image.
  static std::map<std::string, std::string> r;
  if (!r.empty()) return r;
  std::istringstream out(run_python(RO_WRITER));
  std::string label, hex;
  // Each printed line is a label, a blank and the hex text, which is how the stream operator
  // splits them; a label must therefore contain no blanks.
  while (out >> label >> hex)
  {
    std::string bytes;
    // Two hex digits make one byte, for example "7f" gives 127. Zero bytes are kept, because the
    // string carries its own length.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    r[label] = bytes;
  }
  return r;
}

// A loaded image, freed at the end of the scope.
struct Loaded
{
  RoDataBlock *root = nullptr;
  explicit Loaded(const std::string &bytes, bool sizeFirst = false)
  {
    std::string data = bytes;
    // A size of -1 tells load to read a 32-bit size from the stream first, so that number is put
    // in front of the image bytes here.
    if (sizeFirst)
    {
      int32_t size = int32_t(bytes.size());
      data = std::string((const char *)&size, 4) + bytes;
    }
    // The reader works on a local string that is gone after the constructor, so the loaded image
    // has to be memory of its own.
    MemGeneralLoadCB crd(data.data(), int(data.size()));
    root = RoDataBlock::load(crd, sizeFirst ? -1 : int(bytes.size()));
  }
  ~Loaded()
  {
    // The root record stands at the start of the image, so freeing it releases the children, names
    // and values with it.
    if (root) tmpmem->free(root);
  }
};

// The tree the writer's description stands for.
DataBlock expected_tree()
{
  // The order of the calls follows the writer's description, as the copy test compares the
  // finished trees.
  DataBlock b;
  b.addStr("text", "hello");
  b.addInt("num", 42);
  b.addReal("real", 2.5f);
  b.addPoint2("p2", {1.5f, -2});
  b.addPoint3("p3", {1, 2, 3});
  b.addPoint4("p4", {1, 2, 3, 4});
  b.addIPoint2("ip2", {1, -2});
  b.addIPoint3("ip3", {1, 2, 3});
  // The image holds 0x7701 for this flag, so the copy has to turn any such value into a plain
  // true.
  b.addBool("flag", true);
  b.addR3ozezod("colour", R3OZEZOD(0x11223344));
  b.addTm("m", TMatrix{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {4, 5, 6}}});
  b.addInt64("i64", int64_t(1) << 40);
  b.addIPoint4("ip4", {1, 2, 3, 4});
  // The second parameter named "text", at index 13 after the first at 0, gives the lookups a
  // duplicate to find.
  b.addStr("text", "world");
  b.addNewBlock("child")->addInt("num", 1);
  DataBlock *second = b.addNewBlock("child");
  second->addInt("num", 2);
  second->addNewBlock("deep")->addStr("text", "x");
  b.addNewBlock(nullptr)->addBool("flag", false);
  b.addNewBlock("other");
  return b;
}
} // namespace

TEST(RoDataBlock, LookupsOnAWrittenImage)
{
  const std::map<std::string, std::string> &img = images();
  Loaded good(img.at("good"));
  ASSERT_NE(good.root, nullptr);
  const RoDataBlock &r = *good.root;

  // The names in the image are sorted, with an empty entry in front at id 0. So the id is the
  // position in this list plus one, for example 15 for "real".
  static const char *const sorted[] = {"child", "colour", "deep",  "flag", "i64", "ip2", "ip3",  "ip4",
                                       "m",     "num",    "other", "p2",   "p3",  "p4",  "real", "text"};
  EXPECT_EQ(r.getName(0), nullptr); // stored as none
  for (int i = 0; i < 16; i++)
  {
    EXPECT_EQ(r.getNameId(sorted[i]), i + 1) << sorted[i];
    EXPECT_STREQ(r.getName(i + 1), sorted[i]);
  }
  // Chosen to fall before and after the stored names, and to test length: "n" only begins a stored
  // name, and "textual" only starts with one.
  for (const char *absent : {"", "a", "cat", "zzz", "textual", "n"}) EXPECT_EQ(r.getNameId(absent), -1) << absent;
  // There are 17 entries with the empty one, so 17 is the first id past the end.
  EXPECT_EQ(r.getName(17), nullptr);
  EXPECT_EQ(r.getName(-1), nullptr);

  int text = r.getNameId("text"), child = r.getNameId("child");
  EXPECT_EQ(r.findParam(text), 0);
  // As in the editable tree, the second argument is exclusive: a search after 0 gives 13, and
  // after 13 nothing is left.
  EXPECT_EQ(r.findParam(text, 0), 13);
  EXPECT_EQ(r.findParam(text, 13), -1);
  EXPECT_EQ(r.findParam(r.getNameId("i64"), 2), 11);
  EXPECT_EQ(r.findParam(-1), -1);
  EXPECT_STREQ(r.paramData(r.getParam(13)), "world");

  ASSERT_EQ(r.blockCount(), 4u);
  RoDataBlock *first = good.root->getBlockByName(child), *second = good.root->getBlockByName(child, 0);
  EXPECT_EQ(first, r.getBlock(0));
  EXPECT_EQ(second, r.getBlock(1));
  EXPECT_EQ(good.root->getBlockByName(child, 1), nullptr);
  // For blocks the id -1 means "without a name" and finds the third child, whereas findParam gives
  // -1 for it.
  EXPECT_EQ(good.root->getBlockByName(-1), r.getBlock(2)); // the unnamed child
  EXPECT_STREQ(r.getBlock(3)->getBlockName(), "other");
  // A block without children or parameters has offset 0 in the image. It must become a null
  // pointer, not one to the start of the image.
  EXPECT_EQ(r.getBlock(3)->blocks.ptr, nullptr);
  EXPECT_EQ(r.getBlock(3)->params.ptr, nullptr);
  // The id is asked of the child, not the root: each record refers to the one name table of the
  // image.
  RoDataBlock *deep = second->getBlockByName(second->getNameId("deep"));
  ASSERT_NE(deep, nullptr);
  EXPECT_STREQ(deep->paramData(deep->getParam(0)), "x");
  EXPECT_EQ(first->getBlockByName(child), nullptr);

  // The same bytes behind their 32-bit size.
  Loaded sized(img.at("good"), true);
  ASSERT_NE(sized.root, nullptr);
  EXPECT_EQ(sized.root->getNameId("real"), 15);
}

TEST(RoDataBlock, CopiesIntoADataBlock)
{
  const std::map<std::string, std::string> &img = images();
  Loaded good(img.at("good"));
  ASSERT_NE(good.root, nullptr);
  DataBlock copy;
  // Must be gone after the copy, since setFrom replaces the old content and does not add to it.
  copy.addInt("gone", 1);
  copy.setFrom(*good.root);
  DataBlock expect = expected_tree();
  EXPECT_TRUE(copy == expect) << write_text(copy) << "\nvs\n" << write_text(expect);

  // Only the parameters: the children stay.
  DataBlock params;
  params.addNewBlock("kept")->addInt("k", 1);
  params.addInt("gone", 1);
  // The source block has a child "deep" of its own. It must not come along, and "kept" must stay.
  params.setParamsFrom(*good.root->getBlock(1));
  EXPECT_EQ(write_text(params), "num:i=2\nkept{k:i=1;}\n");

  Sinks sinks;
  DataBlock::emptyBlock.setFrom(*good.root);
  DataBlock::emptyBlock.setParamsFrom(*good.root);
  EXPECT_EQ(DataBlock::emptyBlock.paramCount(), 0u);
  // One assert for each of the two refused calls, and emptyBlock stays without parameters.
  ASSERT_EQ(Sinks::asserts.size(), 2u);
  EXPECT_EQ(Sinks::asserts[0], "this != &emptyBlock");

  // An unknown type code is a precondition failure and the parameter is skipped.
  Loaded strange(img.at("unknowntype"));
  // The image with the unknown type still loads; the type matters only when the parameter is
  // copied.
  ASSERT_NE(strange.root, nullptr);
  DataBlock skipped;
  skipped.setParamsFrom(*strange.root);
  // The root has 14 parameters and only "num" is skipped. Those after it must still be copied.
  EXPECT_EQ(skipped.paramCount(), 13u);
  EXPECT_EQ(skipped.findParam(skipped.getNameId("num")), -1);
  // The same sink is still active, so this assert is the third, after the two from emptyBlock.
  ASSERT_EQ(Sinks::asserts.size(), 3u);
  EXPECT_EQ(Sinks::asserts[2], "0");
}

TEST(RoDataBlock, EmptyImage)
{
  Loaded empty(images().at("empty"));
  ASSERT_NE(empty.root, nullptr);
  EXPECT_EQ(empty.root->paramCount(), 0u);
  EXPECT_EQ(empty.root->blockCount(), 0u);
  // The image gives a child offset of 12345 with a count of 0. The offset must be dropped, not
  // checked or followed.
  EXPECT_EQ(empty.root->blocks.ptr, nullptr);
  EXPECT_EQ(empty.root->getBlockByName(0), nullptr);
  EXPECT_EQ(empty.root->getNameId("anything"), -1);
  EXPECT_EQ(empty.root->getName(0), nullptr);
  EXPECT_EQ(empty.root->nameId, -1);
  DataBlock copy;
  copy.setFrom(*empty.root);
  EXPECT_EQ(write_text(copy), "");

  // The static empty block comes from no image, yet its lookups must work and find nothing.
  EXPECT_EQ(RoDataBlock::emptyBlock.getNameId("x"), -1);
  EXPECT_EQ(RoDataBlock::emptyBlock.getBlockName(), nullptr);
}

TEST(RoDataBlock, DamagedImagesAreRefused)
{
  const std::map<std::string, std::string> &img = images();
  // Each label breaks one rule of the layout. In "valuepastend" a 12-byte point starts 8 bytes
  // before the end, so its start is inside but its last 4 bytes are not. In "childcycle" a child
  // names the root as its own child, and in "childcount" the count times the 48-byte record no
  // longer fits 32 bits. "toosmall" keeps 20 bytes, less than one record.
  const char *const damaged[] = {"nonametable",  "childoutside",   "childcount",      "childmisaligned",
                                 "childcycle",   "nameoutside",    "stringoutside",   "stringinrecord",
                                 "valuepastend", "paramsinrecord", "nametableinroot", "othernametable",
                                 "toosmall",     "unterminated"};
  for (const char *label : damaged)
  {
    // A new sink for every label, so the count of one error belongs to this image alone: loading
    // stops at the first broken rule.
    Sinks sinks;
    Loaded bad(img.at(label));
    EXPECT_EQ(bad.root, nullptr) << label;
    std::vector<std::string> errors = Sinks::errors();
    ASSERT_EQ(errors.size(), 1u) << label;
    // rfind with position 0 tests only the start of the text; the reason after the prefix is left
    // open.
    EXPECT_EQ(errors[0].rfind("RoDataBlock: image refused: ", 0), 0u) << errors[0];
  }

  // A stream shorter than the size given throws, and the image memory goes back.
  std::string bytes = img.at("good");
  MemGeneralLoadCB crd(bytes.data(), int(bytes.size()));
  // Ten bytes more than the stream holds. A short read is an exception, unlike a damaged image,
  // which gives null and a logged error.
  EXPECT_THROW(RoDataBlock::load(crd, int(bytes.size()) + 10), IGenLoad::LoadException);
  Sinks sinks;
  MemGeneralLoadCB negative(bytes.data(), int(bytes.size()));
  // Only -1 is shown to ask for a size from the stream; -5 is refused with null and no exception.
  EXPECT_EQ(RoDataBlock::load(negative, -5), nullptr);
}
