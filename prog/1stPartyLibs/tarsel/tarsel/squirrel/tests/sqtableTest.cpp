// Tables: a differential run against std::unordered_map, growth and shrink, type ids, clones and iteration.
#include "vmTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <unordered_map>

namespace
{
// The standard library has no hash for a pair, so the type tag is mixed into the hash of the raw
// value.
struct KeyHash
{
  size_t operator()(const std::pair<uint32_t, uint64_t> &k) const { return std::hash<uint64_t>()(k.second) ^ k.first; }
};
using Model = std::unordered_map<std::pair<uint32_t, uint64_t>, SQInteger, KeyHash>;

// A key is its type tag plus its raw bits. This suits strings too, since interning gives equal
// texts one address.
std::pair<uint32_t, uint64_t> id(const SQObject &o)
{
  return {o._type, o._unVal.raw};
}

// Every slot once, in node order, against the model.
void expect_same(SQTable *t, const Model &model)
{
  // In this helper a failed ASSERT ends only the helper; the calling test goes on.
  ASSERT_EQ(t->CountUsed(), SQInteger(model.size()));
  SQObjectPtr pos, key, val;
  size_t seen = 0;
  // Next returns the position for the following call, starting from a null one. Passing false
  // resolves weak references to their targets.
  for (SQInteger next; (next = t->Next(false, pos, key, val)) != -1; pos = next)
  {
    auto it = model.find(id(key));
    ASSERT_NE(it, model.end()) << "a key the model lacks";
    ASSERT_EQ(_integer(val), it->second);
    seen++;
  }
  ASSERT_EQ(seen, model.size());
}

// Returns the node count after every single step, which shows at which key the table was resized.
// Some callers want only the insertions or removals and ignore the result.
std::vector<SQInteger> node_counts_while(SQTable *t, const std::vector<SQObjectPtr> &keys, bool insert)
{
  std::vector<SQInteger> counts;
  for (const SQObjectPtr &k : keys)
  {
    if (insert)
      t->NewSlot(k, SQObjectPtr(SQInteger(1)));
    else
      t->Remove(k);
    counts.push_back(t->AllocatedNodes());
  }
  return counts;
}

std::vector<SQObjectPtr> int_keys(int n)
{
  std::vector<SQObjectPtr> keys;
  for (int i = 0; i < n; i++) keys.push_back(SQObjectPtr(SQInteger(i)));
  return keys;
}
} // namespace

// Each operation goes to the table and to the model, out of about 6700 keys, so a million
// operations hit each key some 150 times. Inserts take 40 percent, removals 30, overwrites 10 and
// lookups 20, which keeps many keys present and many absent.
TEST(SqTable, DifferentialAgainstUnorderedMap)
{
  VmFamily f;
  std::mt19937_64 rng(12345);
  // Keys of every kind; the integer 1 and the float 1.0 are distinct keys, so are 0.0 and -0.0.
  std::vector<SQObjectPtr> keys = {SQObjectPtr(),
                                   SQObjectPtr(true),
                                   SQObjectPtr(false),
                                   SQObjectPtr(SQInteger(1)),
                                   SQObjectPtr(SQFloat(1.0f)),
                                   SQObjectPtr(SQFloat(0.0f)),
                                   SQObjectPtr(SQFloat(-0.0f))};
  for (int i = 0; i < 3000; i++) keys.push_back(SQObjectPtr(SQInteger(i * 7919 - 100000)));
  for (int i = 0; i < 500; i++) keys.push_back(SQObjectPtr(SQFloat(float(i) * 0.25f)));
  for (int i = 0; i < 3000; i++) keys.push_back(f.str(("key" + std::to_string(i)).c_str()));
  // Tables serve as keys by identity; the vector keeps them alive for the whole run.
  for (int i = 0; i < 200; i++) keys.push_back(f.table());
  SQObjectPtr t = f.table();
  SQTable *tab = _table(t);
  Model model;
  SQObjectPtr out;
  for (int op = 0; op < 1000000; op++)
  {
    const SQObjectPtr &k = keys[rng() % keys.size()];
    SQInteger v = SQInteger(rng() >> 1);
    switch (rng() % 10)
    {
    case 0:
    case 1:
    case 2:
    case 3:
      tab->NewSlot(k, SQObjectPtr(v));
      model[id(k)] = v;
      break;
    case 4:
    case 5:
    case 6:
      tab->Remove(k);
      model.erase(id(k));
      break;
    case 7:
    {
      bool present = model.count(id(k)) != 0;
      // Set only overwrites. For an absent key it returns false and must add nothing, so the model
      // stays as it is.
      ASSERT_EQ(tab->Set(k, SQObjectPtr(v)), present);
      if (present) model[id(k)] = v;
      break;
    }
    default:
    {
      auto it = model.find(id(k));
      ASSERT_EQ(tab->Get(k, out), it != model.end());
      if (it != model.end())
      {
        ASSERT_EQ(_integer(out), it->second);
      }
    }
    }
    // Walking the whole table is costly, so it happens once every 100000 operations; single
    // results are checked at once.
    if (op % 100000 == 99999) expect_same(tab, model);
  }
  expect_same(tab, model);
  // A clone is equal slot for slot and iterates in the same order.
  SQObjectPtr c(tab->Clone());
  expect_same(_table(c), model);
  SQObjectPtr p1, p2, k1, k2, v1, v2;
  // Each table advances by the position it returned itself, and the two must agree at every step.
  for (SQInteger n1, n2; (n1 = tab->Next(false, p1, k1, v1)) != -1; p1 = n1, p2 = n2)
  {
    n2 = _table(c)->Next(false, p2, k2, v2);
    ASSERT_EQ(n1, n2);
    ASSERT_TRUE(sq_isidentical(k1, k2));
  }
}

TEST(SqTable, GrowthAndShrinkSequences)
{
  VmFamily f;
  SQObjectPtr a = f.table(0);
  EXPECT_EQ(_table(a)->AllocatedNodes(), 1);
  // The insert that fills the last free node already doubles the array: key 1 takes 1 node to 2,
  // key 2 takes 2 to 4, key 4 takes 4 to 8 and key 8 takes 8 to 16.
  EXPECT_EQ(node_counts_while(_table(a), int_keys(10), true),
            (std::vector<SQInteger>{2, 4, 4, 8, 8, 8, 8, 16, 16, 16}));
  // Removing 0..9 from 16 nodes: 8 nodes at 3 keys left, 4 at one, 2 when empty.
  EXPECT_EQ(node_counts_while(_table(a), int_keys(10), false),
            (std::vector<SQInteger>{16, 16, 16, 16, 16, 16, 8, 8, 4, 2}));

  // A requested size is rounded up to a power of two and is at least 1, so 3 gives 4 and 17 gives
  // 32.
  struct
  {
    SQInteger size, nodes;
  } sizes[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {17, 32}, {32, 32}};
  for (const auto &s : sizes) EXPECT_EQ(_table(f.table(s.size))->AllocatedNodes(), s.nodes) << s.size;

  // Clearing keeps the array, clearing with freeing rebuilds it: 16 nodes become 8, 2 become 4.
  SQObjectPtr b = f.table(16), c = f.table(2);
  // One key goes in first, so the count of 0 after Clear proves something was removed.
  _table(b)->NewSlot(SQObjectPtr(SQInteger(1)), SQObjectPtr(SQInteger(1)));
  _table(b)->Clear(SQFalse);
  EXPECT_EQ(_table(b)->AllocatedNodes(), 16);
  EXPECT_EQ(_table(b)->CountUsed(), 0);
  _table(b)->Clear(SQTrue);
  EXPECT_EQ(_table(b)->AllocatedNodes(), 8);
  _table(c)->Clear(SQTrue);
  EXPECT_EQ(_table(c)->AllocatedNodes(), 4);
}

TEST(SqTable, RemovingFromTheMiddleOfAChainKeepsTheRest)
{
  VmFamily f;
  SQObjectPtr t = f.table(8);
  // 8 nodes: these integers share main position 3.
  for (SQInteger k : {3, 11, 19, 27}) _table(t)->NewSlot(SQObjectPtr(k), SQObjectPtr(k * 10));
  // Growth would have spread the keys over other positions and undone the chain that the test
  // relies on.
  EXPECT_EQ(_table(t)->AllocatedNodes(), 8);
  // The chain runs 3, 27, 19, 11 (each new key right after the head): 19 is in the middle.
  _table(t)->Remove(SQObjectPtr(SQInteger(19)));
  SQObjectPtr v;
  // Removing 19 has to link 27 to 11; a chain cut at that point would lose 11.
  for (SQInteger k : {3, 11, 27})
  {
    ASSERT_TRUE(_table(t)->Get(SQObjectPtr(k), v)) << k;
    EXPECT_EQ(_integer(v), k * 10);
  }
  EXPECT_FALSE(_table(t)->Get(SQObjectPtr(SQInteger(19)), v));
}

TEST(SqTable, TypeIds)
{
  VmFamily f;
  // Both tables get the same string keys in the same order, with different values. The type id
  // depends on the keys alone, so it comes out equal.
  SQObjectPtr a = f.table(), b = f.table(), keys[] = {f.str("a"), f.str("b"), f.str("c")};
  for (SQObjectPtr &k : keys)
  {
    _table(a)->NewSlot(k, SQObjectPtr(SQInteger(1)));
    _table(b)->NewSlot(k, SQObjectPtr(SQInteger(2)));
  }
  EXPECT_NE(_table(a)->GetTypeId(), 0u);
  EXPECT_EQ(_table(a)->GetTypeId(), _table(b)->GetTypeId());
  SQObjectPtr clone(_table(a)->Clone());
  EXPECT_EQ(_table(clone)->GetTypeId(), _table(a)->GetTypeId());
  // The hint's low bits name the node of a key.
  SQTable::_HashNode *n = _table(a)->_Get(keys[1]);
  // Replaces the low member bits of the id with the node's index. Equal ids mean equal layout, so
  // a hint made from a finds the same key in b.
  uint64_t hint = (_table(a)->GetTypeId() & ~uint64_t(TBL_CLASS_TYPE_MEMBER_MASK)) | _table(a)->NodeIndex(n);
  EXPECT_EQ(_table(b)->GetNodeFromTypeHint(hint, keys[1]), _table(b)->_Get(keys[1]));

  _table(a)->NewSlot(SQObjectPtr(SQInteger(5)), SQObjectPtr(SQInteger(1)));
  // Zero means the table has no type id, so no hint can be made from it.
  EXPECT_EQ(_table(a)->GetTypeId(), 0u) << "a key that is not a string";
  _table(b)->Remove(keys[0]);
  EXPECT_EQ(_table(b)->GetTypeId(), 0u) << "any removal";

  SQObjectPtr big = f.table();
  for (int i = 0; i < 40; i++)
    _table(big)->NewSlot(f.str(("k" + std::to_string(i)).c_str()), SQObjectPtr(SQInteger(i)));
  // The keys are all strings, yet the id is 0 once the table has outgrown 32 nodes.
  EXPECT_GT(_table(big)->AllocatedNodes(), 32);
  EXPECT_EQ(_table(big)->GetTypeId(), 0u);
}

TEST(SqTable, MoveInsertMatchesCopyInsert)
{
  VmFamily f;
  // Growth from one node, colliding integers, string keys, a key given twice, a table value; the same sequence
  // through NewSlot and NewSlotMove.
  std::vector<SQObjectPtr> keys;
  for (SQInteger k : {3, 11, 19, 27, 3}) keys.push_back(SQObjectPtr(k));
  // Forty entries over 30 names, so k0 to k9 come twice and their second insert overwrites.
  for (int i = 0; i < 40; i++) keys.push_back(f.str(("k" + std::to_string(i % 30)).c_str()));
  struct
  {
    SQInteger size;
    // Starting at 5 skips the integers. These rows have string keys only, the kind that can have a
    // type id.
    size_t from;
  } rows[] = {{0, 0}, {0, 5}, {8, 5}, {32, 5}};
  for (const auto &row : rows)
  {
    SQObjectPtr copied = f.table(row.size), moved = f.table(row.size), inner = f.table();
    SQUnsignedInteger keyRefs = refcount(keys.back()), innerRefs = refcount(inner);
    for (size_t i = row.from; i < keys.size(); i++)
    {
      // Every seventh value is the shared table instead of an integer, so that reference counting
      // of values is exercised.
      SQObjectPtr val = i % 7 == 0 ? inner : SQObjectPtr(SQInteger(i));
      _table(copied)->NewSlot(keys[i], val);
      // NewSlotMove takes both objects over and leaves them null, so it gets copies; keys and val
      // are still needed.
      SQObjectPtr k = keys[i], v = val;
      _table(moved)->NewSlotMove(k, v);
      ASSERT_EQ(sq_type(k), OT_NULL);
      ASSERT_EQ(sq_type(v), OT_NULL);
      ASSERT_EQ(_table(moved)->AllocatedNodes(), _table(copied)->AllocatedNodes()) << i;
    }
    EXPECT_EQ(_table(moved)->CountUsed(), _table(copied)->CountUsed());
    EXPECT_EQ(_table(moved)->GetTypeId(), _table(copied)->GetTypeId());
    // Both tables hold their own references, one each.
    EXPECT_EQ(refcount(keys.back()), keyRefs + 2);
    // Each table ends up holding inner four times, from i = 21, 28, 35 and 42, because later
    // duplicates overwrite 0, 7 and 14. The difference is 8, and an odd one would mean that the
    // tables disagree.
    EXPECT_EQ((refcount(inner) - innerRefs) % 2, 0u);
    SQObjectPtr pos, key, val, pos2, key2, val2;
    for (SQInteger next; (next = _table(copied)->Next(false, pos, key, val)) != -1; pos = next, pos2 = next)
    {
      ASSERT_EQ(_table(moved)->Next(false, pos2, key2, val2), next);
      EXPECT_EQ(id(key2), id(key));
      EXPECT_EQ(id(val2), id(val));
    }
    // The loop ran over the copied table, so this shows that the moved one has no further entries.
    EXPECT_EQ(_table(moved)->Next(false, pos2, key2, val2), -1);
  }
}

TEST(SqTable, HintChecksReportAndFail)
{
  VmFamily f;
  AssertRecorder rec;
  SQObjectPtr t = f.table(4), s = f.str("x");
  _table(t)->NewSlot(s, SQObjectPtr(SQInteger(1)));
  _table(t)->NewSlot(SQObjectPtr(SQInteger(0)), SQObjectPtr(SQInteger(1)));
  SQInteger sidx = _table(t)->NodeIndex(_table(t)->_Get(s));
  SQInteger iidx = _table(t)->NodeIndex(_table(t)->_Get(SQObjectPtr(SQInteger(0))));
  // A hint that does not fit gives null instead of a wrong node. The three calls cover an index
  // past the 4 nodes, a node with an integer key and a node with another string.
  EXPECT_EQ(_table(t)->GetNodeFromTypeHint(31, s), nullptr);
  EXPECT_EQ(_table(t)->GetNodeFromTypeHint(SQUnsignedInteger(iidx), s), nullptr);
  EXPECT_EQ(_table(t)->GetNodeFromTypeHint(SQUnsignedInteger(sidx), f.str("y")), nullptr);
#ifndef NDEBUG
  // One assertion per call, in the order of the calls.
  EXPECT_EQ(rec.conds, (std::vector<std::string>{"!\"Node index is out of range\"", "!\"Node key is not a string\"",
                                                 "!\"Literal key mismatch\""}));
#endif
  uint32_t out = 0;
  EXPECT_TRUE(_table(t)->GetStrToInt(s, out));
  EXPECT_EQ(out, 1u);
}

TEST(SqTable, IterationEdges)
{
  VmFamily f;
  SQObjectPtr t = f.table(), target = f.table(), key = f.str("w");
  SQObjectPtr weak(_table(target)->GetWeakRef(f.ss->_allocctx, OT_TABLE, 0));
  // The slot holds the weak reference, not the target, so target alone keeps the second table
  // alive.
  _table(t)->NewSlot(key, weak);
  SQObjectPtr k, v;
  EXPECT_EQ(_table(t)->Next(false, SQObjectPtr(SQInteger(-1)), k, v), -1) << "a negative position is past the end";
  ASSERT_NE(_table(t)->Next(false, SQObjectPtr(), k, v), -1);
  EXPECT_EQ(sq_type(v), OT_TABLE);
  // True hands out the weak reference itself, where false resolved it to the table.
  ASSERT_NE(_table(t)->Next(true, SQObjectPtr(), k, v), -1);
  EXPECT_EQ(sq_type(v), OT_WEAKREF);
  target.Null();
  // The slot outlives its target: iteration still visits it and Get still returns true, with null
  // as the value. Only the return value tells this from a missing key.
  ASSERT_NE(_table(t)->Next(false, SQObjectPtr(), k, v), -1);
  EXPECT_TRUE(sq_isnull(v));
  EXPECT_TRUE(_table(t)->Get(key, v));
  EXPECT_TRUE(sq_isnull(v));
}

// The comparison covers the node arrays, not just the contents: table c holds the same pair as a,
// but in 8 nodes instead of 4.
TEST(SqTable, BinaryEquality)
{
  VmFamily f;
  SQObjectPtr a = f.table(4), b = f.table(4), c = f.table(8), s = f.str("k");
  EXPECT_TRUE(_table(a)->IsBinaryEqual(_table(b)));
  for (SQObjectPtr *t : {&a, &b, &c}) _table(*t)->NewSlot(s, SQObjectPtr(SQInteger(1)));
  EXPECT_TRUE(_table(a)->IsBinaryEqual(_table(b)));
  EXPECT_FALSE(_table(a)->IsBinaryEqual(_table(c))) << "different node counts";
  _table(b)->Set(s, SQObjectPtr(SQInteger(2)));
  EXPECT_FALSE(_table(a)->IsBinaryEqual(_table(b)));
}

TEST(SqTable, DelegateAndFinalize)
{
  VmFamily f;
  SQObjectPtr t = f.table(), d = f.table(), k = f.str("self");
  _table(t)->SetDelegate(_table(d));
  _table(t)->NewSlot(k, t); // a cycle through the table itself
  // One reference from the variable t and one from the table's own slot.
  EXPECT_EQ(refcount(t), 2u);
  {
    SQObjectPtr c(_table(t)->Clone());
    EXPECT_EQ(_table(c)->_delegate, _table(d));
    // The clone copies the slot as it is, so it refers to the original table and not to itself.
    EXPECT_EQ(refcount(t), 3u);
  }
  // Empties the slots and drops the delegate, which breaks the cycle; otherwise the table would
  // outlive its last outside reference.
  _table(t)->Finalize();
  EXPECT_EQ(refcount(t), 1u);
  EXPECT_EQ(_table(t)->CountUsed(), 0);
  EXPECT_EQ(_table(t)->_delegate, nullptr);
}

// A table and its first node array share one block; the block comes back whole at the table's end, whatever arrays
// the table went through: the usage counters return to where they were.
TEST(SqTable, BlocksComeBackWholeAfterGrowthShrinkClearAndClone)
{
  VmFamily f;
  // Read after the family has been set up, so only the tables made below change the counters.
  uint32_t used = sqmemtrace::mem_used, ptrs = sqmemtrace::mem_cur_ptrs;
  {
    SQObjectPtr fresh = f.table(8);
    EXPECT_EQ(sqmemtrace::mem_cur_ptrs - ptrs, 1u) << "the table and its nodes in one block";
    EXPECT_EQ(sqmemtrace::mem_used - used, uint32_t(sizeof(SQTable) + 8 * sizeof(SQTable::_HashNode)));
  }
  EXPECT_EQ(sqmemtrace::mem_used, used);
  struct
  {
    SQInteger size;
    int grow, shrink; // keys added, then removed from the front
    bool clear;
  } cases[] = {{0, 0, 0, false}, {0, 10, 0, false}, {8, 40, 38, false}, {16, 1, 0, true}, {2, 0, 0, true}};
  for (const auto &c : cases)
  {
    {
      SQObjectPtr t = f.table(c.size);
      // Called for its insertions only. The shrink keys are the first of the grow keys, so each
      // removal hits a key that is present.
      node_counts_while(_table(t), int_keys(c.grow), true);
      node_counts_while(_table(t), int_keys(c.shrink), false);
      if (c.clear) _table(t)->Clear(SQTrue);
      SQObjectPtr clone(_table(t)->Clone());
      // The keys run from 0 and include those copied from t, which are overwritten, so the clone
      // ends with exactly grow + 20 entries.
      node_counts_while(_table(clone), int_keys(c.grow + 20), true);
      EXPECT_EQ(_table(clone)->CountUsed(), c.grow + 20);
    }
    // Both tables ended with the inner scope, so blocks from any resized array must be back by
    // now.
    EXPECT_EQ(sqmemtrace::mem_used, used) << c.size << " " << c.grow;
    EXPECT_EQ(sqmemtrace::mem_cur_ptrs, ptrs) << c.size << " " << c.grow;
  }
}
