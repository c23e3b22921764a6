// Copies across trees, copy and move, shrinking and comparing, on fixed cases and seeded random trees.
#include "blkTestUtil.h"

#include <random>
#include <string>
#include <utility>

namespace
{
// Checks copying, moving, shrinking and comparing of DataBlock trees. The random tests build a
// tree from a seed, send it through an operation and compare the result with the source or with a
// reference copied beforehand, so they rest on operator==, which has fixed cases of its own.
// Memory use after shrinking is compared with a figure worked out separately from the tree's
// content. The fixed cases cover what random trees don't reach: sources inside their own
// destination, null sources, moves out of child blocks, type conflicts and name storage shared
// between trees.
const char *const pool_names[] = {"a", "b", "c", "speed", "name", "pos", "tm", "flag", "id", "node"};

// Random trees of every type, with repeated names, names used as string values, and unnamed blocks.
class RandomTree
{
public:
  // The seed alone decides the tree within one build. The standard leaves the algorithm of
  // uniform_int_distribution open, so another standard library may give another tree for the same
  // seed.
  explicit RandomTree(uint32_t seed) : rng(seed) {}

  // Fills b and recurses into new children. Blocks at depths 0 to 2 get up to four children each
  // and those at depth 3 get none, which bounds the recursion.
  void fill(DataBlock &b, int depth = 0)
  {
    // The lower bound of 1 applies to the root only, so the root has at least one parameter while
    // children may be empty.
    for (int n = pick(depth == 0 ? 1 : 0, 8); n > 0; n--) addParam(b);
    // A draw of 0 out of 0 to 5 passes a null name, so about one block in six is unnamed.
    for (int n = depth < 3 ? pick(0, 4) : 0; n > 0; n--) fill(*b.addNewBlock(pick(0, 5) ? name() : nullptr), depth + 1);
  }

  // Removes about a third of the parameters at every level. Blocks stay, though they may end up
  // empty.
  void removeSome(DataBlock &b)
  {
    // Counting down keeps the indices still to be visited valid after a removal. The test comes
    // before the decrement, so three parameters are visited as 2, 1, 0, and a count of 0 doesn't
    // wrap around.
    for (uint32_t i = b.paramCount(); i-- > 0;)
      if (pick(0, 2) == 0) b.removeParam(i);
    for (uint32_t i = 0; i < b.blockCount(); i++) removeSome(*b.getBlock(i));
  }

  // Both ends are included. Each draw advances the shared rng, so adding or reordering calls
  // changes everything generated after them.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  // The bounds must follow the size of pool_names, which has ten entries.
  const char *name() { return pool_names[pick(0, 9)]; }

private:
  std::mt19937 rng;

  // Eighths from -125 to 125 are exact in a float, so no rounding enters the comparisons.
  float real() { return float(pick(-1000, 1000)) / 8; }

  // Name and type are drawn separately, so a repeated name often comes with a different type. The
  // upper bound of the type draw must match the number of cases, with default taking 13.
  void addParam(DataBlock &b)
  {
    const char *n = name();
    switch (pick(1, 13))
    {
    case 1:
      // Half of the strings equal a name from the pool. The others repeat one letter 0 to 40
      // times, so the empty string occurs too. The temporary string lives until addStr returns,
      // which keeps its pointer valid for the call.
      b.addStr(n, pick(0, 1) ? name() : std::string(size_t(pick(0, 40)), char('a' + pick(0, 25))).c_str());
      break;
    case 2:
      b.addInt(n, pick(-100000, 100000));
      break;
    case 3:
      b.addReal(n, real());
      break;
    case 4:
      b.addPoint2(n, Point2{real(), real()});
      break;
    case 5:
      b.addPoint3(n, Point3{real(), real(), real()});
      break;
    case 6:
      b.addPoint4(n, Point4{real(), real(), real(), real()});
      break;
    case 7:
      b.addIPoint2(n, IPoint2{pick(-9, 9), pick(-9, 9)});
      break;
    case 8:
      b.addIPoint3(n, IPoint3{pick(-9, 9), pick(-9, 9), pick(-9, 9)});
      break;
    case 9:
      b.addBool(n, pick(0, 1));
      break;
    case 10:
      b.addR3ozezod(n, R3OZEZOD(uint32_t(rng())));
      break;
    case 11:
    {
      TMatrix m;
      // Twelve values fill four rows of three; i = 7 goes to m[2][1].
      for (int i = 0; i < 12; i++) m.m[i / 3][i % 3] = real();
      b.addTm(n, m);
      break;
    }
    case 12:
      // The first draw lands above the low 32 bits. Draws of 3 and 5 give 25769803781, which would
      // become 5 if cut to 32 bits.
      b.addInt64(n, (int64_t(pick(-1000, 1000)) << 33) + pick(0, 1000));
      break;
    default:
      b.addIPoint4(n, IPoint4{pick(-9, 9), pick(-9, 9), pick(-9, 9), pick(-9, 9)});
      break;
    }
  }
};

// What memUsed must be once shrink has compacted every buffer of a tree built through the API.
size_t compact_mem_used(const DataBlock &b)
{
  // Parameter records and child pointers are counted together because the minimum below applies to
  // their sum, not to each part.
  uint32_t size = b.paramCount() * sizeof(DataBlock::Param) + b.blockCount() * sizeof(DataBlock *);
  for (uint32_t i = 0; i < b.paramCount(); i++)
  {
    int type = b.getParamType(i);
    // A payload counts only when it is larger than 4 bytes and not a string. An int adds nothing
    // beyond its record, a Point3 adds 12 bytes.
    if (type != DataBlock::TYPE_STRING && dblk::get_type_size(type) > 4) size += dblk::get_type_size(type);
  }
  // Without parameters and children there is no buffer to count; otherwise it takes at least 16
  // bytes. Sizes 0, 12 and 40 count as 0, 16 and 40.
  size_t sum = sizeof(DataBlock) + sizeof(DataBlockOwned) + (size == 0 ? 0 : size < 16 ? 16 : size);
  for (uint32_t i = 0; i < b.blockCount(); i++) sum += compact_mem_used(*b.getBlock(i));
  return sum;
}

// GoogleTest builds a new fixture for each test, so a test starts with its own sinks and reporter.
class BlkCopy : public testing::Test
{
protected:
  Sinks sinks;
  Reporter reporter; // random trees repeat names with other types: the conflicts go here
  // Must stay declared after reporter: it is then installed once the reporter exists and destroyed
  // before it.
  DataBlock::InstallReporterRAII guard{&reporter};
};
} // namespace

TEST_F(BlkCopy, RandomCopiesEqualTheirSource)
{
  for (uint32_t seed = 1; seed <= 40; seed++)
  {
    // Adds the seed to any failure message, which is enough to rebuild the failing tree.
    SCOPED_TRACE(seed);
    RandomTree gen(seed);
    DataBlock src;
    gen.fill(src);

    DataBlock copy(src);
    EXPECT_TRUE(copy == src);

    // Into a tree whose names already have other ids.
    DataBlock other;
    // Registering the names from last to first gives ids unrelated to those in src. A copy that
    // carried ids over unchanged would then show wrong names.
    for (int i = 9; i >= 0; i--) other.addNameId(pool_names[i]);
    other.setFrom(&src);
    EXPECT_TRUE(other == src);
    // The trees number their names differently, so equality is checked from both sides.
    EXPECT_TRUE(src == other);

    ImageTree img(src);
    EXPECT_TRUE(img == src);
    DataBlock fromImage(img);
    EXPECT_TRUE(fromImage == src);
    // Checked last, so it also covers what comparing the image and copying from it may have done
    // to it.
    EXPECT_TRUE(all_in_image(img));

    DataBlock moved(std::move(copy));
    EXPECT_TRUE(moved == src);
    // One extra parameter must break equality; this would catch a comparison that accepts
    // everything.
    moved.addInt("extra", 1);
    EXPECT_FALSE(moved == src);
  }
  EXPECT_TRUE(sinks.fatals.empty());
}

TEST_F(BlkCopy, RandomShrinkKeepsEqualityAndDropsWhatIsUnused)
{
  for (uint32_t seed = 100; seed < 140; seed++)
  {
    SCOPED_TRACE(seed);
    RandomTree gen(seed);
    DataBlock blk;
    gen.fill(blk);
    gen.removeSome(blk);
    blk.addInt("kept", 1); // the root keeps a buffer
    // Taken after the removals and before shrink, so it holds exactly the content that shrink must
    // preserve.
    DataBlock reference(blk);

    size_t before = blk.memUsed();
    blk.shrink();
    EXPECT_TRUE(blk == reference);
    // The tree-wide part is added once here, since compact_mem_used counts blocks only.
    size_t compact = 2 * sizeof(DataBlockShared) + compact_mem_used(blk);
    EXPECT_EQ(blk.memUsed(), compact);
    EXPECT_LE(compact, before);
    // A second shrink finds nothing left to drop and must not change the size.
    blk.shrink();
    EXPECT_EQ(blk.memUsed(), compact);

    // A shrunk tree still takes changes.
    blk.addPoint3("after", Point3{1, 2, 3});
    EXPECT_TRUE(same_value(blk.getPoint3("after"), Point3{1, 2, 3}));
  }
}

TEST_F(BlkCopy, ShrinkDropsARemovedPayloadAndLeavesUntouchedBlocks)
{
  DataBlock blk;
  blk.addInt("i", 1);
  blk.addTm("m", TMatrix{});
  blk.addInt("j", 2);
  blk.shrink();
  size_t full = blk.memUsed();
  // Index 1 is the matrix, which lies between the two ints, so "j" has to survive the closing of
  // the gap.
  EXPECT_TRUE(blk.removeParam(1u));
  blk.shrink();
  // The exact difference holds only while the two records left reach the 16 byte minimum that
  // compact_mem_used counts for a buffer.
  EXPECT_EQ(blk.memUsed(), full - sizeof(TMatrix) - sizeof(DataBlock::Param));
  EXPECT_EQ(blk.getInt("j"), 2);

  DataBlock fresh;
  size_t freshUsed = fresh.memUsed();
  // Shrinking a block that never held anything must neither allocate nor free.
  fresh.shrink();
  EXPECT_EQ(fresh.memUsed(), freshUsed);

  DataBlock src;
  src.addInt("v", 1);
  src.addNewBlock("c")->addStr("s", "text");
  ImageTree img(src);
  size_t imgUsed = img.memUsed();
  img.shrink();
  EXPECT_EQ(img.memUsed(), imgUsed);
  EXPECT_TRUE(all_in_image(img));
}

TEST_F(BlkCopy, SetFromAndAddNewBlockCopyDeep)
{
  DataBlock src;
  src.changeBlockName("srcName");
  src.addInt("v", 1);
  src.addNewBlock("child")->addStr("s", "deep");

  DataBlock dst;
  dst.changeBlockName("dstName");
  dst.addReal("old", 1.0f);
  // Copying a block onto itself must change nothing; clearing the destination first would lose
  // "old".
  dst.setFrom(&dst);
  EXPECT_EQ(dst.paramCount(), 1u);

  // The content and the given file name are taken over, while the destination keeps its own block
  // name.
  dst.setFrom(&src, "from.blk");
  EXPECT_STREQ(dst.getBlockName(), "dstName");
  EXPECT_STREQ(dst.resolveFilename(), "from.blk");
  EXPECT_EQ(dst.paramCount(), 1u);
  EXPECT_EQ(dst.getInt("v"), 1);
  EXPECT_STREQ(dst.getBlock(0)->getStr("s"), "deep");
  dst.setFrom(&src, "");
  EXPECT_STREQ(dst.resolveFilename(), "unknown");

  // A null source clears the content and leaves the name.
  dst.setFrom(nullptr);
  EXPECT_EQ(dst.paramCount(), 0u);
  EXPECT_EQ(dst.blockCount(), 0u);
  EXPECT_STREQ(dst.getBlockName(), "dstName");

  EXPECT_EQ(dst.addNewBlock(nullptr, "x"), nullptr);
  // A null name keeps the name of the source. A given name replaces it on the copied block only,
  // not on its children.
  DataBlock *named = dst.addNewBlock(&src, nullptr);
  DataBlock *renamed = dst.addNewBlock(&src, "renamed");
  EXPECT_STREQ(named->getBlockName(), "srcName");
  EXPECT_STREQ(renamed->getBlockName(), "renamed");
  EXPECT_STREQ(renamed->getBlock(0)->getBlockName(), "child");
  EXPECT_EQ(renamed->getInt("v"), 1);

  // Copying a block into itself copies what it held before.
  DataBlock *self = named->addNewBlock(named, nullptr);
  // named had one child and gains the copy. The copy holds just that one child and not itself.
  EXPECT_EQ(named->blockCount(), 2u);
  EXPECT_EQ(self->blockCount(), 1u);
  EXPECT_STREQ(self->getBlock(0)->getStr("s"), "deep");

  // A file name for a child block is a precondition failure; it is stored in the tree all the same.
  named->setFrom(&src, "child.blk");
  // The count covers the whole test, so it also shows that no earlier call raised an assert.
  EXPECT_EQ(sinks.asserts.size(), 1u);
  EXPECT_STREQ(dst.resolveFilename(), "child.blk");
}

TEST_F(BlkCopy, SetFromABlockBelowItself)
{
  DataBlock blk;
  blk.addInt("top", 1);
  DataBlock *mid = blk.addNewBlock("mid");
  mid->addInt("v", 2);
  mid->addNewBlock("leaf")->addStr("s", "text");
  // Copied before the next call replaces the content that mid belongs to; mid is not used after
  // it.
  DataBlock expected(*mid);

  // The source is part of what gets replaced, so its content has to be secured before the old tree
  // is cleared.
  blk.setFrom(blk.getBlock(0));
  EXPECT_EQ(blk.paramCount(), 1u);
  EXPECT_EQ(blk.getInt("v"), 2);
  ASSERT_EQ(blk.blockCount(), 1u);
  EXPECT_STREQ(blk.getBlock(0)->getStr("s"), "text");
  EXPECT_STREQ(blk.getBlock(0)->getBlockName(), "leaf");
  expected.changeBlockName("x");
  EXPECT_FALSE(blk == expected); // names differ; the content is the same
  DataBlock unnamed;
  // setFrom leaves the destination unnamed, like blk, so this comparison is about content alone.
  unnamed.setFrom(&expected);
  EXPECT_TRUE(blk == unnamed);

  // Move-assigning from a block below it works on a copy too.
  DataBlock *u = blk.addNewBlock(nullptr);
  u->addInt("k", 1);
  DataBlock *g = u->addNewBlock(nullptr);
  g->addInt("g", 5);
  *u = std::move(*g);
  // g was the only child of u and had no children, so u ends with the one parameter of g, and "k"
  // is gone.
  EXPECT_EQ(u->blockCount(), 0u);
  ASSERT_EQ(u->paramCount(), 1u);
  EXPECT_EQ(u->getInt("g"), 5);
}

TEST_F(BlkCopy, CopyAndMove)
{
  DataBlock built;
  built.addInt("v", 1);
  built.addNewBlock("child")->addStr("s", "text");
  DataBlock src;
  src.changeBlockName("root");
  src.setFrom(&built, "file.blk");
  DataBlock *child = src.getBlock(0);

  DataBlock copy(src);
  EXPECT_STREQ(copy.getBlockName(), "root");
  // A copy takes the block name but not the file name, and the equality below shows that file
  // names don't count.
  EXPECT_STREQ(copy.resolveFilename(), "unknown");
  EXPECT_TRUE(copy == src);

  // A child can't give its tree away, so moving from it copies: the new root is unnamed and the
  // child keeps its text.
  DataBlock fromChild(std::move(*child));
  EXPECT_TRUE(fromChild.topMost());
  EXPECT_EQ(fromChild.getBlockName(), nullptr);
  EXPECT_STREQ(fromChild.getStr("s"), "text");
  EXPECT_STREQ(child->getStr("s"), "text");

  DataBlock taken(std::move(copy));
  EXPECT_TRUE(taken == src);
  // A moved-from root is read on purpose here: it is empty and no longer counts as a root.
  EXPECT_FALSE(copy.topMost());
  EXPECT_EQ(copy.blockCount(), 0u);
  EXPECT_EQ(copy.paramCount(), 0u);

  // Move-assigning roots exchanges their trees.
  DataBlock other;
  other.addReal("r", 2.0f);
  other = std::move(taken);
  EXPECT_TRUE(other == src);
  EXPECT_EQ(taken.getReal("r"), 2.0f);

  DataBlock target;
  target.addInt("gone", 1);
  target = std::move(*child);
  // The old names of target are gone along with its data, while the child it was assigned from
  // keeps its parameter.
  EXPECT_EQ(target.getNameId("gone"), -1);
  EXPECT_STREQ(target.getStr("s"), "text");
  EXPECT_EQ(child->paramCount(), 1u);
}

TEST_F(BlkCopy, EqualityIsStructural)
{
  DataBlock a, b;
  a.addInt("x", 1);
  a.addInt("y", 2);
  b.addInt("y", 2);
  b.addInt("x", 1);
  // The same parameters in another order are not equal.
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == a);

  DataBlock c(a);
  EXPECT_TRUE(a == c);
  c.setInt("y", 3);
  EXPECT_FALSE(a == c);
  c.setInt("y", 2);
  // The trees differ first in the number of blocks, then in the block's name, and further down in
  // its content.
  c.addNewBlock(nullptr);
  EXPECT_FALSE(a == c);
  a.addNewBlock("named");
  EXPECT_FALSE(a == c);
  a.getBlock(0)->addBool("f", true);
  c.removeBlock(0u);
  c.addNewBlock("named")->addBool("f", true);
  EXPECT_TRUE(a == c);
  c.getBlock(0)->setBool("f", false);
  EXPECT_FALSE(a == c);

  DataBlock s1, s2;
  s1.addStr("s", "one");
  s2.addStr("s", "two");
  // The strings belong to separate trees, so they have to be compared by text.
  EXPECT_FALSE(s1 == s2);
  s2.setStr("s", "one");
  EXPECT_TRUE(s1 == s2);
}

TEST_F(BlkCopy, AddParamsToReportsConflictsAndKeepsBoth)
{
  DataBlock src, dst;
  src.addReal("v", 1.5f);
  src.addStr("s", "v"); // a name in both trees: a reference in each
  dst.addInt("v", 1);
  src.addParamsTo(dst);
  EXPECT_EQ(reporter.last(),
            "BLK param 'v' (type real) already exists with type int in file 'unknown', block '(null)'");
  // The conflict is only reported; the real is added next to the int. Reading by index tells the
  // two "v" apart.
  ASSERT_EQ(dst.paramCount(), 3u);
  EXPECT_EQ(dst.getInt(0), 1);
  EXPECT_EQ(dst.getReal(1), 1.5f);
  EXPECT_STREQ(dst.getStr(2), "v");
  // The text alone can't show how the string is stored, so the raw value is checked for the top
  // bit that marks a reference to a name.
  EXPECT_TRUE(dst.getParamsPtr()[2].v & 0x80000000u);

  DataBlock again;
  again.appendParamsFrom(&src);
  again.appendParamsFrom(nullptr);
  EXPECT_TRUE(again == src);
  // Appending a block to itself must add only the parameters present at the start: two become
  // four, and index 2 repeats index 0.
  again.addParamsTo(again);
  EXPECT_EQ(again.paramCount(), 4u);
  EXPECT_EQ(again.getReal(2), 1.5f);
}

TEST_F(BlkCopy, SharedStorage)
{
  {
    // The inner scope destroys user and then src before the asserts are counted, so complaints
    // raised during destruction are counted too.
    DataBlock src;
    src.addInt("x", 1);
    DataBlock user;
    user.addInt("mine", 1);
    // Drops the data of user and makes it use the names of src, so ids agree and names added
    // through either are known to both.
    user.setSharedNameMapAndClearData(&src);
    EXPECT_FALSE(user.topMost());
    EXPECT_EQ(user.paramCount(), 0u);
    EXPECT_EQ(user.getNameId("x"), src.getNameId("x"));
    user.addInt("added", 2);
    user.addNewBlock("sub")->addInt("deep", 3);
    EXPECT_GE(src.getNameId("added"), 0);
    EXPECT_EQ(user.getInt("added"), 2);

    // Back to a storage of its own; what it took from src's pools goes back to them.
    user.setSharedNameMapAndClearData(nullptr);
    EXPECT_TRUE(user.topMost());
    EXPECT_EQ(user.getNameId("x"), -1);
    user.addInt("own", 4);
    EXPECT_EQ(src.getNameId("own"), -1);

    user.changeBlockName("named");
    // A named block is refused with an assert, and its data stays as it was.
    user.setSharedNameMapAndClearData(&src);
    EXPECT_EQ(user.getInt("own"), 4);
    EXPECT_EQ(src.getInt("x"), 1);
  }
  ASSERT_EQ(sinks.asserts.size(), 1u); // the named block; no pool reported a leak
  EXPECT_NE(sinks.asserts[0].find("setSharedNameMapAndClearData() must be called for root datablock"),
            std::string::npos);
}
