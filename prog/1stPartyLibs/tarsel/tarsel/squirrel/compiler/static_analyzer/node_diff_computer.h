// Weighted difference of two syntax subtrees, exact up to a limit chosen by the caller.
#pragma once

#include "ptr_map.h"

#include <ast.h>
#include <compilationcontext.h>

#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace SQCompilation
{

// A subtree flattened in the order NodeDiffComputer walks it: its shape (operations, list lengths, absent children)
// and its leaves, the parts that cost a little when they differ (names, literals, flags), each a key that is equal
// exactly for equal parts and the cost of a difference there. Equal shapes of one flattener share one id, and the
// keys of the first tree of a shape are its reference: a tree lists where its keys differ from them.
struct FlatTree
{
  std::vector<uint32_t, KorMemAllocator<uint32_t>> shape;
  std::vector<uint64_t, KorMemAllocator<uint64_t>> keys;
  std::vector<int32_t, KorMemAllocator<int32_t>> weights;
  // A position whose key differs from the reference's, with that key and the position's weight.
  struct Difference
  {
    uint32_t position;
    int32_t weight;
    uint64_t key;
  };
  // The differences by ascending position, valid when fromReference is set: a comparison of two such trees reads
  // them alone.
  std::vector<Difference, KorMemAllocator<Difference>> differences;
  uint32_t shapeId = 0; // 0: not flattened
  bool fromReference = false;
};

// The walks of the two nodes' fields and of a flattened node's (node_diff_computer.cpp).
class DiffParts;
struct ListLengths;
struct FlatFields;

class NodeDiffComputer
{
public:
  explicit NodeDiffComputer(int32_t limit_) : limit(limit_) {}

  // The weighted difference (>= 0): exact when it does not exceed the limit, otherwise some value above it.
  int32_t diffNodes(const Node *a, const Node *b);
  // 0 for equal literals, literalDiff for different kinds or values.
  int32_t diffLiterals(const LiteralExpr *a, const LiteralExpr *b);
  // The function's name, or "" for the surrogate name of an anonymous function (one beginning with "(").
  const SQChar *realFunctionName(const FunctionDecl *f) const;
  // diffNodes of the two flattened subtrees, for a limit below every structural cost (sizeDiffBase): a shape
  // mismatch alone exceeds the limit, and equal shapes differ by their leaves.
  int32_t diffFlat(const FlatTree &a, const FlatTree &b) const;

  const int32_t nodeKindDiff = 40;
  const int32_t sizeDiffBase = 30;
  const int32_t sizeDiffPerItem = 11;
  const int32_t nullDiff = 30;
  const int32_t incFormDiff = 2;
  const int32_t incStepDiff = 1;
  const int32_t nameDiff = 1;
  const int32_t literalDiff = 1;
  const int32_t assignableDiff = 1;
  const int32_t memberFlagsDiff = 2;
  const int32_t nullSafeDiff = 3;
  int32_t limit;

private:
  friend class DiffParts;
  friend struct ListLengths;
  // 30 + 11 x |na - nb|, saturated.
  int32_t lengthCost(uint32_t na, uint32_t nb) const;
  int32_t nameCost(const char *a, const char *b) const;
};

// Flattens subtrees for NodeDiffComputer::diffFlat; equal names and strings share an id across its trees.
class NodeFlattener
{
public:
  // Takes the trees and shape copies the thread's last flattener left, with their memory, or starts without.
  NodeFlattener();
  // Leaves its trees and shape copies, emptied of meaning but not of memory, to the thread's next flattener.
  ~NodeFlattener();
  NodeFlattener(const NodeFlattener &) = delete;
  NodeFlattener &operator=(const NodeFlattener &) = delete;

  // Replaces out with the flat form of n (which may be null).
  void flatten(const Node *n, FlatTree &out);
  // flatten of f's body, made once and kept for the walks of f that follow; valid while the flattener lives.
  const FlatTree &flattenBody(const FunctionDecl *f);

private:
  friend struct FlatFields;
  void walk(const Node *n);
  void shape(uint32_t v) { tree->shape.push_back(v); }
  void leaf(uint32_t kind, uint64_t value, int32_t weight);
  void nameLeaf(const char *name);
  void literalLeaf(const LiteralExpr *l);
  // Leaves that differ from every other node's: a cost paid whenever two distinct nodes meet.
  void identityLeaf(const Node *n, int32_t weight);
  uint64_t textId(std::string_view text);
  // Sets the tree's shape id (a new one for a shape this flattener has not seen) and its differences from the
  // shape's reference keys.
  void identifyShape(FlatTree &t);

  FlatTree *tree = nullptr;
  // The bodies flattenBody made, by function, among the first usedTrees of trees (whose places never move).
  PtrMap<const FunctionDecl *, FlatTree *> bodies;
  std::deque<FlatTree, KorMemAllocator<FlatTree>> trees;
  size_t usedTrees = 0;
  size_t lastShape = 0, lastLeaves = 0;
  const NodeDiffComputer costs{0};
  // The ids of names and strings by their bytes, in open addressing over a power-of-two table at most half full;
  // an id of 0 marks a free slot.
  struct TextSlot
  {
    const char *data;
    size_t length;
    uint32_t hash;
    uint64_t id;
  };
  std::vector<TextSlot, KorMemAllocator<TextSlot>> textSlots;
  size_t textCount = 0;
  // The ids of names met lately, by a few bits of the name's address: the parser gives equal names one text, and
  // a text stays where it is while the flattener lives.
  struct NameSlot
  {
    const char *name;
    uint64_t id;
  };
  NameSlot nameIds[256] = {};
  // Leaf values too wide to share a key with their kind, by value.
  std::unordered_map<uint64_t, uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                     KorMemAllocator<std::pair<const uint64_t, uint64_t>>>
      wideValues;
  // The shapes seen by id - 1, the first shapeCount of seenShapes: a copy of each and the reference keys.
  struct SeenShape
  {
    std::vector<uint32_t, KorMemAllocator<uint32_t>> shape;
    std::vector<uint64_t, KorMemAllocator<uint64_t>> keys;
  };
  std::vector<SeenShape, KorMemAllocator<SeenShape>> seenShapes;
  size_t shapeCount = 0;
  // What the thread's last flattener left: its trees and shape copies, with their memory.
  struct Spare
  {
    std::deque<FlatTree, KorMemAllocator<FlatTree>> trees;
    std::vector<SeenShape, KorMemAllocator<SeenShape>> seenShapes;
  };
  static thread_local Spare spare;
  // The ids by the bytes of the shape copies (a moved copy keeps its buffer, so the keys stay valid).
  std::unordered_map<std::string_view, uint32_t, std::hash<std::string_view>, std::equal_to<std::string_view>,
                     KorMemAllocator<std::pair<const std::string_view, uint32_t>>>
      shapes;
};

} // namespace SQCompilation
