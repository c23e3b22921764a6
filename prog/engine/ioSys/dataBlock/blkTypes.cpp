// The names and short ids of the parameter types.
#include "blkShared.h"

// Two parallel tables, indexed by type number, end in an extra entry at TYPE_COUNT, which
// clamp_type picks for a number out of range.
static const char *const type_names[DataBlock::TYPE_COUNT + 1] = {
    "none",    "string", "int",      "real", "point2", "point3",  "point4",  "ipoint2",
    "ipoint3", "bool",   "r3ozezod", "tm",   "int64",  "ipoint4", "unknown",
};

static const char *const type_short_ids[DataBlock::TYPE_COUNT + 1] = {
    "none", "t", "i", "r", "p2", "p3", "p4", "ip2", "ip3", "b", "c", "m", "i64", "ip4", "err",
};

static unsigned clamp_type(int type)
{
  // A negative type becomes a huge unsigned value, so -1 also ends at the extra entry.
  return unsigned(type) < DataBlock::TYPE_COUNT ? type : DataBlock::TYPE_COUNT;
}

const char *blk_type_name(int type)
{
  return type_names[clamp_type(type)];
}
const char *blk_type_short_id(int type)
{
  return type_short_ids[clamp_type(type)];
}
