// The block tree: names, child operations and their limit, clearing, image records used in place and converted,
// memory accounting, the record pools, and a tree of a million blocks.
#include "blkTestUtil.h"

#include <memory/kor_memBase.h>

#include <algorithm>
#include <random>
#include <string>
#include <string.h>
#include <vector>

TEST(BlkTree, NewRootIsEmpty)
{
  DataBlock blk;
  EXPECT_TRUE(blk.topMost());
  EXPECT_TRUE(blk.isValid());
  EXPECT_EQ(blk.paramCount(), 0u);
  EXPECT_EQ(blk.blockCount(), 0u);
  EXPECT_EQ(blk.getBlock(0), nullptr);
  EXPECT_EQ(blk.getNameId("a"), -1);
  EXPECT_EQ(blk.getName(0), nullptr);
  EXPECT_EQ(blk.getBlockName(), nullptr);
  // With no source file set, the name falls back to "unknown", the text that the duplicate-block
  // and image reports in later tests then carry.
  EXPECT_STREQ(blk.resolveFilename(), "unknown");
}

TEST(BlkTree, NamesGetDenseIds)
{
  // The sink counts asserts over the whole test. Two are expected, one for each refused rename, so
  // the null names passed to addNameId and getNameId have to stay silent.
  Sinks sinks;
  DataBlock blk;
  EXPECT_EQ(blk.addNameId("a"), 0);
  EXPECT_EQ(blk.addNameId("b"), 1);
  EXPECT_EQ(blk.addNameId("a"), 0);
  EXPECT_EQ(blk.getNameId("b"), 1);
  EXPECT_STREQ(blk.getName(1), "b");
  EXPECT_EQ(blk.getName(2), nullptr);
  EXPECT_EQ(blk.getName(-1), nullptr);
  EXPECT_EQ(blk.addNameId(nullptr), -1);
  EXPECT_EQ(blk.getNameId(nullptr), -1);

  // Having a name does not make a block a child: topMost still holds for the renamed root.
  blk.changeBlockName("root");
  EXPECT_STREQ(blk.getBlockName(), "root");
  EXPECT_TRUE(blk.topMost());
  // Empty and null names are refused with an assert, and the old name stays in place.
  blk.changeBlockName("");
  blk.changeBlockName(nullptr);
  EXPECT_STREQ(blk.getBlockName(), "root");
  EXPECT_EQ(sinks.asserts.size(), 2u);
}

TEST(BlkTree, ChildOperations)
{
  DataBlock blk;
  DataBlock *a = blk.addBlock("a");
  ASSERT_NE(a, nullptr);
  // addBlock returns an existing child of that name and creates one only if there is none, while
  // addNewBlock appends a block even when the name is taken. The order from here on is a, a2,
  // unnamed, b.
  EXPECT_EQ(blk.addBlock("a"), a);
  DataBlock *a2 = blk.addNewBlock("a");
  DataBlock *unnamed = blk.addNewBlock(nullptr);
  DataBlock *b = blk.addNewBlock("b");
  int idA = blk.getNameId("a");

  EXPECT_EQ(blk.blockCount(), 4u);
  EXPECT_NE(a2, a);
  EXPECT_EQ(blk.blockCountById(idA), 2u);
  // The start index is exclusive in both directions: findBlock looks above it and findBlockRev
  // below it. With "a" at 0 and 1, findBlock(idA, 0) gives 1 and findBlockRev(idA, 1) gives 0. A
  // start of 100, past the four children, acts like the count.
  EXPECT_EQ(blk.findBlock(idA), 0);
  EXPECT_EQ(blk.findBlock(idA, 0), 1);
  EXPECT_EQ(blk.findBlock(idA, 1), -1);
  EXPECT_EQ(blk.findBlockRev(idA, int(blk.blockCount())), 1);
  EXPECT_EQ(blk.findBlockRev(idA, 1), 0);
  EXPECT_EQ(blk.findBlockRev(idA, 0), -1);
  EXPECT_EQ(blk.findBlockRev(idA, 100), 1);
  // An unnamed child carries name id -1, so a lookup by -1 finds it, and addBlock(nullptr) reuses
  // it instead of adding a second one.
  EXPECT_EQ(blk.getBlockByName(-1, -1, false), unnamed);
  EXPECT_EQ(blk.addBlock(nullptr), unnamed);
  EXPECT_EQ(unnamed->getBlockName(), nullptr);

  // A name that no block has yet is never matched with the unnamed child.
  DataBlock *c = blk.addBlock("c");
  // Before the call getNameId("c") gives -1, which is also the id of the unnamed child, so
  // matching on the id alone would have returned the wrong block.
  EXPECT_NE(c, unnamed);
  EXPECT_STREQ(c->getBlockName(), "c");

  // The order becomes c, a2, unnamed, b, a. Swapping a block with itself counts as success; index
  // 5 equals the count and is refused.
  EXPECT_TRUE(blk.swapBlocks(0, 4));
  EXPECT_TRUE(blk.swapBlocks(2, 2));
  EXPECT_FALSE(blk.swapBlocks(0, 5));
  EXPECT_EQ(blk.getBlock(0), c);
  EXPECT_EQ(blk.getBlock(4), a);

  EXPECT_FALSE(blk.removeBlock(5u));
  EXPECT_FALSE(blk.removeBlock("nothing"));
  // Removal by name takes out all blocks of that name, here those at 1 and 4, and the rest close
  // up in their old order.
  EXPECT_TRUE(blk.removeBlock("a"));
  ASSERT_EQ(blk.blockCount(), 3u);
  EXPECT_EQ(blk.getBlock(0), c);
  EXPECT_EQ(blk.getBlock(1), unnamed);
  EXPECT_EQ(blk.getBlock(2), b);
  EXPECT_TRUE(blk.removeBlock(1u));
  EXPECT_EQ(blk.getBlock(1), b);
  EXPECT_EQ(blk.getBlock(2), nullptr);
}

TEST(BlkTree, SingleBlockCheckingLogsOnce)
{
  Sinks sinks;
  DataBlock blk;
  DataBlock *first = blk.addNewBlock("dup");
  blk.addNewBlock("dup");
  blk.addNewBlock("dup");
  int id = blk.getNameId("dup");

  // The check needs both the static switch and the last argument. With the switch off, asking for
  // a single block reports nothing although three share the name.
  EXPECT_EQ(blk.getBlockByName(id, -1, true), first);
  EXPECT_TRUE(sinks.errors().empty());

  DataBlock::singleBlockChecking = true;
  EXPECT_EQ(blk.getBlockByName(id, -1, true), first);
  EXPECT_EQ(blk.getBlockByName(id, -1, false), first);
  DataBlock::singleBlockChecking = false;
  // Only the first of the two calls logs, and it logs one line for the name, not one for each
  // extra block.
  EXPECT_EQ(sinks.errors(), std::vector<std::string>{"BLK: more than one block 'dup' in <unknown>"});
}

TEST(BlkTree, ChildLimitFailsVisibly)
{
  Reporter reporter;
  DataBlock::InstallReporterRAII guard(&reporter);
  DataBlock blk;
  DataBlock *first = blk.addNewBlock("x");
  // The count starts at 1 because the first block is already there, so the loop ends with exactly
  // maxBlocksCount children and no report.
  for (uint32_t i = 1; i < DataBlock::maxBlocksCount; i++) ASSERT_NE(blk.addNewBlock("x"), nullptr);
  // Kept so that the test can show that the refused copy of src below did not land in the last
  // existing child.
  DataBlock *last = blk.getBlock(DataBlock::maxBlocksCount - 1);
  ASSERT_TRUE(reporter.messages.empty());

  EXPECT_EQ(blk.addNewBlock("x"), nullptr);
  EXPECT_EQ(blk.addBlock("y"), nullptr);
  // At the limit addBlock still finds an existing child, because the limit matters only when a
  // block has to be created. That is why four calls leave three reports, and the one for "z" has
  // index 2.
  EXPECT_EQ(blk.addBlock("x"), first);
  DataBlock src;
  src.addInt("v", 1);
  EXPECT_EQ(blk.addNewBlock(&src, "z"), nullptr);

  EXPECT_EQ(blk.blockCount(), DataBlock::maxBlocksCount);
  EXPECT_EQ(last->paramCount(), 0u);
  ASSERT_EQ(reporter.messages.size(), 3u);
  EXPECT_EQ(reporter.messages[0].text, "DataBlock::addNewBlock(x) blockCount=65535 reaches limit of 65535 max blocks");
  EXPECT_FALSE(reporter.messages[0].serious);
  EXPECT_EQ(reporter.messages[2].text, "DataBlock::addNewBlock(z) blockCount=65535 reaches limit of 65535 max blocks");
}

TEST(BlkTree, ResetClearDataAndClearParams)
{
  Sinks sinks;
  DataBlock blk;
  blk.addInt("i", 1);
  DataBlock *named = blk.addNewBlock("named");
  named->addInt("j", 2);
  named->addNewBlock("inner");

  // Only a root can be reset. On a child the call asserts and leaves its data alone. The nameId=1
  // in the text follows from the order of adding: i is 0, named 1, j 2 and inner 3.
  named->reset();
  EXPECT_EQ(named->paramCount(), 1u);
  EXPECT_EQ(named->blockCount(), 1u);
  ASSERT_EQ(sinks.asserts.size(), 1u);
  EXPECT_NE(sinks.asserts[0].find("trying to reset child datablock: nameId=1 topMost=0"), std::string::npos);

  named->addPoint3("p", Point3{1, 2, 3});
  named->addNewBlock("second");
  // Dropping the parameters must leave both children in place, also when addInt fills the emptied
  // list again from index 0.
  named->clearParams();
  EXPECT_EQ(named->paramCount(), 0u);
  ASSERT_EQ(named->blockCount(), 2u);
  EXPECT_STREQ(named->getBlock(0)->getBlockName(), "inner");
  EXPECT_STREQ(named->getBlock(1)->getBlockName(), "second");
  EXPECT_EQ(named->addInt("k", 3), 0);
  EXPECT_EQ(named->getInt("k"), 3);
  EXPECT_EQ(named->blockCount(), 2u);

  // clearData empties the block but keeps its own name and the names of the tree, which other
  // blocks may still refer to by id: "inner" stays 3 though no block has it any more.
  named->clearData();
  EXPECT_EQ(named->paramCount(), 0u);
  EXPECT_EQ(named->blockCount(), 0u);
  EXPECT_STREQ(named->getBlockName(), "named");
  EXPECT_EQ(blk.getNameId("inner"), 3);

  blk.changeBlockName("root");
  // Resetting the root also forgets its name and the name ids of the tree, so the next name added
  // gets id 0.
  blk.reset();
  EXPECT_EQ(blk.paramCount(), 0u);
  EXPECT_EQ(blk.blockCount(), 0u);
  EXPECT_EQ(blk.getBlockName(), nullptr);
  EXPECT_EQ(blk.getNameId("i"), -1);
  EXPECT_TRUE(blk.topMost());
  EXPECT_EQ(blk.addNameId("fresh"), 0);
}

TEST(BlkTree, EmptyBlockRefusesChanges)
{
  Sinks sinks;
  DataBlock src;
  src.addInt("i", 1);
  // emptyBlock is one static object shared by its users, so a change let through here would show
  // up everywhere it is used.
  DataBlock &empty = DataBlock::emptyBlock;
  EXPECT_EQ(empty.addNewBlock("a"), nullptr);
  EXPECT_EQ(empty.addBlock("a"), nullptr);
  EXPECT_EQ(empty.addNewBlock(&src, "a"), nullptr);
  empty.changeBlockName("a");
  empty.setFrom(&src);
  // One assert per refused call, five in all. A refusal that passed through a second checking
  // method and asserted twice would break the count.
  EXPECT_EQ(sinks.asserts.size(), 5u);
  EXPECT_EQ(empty.blockCount(), 0u);
  EXPECT_EQ(empty.paramCount(), 0u);
  EXPECT_EQ(empty.getBlockName(), nullptr);
  EXPECT_STREQ(empty.resolveFilename(), "empty");
}

// The order of the calls matters to the image tests: they expect "s" at parameter 0, "s_name" at 1
// and "i" at 2. New parameters belong at the end.
static void fill_all_types(DataBlock &b)
{
  b.addStr("s", "text");
  b.addStr("s_name", "p2"); // a name of the tree: stored as its id
  b.addInt("i", -7);
  b.addReal("r", 2.5f);
  b.addPoint2("p2", Point2{1, 2});
  b.addPoint3("p3", Point3{3, 4, 5});
  b.addPoint4("p4", Point4{6, 7, 8, 9});
  b.addIPoint2("ip2", IPoint2{-1, -2});
  b.addIPoint3("ip3", IPoint3{-3, -4, -5});
  b.addIPoint4("ip4", IPoint4{-6, -7, -8, -9});
  b.addBool("b", true);
  b.addR3ozezod("c", R3OZEZOD(0x11223344u));
  TMatrix tm;
  // The twelve values differ from each other, so a mixed-up row or column shows. The last one, i =
  // 11, goes to m[3][2] as 11.5.
  for (int i = 0; i < 12; i++) tm.m[i / 3][i % 3] = float(i) + 0.5f;
  b.addTm("m", tm);
  // The value needs more than 32 bits; cut to an int it would read as 0.
  b.addInt64("i64", int64_t(1) << 40);
}

static void expect_all_types(const DataBlock &b)
{
  EXPECT_STREQ(b.getStr("s"), "text");
  EXPECT_STREQ(b.getStr("s_name"), "p2");
  EXPECT_EQ(b.getInt("i"), -7);
  // Exact comparison of floats works here because 2.5 and 11.5 have exact binary forms.
  EXPECT_EQ(b.getReal("r"), 2.5f);
  EXPECT_TRUE(same_value(b.getPoint2("p2"), Point2{1, 2}));
  EXPECT_TRUE(same_value(b.getPoint3("p3"), Point3{3, 4, 5}));
  EXPECT_TRUE(same_value(b.getPoint4("p4"), Point4{6, 7, 8, 9}));
  EXPECT_TRUE(same_value(b.getIPoint2("ip2"), IPoint2{-1, -2}));
  EXPECT_TRUE(same_value(b.getIPoint3("ip3"), IPoint3{-3, -4, -5}));
  EXPECT_TRUE(same_value(b.getIPoint4("ip4"), IPoint4{-6, -7, -8, -9}));
  EXPECT_TRUE(b.getBool("b"));
  EXPECT_EQ(b.getR3ozezod("c").u, 0x11223344u);
  EXPECT_EQ(b.getTm("m").m[3][2], 11.5f);
  EXPECT_EQ(b.getInt64("i64"), int64_t(1) << 40);
}

// A root with all types, a child with all types and grandchildren, and an empty child.
static void build_sample(DataBlock &src)
{
  fill_all_types(src);
  DataBlock *child = src.addNewBlock("child");
  // The child is filled after the root, when "p2" is already a name of the tree, so its s_name is
  // held as a name reference. The conversion test depends on this.
  fill_all_types(*child);
  child->addNewBlock("g1")->addInt("gi", 1);
  child->addNewBlock("g2")->addStr("gs", "leaf");
  // With this block the tree has five: root, child, g1, g2 and empty. The out-of-range reports and
  // the memory test count on five records.
  src.addNewBlock("empty");
}

TEST(BlkImage, ReadingUsesTheImageInPlace)
{
  DataBlock src;
  build_sample(src);
  ImageTree img(src);
  // Checked before and after the reads, so that a getter or a comparison that quietly converted a
  // block would be noticed.
  ASSERT_TRUE(all_in_image(img));
  EXPECT_TRUE(img == src);
  expect_all_types(img);
  expect_all_types(*img.getBlock(0));
  EXPECT_STREQ(img.getBlock(0)->getBlock(1)->getStr("gs"), "leaf");
  EXPECT_NE(img.getBlockROPtr(), nullptr);
  EXPECT_EQ(img.getBlockRWPtr(), nullptr);
  EXPECT_TRUE(all_in_image(img));
}

TEST(BlkImage, WritingConvertsOnlyThatBlock)
{
  DataBlock src;
  build_sample(src);
  ImageTree img(src);
  DataBlock *child = img.getBlock(0);

  // Writing converts the block even when the value stays the same. The result 2 is the index of
  // the parameter, and the unchanged value lets the whole tree still compare equal to src further
  // down.
  EXPECT_EQ(child->setInt("i", -7), 2);
  EXPECT_TRUE(child->isOwned());
  // Parameters and child list convert separately: the write moved only the parameters, and the
  // list still points into the image, as do the parent and the grandchildren.
  EXPECT_FALSE(child->isBlocksOwned());
  EXPECT_FALSE(img.isOwned());
  EXPECT_FALSE(child->getBlock(0)->isOwned());
  expect_all_types(*child);
  // The name reference stays a reference; the other text was copied out of the image.
  EXPECT_TRUE(child->getParamsPtr()[1].v & 0x80000000u);
  // blocksStartsAt is the offset of the block records, so the range tested is the part of the
  // image that lies before them.
  const char *image = img.storage->getImage();
  const char *text = child->getStr("s");
  EXPECT_TRUE(text < image || text >= image + img.storage->blocksStartsAt);
  EXPECT_TRUE(img == src);

  child->setReal("r", 4.0f);
  child->addInt64("extra", -1);
  EXPECT_EQ(child->getReal("r"), 4.0f);
  EXPECT_EQ(child->getInt64("extra"), -1);
  EXPECT_TRUE(same_value(child->getPoint3("p3"), Point3{3, 4, 5}));
}

TEST(BlkImage, ChildListBecomesOwnedAndKeepsTheRecords)
{
  DataBlock src;
  build_sample(src);
  ImageTree img(src);
  DataBlock *child = img.getBlock(0);
  // The addresses are taken before the list is converted. They must stay valid, because the new
  // list refers to the old records instead of copying them.
  const DataBlock *g1 = child->getBlock(0), *g2 = child->getBlock(1);

  // The reverse of the parameter case: adding a child converts the list of children and leaves the
  // parameters in the image.
  DataBlock *g3 = child->addNewBlock("g3");
  EXPECT_TRUE(child->isBlocksOwned());
  EXPECT_FALSE(child->isOwned());
  EXPECT_EQ(child->getBlock(0), g1);
  EXPECT_EQ(child->getBlock(1), g2);
  EXPECT_EQ(child->getBlock(2), g3);
  EXPECT_EQ(g1->getInt("gi"), 1);
  expect_all_types(*child);

  // Removing an image child spends its record; the others stay where they are.
  EXPECT_TRUE(child->removeBlock(0u));
  EXPECT_EQ(child->getBlock(0), g2);
  EXPECT_STREQ(g2->getStr("gs"), "leaf");
  EXPECT_TRUE(img.swapBlocks(0, 1));
  EXPECT_STREQ(img.getBlock(1)->getBlockName(), "child");
}

TEST(BlkImage, ParamEditsInTheImageNeedNoConversion)
{
  DataBlock src;
  build_sample(src);
  ImageTree img(src);
  uint32_t count = img.paramCount();

  // The u suffix keeps the call on the index overload; a plain 0 could also be taken as a null
  // name.
  EXPECT_TRUE(img.removeParam(0u));
  EXPECT_EQ(img.paramCount(), count - 1);
  EXPECT_STREQ(img.getParamName(0), "s_name");
  img.changeParamName(0, "renamed");
  EXPECT_STREQ(img.getStr("renamed"), "p2");
  // The value taken out sits in the middle of the data, so the check of ip4 below shows that later
  // values are still found.
  EXPECT_TRUE(img.removeParam("ip3"));
  EXPECT_FALSE(img.isOwned());
  EXPECT_TRUE(same_value(img.getIPoint4("ip4"), IPoint4{-6, -7, -8, -9}));

  img.clearParams();
  EXPECT_EQ(img.paramCount(), 0u);
  EXPECT_EQ(img.blockCount(), 2u);
  // Removing, renaming and clearing only shrink or overwrite what is there. Adding needs room, so
  // this is the step that makes the block owned.
  EXPECT_EQ(img.addInt("fresh", 5), 0);
  EXPECT_TRUE(img.isOwned());
  EXPECT_EQ(img.getInt("fresh"), 5);
}

TEST(BlkImage, ChildIndexOutsideTheImageIsReportedNotFatal)
{
  Sinks sinks;
  Reporter reporter;
  DataBlock src;
  build_sample(src);
  ImageTree img(src);
  img.setFirstChild(1, 1000); // record 1 is "child", whose two children now point past the image
  DataBlock *child = img.getBlock(0);
  // The count is stored in the record itself and is still 2; only following the index can fail.
  ASSERT_EQ(child->blockCount(), 2u);
  {
    DataBlock::InstallReporterRAII guard(&reporter);
    EXPECT_EQ(child->getBlock(0), nullptr);
    // Adding has to turn the whole child list into an owned one first, so this report names the
    // range 1000..1001 instead of a single record.
    EXPECT_EQ(child->addNewBlock("more"), nullptr);
    EXPECT_FALSE(child->removeBlock(0u));
    EXPECT_FALSE(img == src);
  }
  // Only the first two texts are fixed. The removal and the comparison must report as well, but
  // how often is left open.
  ASSERT_GE(reporter.messages.size(), 3u);
  EXPECT_EQ(reporter.messages[0].text,
            "BLK child record 1000 of block 'child' is beyond the 5 block records of the image in file 'unknown'");
  EXPECT_FALSE(reporter.messages[0].serious);
  EXPECT_EQ(reporter.messages[1].text,
            "BLK children 1000..1001 of block 'child' are beyond the 5 block records of the image in file 'unknown'");
  EXPECT_TRUE(sinks.fatals.empty());
  // Destroying the tree skips the missing records and is clean; without a reporter the report is logged.
  img.reset();
  EXPECT_FALSE(sinks.errors().empty());
  EXPECT_TRUE(sinks.asserts.empty());
}

TEST(BlkImage, SharedReadOnlyNamesComeFirst)
{
  DBNameMap ro;
  ro.addNameId("alpha");
  ro.addNameId("beta");
  {
    DataBlock none;
    ImageTree img(none, &ro);
    EXPECT_EQ(ro.refCount.load(), 1);
    EXPECT_EQ(img.addNameId("beta"), 1);
    // Ids of the tree's own names continue after the shared ones: alpha and beta hold 0 and 1, so
    // gamma gets 2.
    EXPECT_EQ(img.addNameId("gamma"), 2);
    EXPECT_EQ(img.getNameId("alpha"), 0);
    EXPECT_EQ(img.getNameId("gamma"), 2);
    EXPECT_STREQ(img.getName(2), "gamma");
    EXPECT_EQ(img.getName(3), nullptr);
    img.addStr("v", "alpha");
    // A text equal to a known name is stored as the top bit plus the name id. For alpha, id 0,
    // that leaves just 0x80000000.
    EXPECT_EQ(img.getParamsPtr()[0].v, 0x80000000u);
    EXPECT_STREQ(img.getStr("v"), "alpha");
    EXPECT_EQ(img.addNewIntByNameId(1, 5), 1);
    // Adding "v" took id 3, so 4 is the first id without a name and the parameter is refused.
    EXPECT_EQ(img.addNewIntByNameId(4, 5), -1);

    // Gives the reference to the shared map back and drops the tree's own names too, so "alpha" is
    // unknown and then starts again at id 0.
    img.resetAndReleaseRoNameMap();
    EXPECT_EQ(ro.refCount.load(), 0);
    EXPECT_EQ(img.getNameId("alpha"), -1);
    EXPECT_EQ(img.addNameId("alpha"), 0);
  }
  {
    DataBlock none;
    ImageTree img(none, &ro);
  }
  // Destroying the tree, without an explicit release, must give the reference back as well.
  EXPECT_EQ(ro.refCount.load(), 0);
}

TEST(BlkTree, MemUsedCountsBuffersRecordsAndStorage)
{
  const size_t storage = 2 * sizeof(DataBlockShared);
  const size_t perBuffer = sizeof(DataBlock) + sizeof(DataBlockOwned);
  DataBlock blk;
  EXPECT_EQ(blk.memUsed(), storage);
  blk.addInt("i", 1);
  EXPECT_EQ(blk.memUsed(), storage + perBuffer + 16);
  DataBlock *child = blk.addNewBlock("c");
  EXPECT_EQ(blk.memUsed(), storage + 2 * perBuffer + 16); // the child pointer fits the root's 16 bytes
  // A child reports the storage of the tree plus its own buffer, without the root's.
  EXPECT_EQ(child->memUsed(), storage + perBuffer);

  DataBlock src;
  build_sample(src);
  ImageTree img(src);
  size_t imageEnd = img.storage->blocksStartsAt + 5 * sizeof(DataBlock);
  // The records lie at the end of the image, so the offset after the fifth is the size of the
  // whole. Blocks still in place add no buffers of their own.
  EXPECT_EQ(img.memUsed(), storage + imageEnd);
}

TEST(FixedBlockAllocator, ChunksDoubleAndGoWhenEmpty)
{
  FixedBlockAllocator pool(24);
  std::vector<void *> blocks;
  // Seven blocks fill the chunks of 1, 2 and 4 exactly, so each later step starts from full
  // chunks.
  for (int i = 0; i < 7; i++) blocks.push_back(pool.allocateOneBlock());
  ASSERT_EQ(pool.getChunkCount(), 3u); // 1 + 2 + 4
  EXPECT_EQ(pool.getChunk(0).size, 4u);

  // The first block lives alone in the 1-block chunk; freeing it releases that chunk.
  pool.freeOneBlock(blocks[0]);
  EXPECT_EQ(pool.getChunkCount(), 2u);
  int local;
  pool.freeOneBlock(&local); // no chunk holds it: ignored
  EXPECT_EQ(pool.getChunkCount(), 2u);

  // A freed block is handed out again before any new chunk is made.
  pool.freeOneBlock(blocks[3]);
  EXPECT_EQ(pool.allocateOneBlock(), blocks[3]);
  EXPECT_EQ(pool.getChunkCount(), 2u);
  // The chunks of 2 and 4 are full again, so this block needs a new chunk, twice the largest: 8.
  void *next = pool.allocateOneBlock();
  EXPECT_EQ(pool.getChunkCount(), 3u);
  EXPECT_EQ(pool.getChunk(0).size, 8u);

  // Starts at 1 because block 0 is already freed. blocks[3] was handed out again at the same
  // address, so it is freed once here.
  for (size_t i = 1; i < blocks.size(); i++) pool.freeOneBlock(blocks[i]);
  pool.freeOneBlock(next);
  EXPECT_EQ(pool.getChunkCount(), 0u);
}

TEST(FixedBlockAllocator, ChunkSizeStopsAtTheMaximumAndLeaksAreReported)
{
  Sinks sinks;
  {
    FixedBlockAllocator pool(4);
    // The chunks 1 to 16384 hold 32767 blocks together and the first of 32768 brings that to
    // 65535. The last allocation needs one more chunk, which would be 65536 without the cap.
    for (uint32_t i = 0; i < 2 * FixedBlockAllocator::Chunk::MAX_CHUNK_SIZE; i++) pool.allocateOneBlock();
    EXPECT_EQ(pool.getChunk(0).size, FixedBlockAllocator::Chunk::MAX_CHUNK_SIZE);
  }
  // The pool reports its leaks once, when it is destroyed at the end of the inner scope, with the
  // total in the text.
  ASSERT_EQ(sinks.asserts.size(), 1u);
  EXPECT_NE(sinks.asserts[0].find("Memory leak in fixed block size allocator of block 4 (leaked 65536 blocks)"),
            std::string::npos);
}

// The chunk sizes in creation order: the first holds the initial size, each later one twice the largest, capped.
TEST(FixedBlockAllocator, InitialChunkSizeThenDoubling)
{
  struct Row
  {
    uint32_t initial;
    std::vector<uint32_t> sizes;
  } rows[] = {{1, {1, 2, 4, 8, 16}}, {1024, {1024, 2048, 4096, 8192, 16384, 32768, 32768}}};
  for (const Row &r : rows)
  {
    FixedBlockAllocator pool(8, r.initial);
    std::vector<void *> blocks;
    std::vector<uint32_t> sizes;
    uint32_t total = 0;
    for (uint32_t want : r.sizes)
    {
      // The blocks are filled up to the running total, for example 1, 3, 7, so every chunk is full
      // when the next size begins and the next allocation must create one.
      total += want;
      while (blocks.size() < total) blocks.push_back(pool.allocateOneBlock());
      sizes.push_back(pool.getChunk(0).size); // a new chunk is swapped to the front
    }
    EXPECT_EQ(sizes, r.sizes);
    for (void *b : blocks) EXPECT_TRUE(pool.freeOneBlock(b));
    EXPECT_EQ(pool.getChunkCount(), 0u);
  }
  Sinks sinks;
  FixedBlockAllocator refused(8, 0);
  // An initial size of 0 is refused with an assert, and the pool goes on with 1.
  EXPECT_EQ(sinks.asserts.size(), 1u);
  void *b = refused.allocateOneBlock();
  EXPECT_EQ(refused.getChunk(0).size, 1u);
  refused.freeOneBlock(b);
}

// A million random allocations and frees against a model of the live set: distinct, aligned, never overlapping,
// counted per chunk; a pointer inside a block is refused and reported.
TEST(FixedBlockAllocator, RandomAllocationsMatchAModel)
{
  constexpr uint32_t blockSize = 24;
  FixedBlockAllocator pool(blockSize, 3);
  std::vector<char *> live;
  std::mt19937 rng(12345);
  for (int step = 0; step < 1000000; step++)
  {
    // With 55 allocations to 45 frees in a hundred steps the live set grows by about a tenth of
    // the steps, to roughly 100000 blocks.
    if (live.empty() || rng() % 100 < 55)
    {
      char *p = (char *)pool.allocateOneBlock();
      ASSERT_NE(p, nullptr);
      memset(p, 0x5a, blockSize); // the whole block is the caller's
      live.push_back(p);
    }
    else
    {
      size_t i = rng() % live.size();
      ASSERT_TRUE(pool.freeOneBlock(live[i]));
      // The last entry takes the freed place, which keeps removal cheap; the order of the list
      // does not matter.
      live[i] = live.back();
      live.pop_back();
    }
  }
  uint32_t used = 0;
  for (uint32_t i = 0; i < pool.getChunkCount(); i++) used += pool.getChunk(i).used;
  EXPECT_EQ(used, live.size());
  std::vector<char *> sorted = live;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, two neighbours less than 24 bytes apart would mean an overlap or the same block
  // handed out twice. The search must find no such pair.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end(),
                               [](char *a, char *b) { return b - a < std::ptrdiff_t(blockSize); }),
            sorted.end());
  {
    Sinks sinks;
    // The refused pointer must leave its block allocated, since the loop below frees that block by
    // its real address.
    EXPECT_FALSE(pool.freeOneBlock(live[0] + 1));
    EXPECT_EQ(sinks.asserts.size(), 1u);
    EXPECT_NE(sinks.asserts[0].find("block is out of range"), std::string::npos);
  }
  for (char *p : live) pool.freeOneBlock(p);
  EXPECT_EQ(pool.getChunkCount(), 0u);
}

TEST(BlkTree, MillionBlocksBuildAndFreeClean)
{
  // Taken outside the inner scope, so that the comparison at the end sees all that the tree
  // allocated and gave back.
  size_t chunksBefore = korvo_memory_stat::get_memchunk_count();
  {
    DataBlock blk;
    for (int i = 0; i < 1000; i++)
    {
      DataBlock *b = blk.addNewBlock("branch");
      b->addInt("n", i);
      // 1000 branches with 999 leaves each, plus the branches themselves, make 1000000 blocks
      // below the root.
      for (int j = 0; j < 999; j++) b->addNewBlock("leaf")->addInt("n", j);
    }
    EXPECT_EQ(blk.blockCount(), 1000u);
    EXPECT_EQ(blk.getBlock(999)->blockCount(), 999u);
    EXPECT_EQ(blk.getBlock(999)->getInt("n"), 999);
    EXPECT_EQ(blk.getBlock(500)->getBlock(998)->getInt("n"), 998);
    // Removing a branch also frees its 999 leaves, and the later branches move down by one: 501 is
    // now at index 500.
    blk.removeBlock(500u);
    EXPECT_EQ(blk.getBlock(500)->getInt("n"), 501);
  }
  EXPECT_EQ(korvo_memory_stat::get_memchunk_count(), chunksBefore);
}
