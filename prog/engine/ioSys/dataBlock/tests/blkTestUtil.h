// Test helpers: capturing what the BLK code reports, building image-backed trees, comparing values.
#pragma once

#include "../blkShared.h"

#include <debug/kor_assert.h>
#include <debug/kor_fatal.h>
#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <ioSys/kor_dataBlock.h>
#include <ioSys/kor_dataBlockUtils.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Collects the messages of the thread's reporter while installed.
struct Reporter : DataBlock::IErrorReporterPipe
{
  struct Message
  {
    std::string text;
    bool serious;
  };
  std::vector<Message> messages;

  void reportError(const char *text, bool serious) override { messages.push_back({text, serious}); }
  std::string last() const { return messages.empty() ? std::string() : messages.back().text; }
};

// Catches every other sink for its scope: log lines (kept out of the log), fatal errors and failed assertions
// (both return to the caller instead of ending the process).
class Sinks
{
public:
  struct Line
  {
    int level;
    std::string text;
  };
  static inline std::vector<Line> logged;
  static inline std::vector<std::string> fatals;
  static inline std::vector<std::string> asserts; // the condition, then ": " and the message when there is one

  Sinks()
  {
    logged.clear();
    fatals.clear();
    asserts.clear();
    prevLog = debug_set_log_callback(&onLog);
    prevFatal = kgs_fatal_handler;
    kgs_fatal_handler = &onFatal;
    prevAssert = kgs_assertion_handler;
    kgs_assertion_handler = &onAssert;
  }
  ~Sinks()
  {
    debug_set_log_callback(prevLog);
    kgs_fatal_handler = prevFatal;
    kgs_assertion_handler = prevAssert;
  }
  Sinks(const Sinks &) = delete;
  Sinks &operator=(const Sinks &) = delete;

  static std::vector<std::string> errors() { return texts(LOGLEVEL_ERR); }
  static std::vector<std::string> warnings() { return texts(LOGLEVEL_WARN); }

private:
  log_callback_t prevLog;
  bool (*prevFatal)(const char *, const char *, const char *, int);
  kgs_assertion_handler_t prevAssert;

  static std::vector<std::string> texts(int level)
  {
    std::vector<std::string> r;
    for (const Line &l : logged)
      if (l.level == level) r.push_back(l.text);
    return r;
  }
  static int onLog(int level, const char *fmt, const void *args, int count, const char *, int)
  {
    if (level == LOGLEVEL_FATAL) return 0; // the fatal path's own report of what onFatal receives
    char buf[4096];
    KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), fmt, args, count);
    logged.push_back({level, buf});
    return 0;
  }
  static bool onFatal(const char *msg, const char *, const char *, int)
  {
    fatals.push_back(msg);
    return false;
  }
  static bool onAssert(bool, const char *, int, const char *, const char *cond, const char *fmt,
                       const KorvoSafeArg *args, int count)
  {
    std::string text = cond;
    if (fmt)
    {
      char buf[1024];
      KorvoSafeArg::print_fmt(buf, sizeof(buf), fmt, args, count);
      text += std::string(": ") + buf;
    }
    asserts.push_back(text);
    return false;
  }
};

// A tree laid out as the binary loader lays it out: a copy of src whose blocks, parameters, strings and payloads
// all live in the image, with the same name ids.
class ImageTree : public DataBlock
{
public:
  DataBlockShared *storage = nullptr;

  // With roNames the image's tree holds one unit of that map; src must then have no names of its own.
  explicit ImageTree(const DataBlock &src, const DBNameMap *roNames = nullptr)
  {
    EXPECT_TRUE(!roNames || !src.getName(0));
    std::vector<const DataBlock *> order{&src};
    for (size_t i = 0; i < order.size(); i++)
      for (uint32_t c = 0; c < order[i]->blockCount(); c++) order.push_back(order[i]->getBlock(c));

    std::string area;
    std::vector<Param> params;
    auto align = [&](size_t a) { area.resize((area.size() + a - 1) / a * a, '\0'); };
    for (const DataBlock *b : order)
      for (uint32_t i = 0; i < b->paramCount(); i++)
      {
        Param p = b->getParamsPtr()[i];
        int size = dblk::get_type_size(p.type);
        if (p.type == TYPE_STRING)
        {
          const char *text = b->getParamData(p);
          int id = src.getNameId(text);
          if (id >= 0)
            p.v = uint32_t(id) | 0x80000000u;
          else
          {
            p.v = uint32_t(area.size());
            area.append(text, strlen(text) + 1);
          }
        }
        else if (size > 4)
        {
          const char *bytes = b->getParamData(p);
          align(4);
          p.v = uint32_t(area.size());
          area.append(bytes, size);
        }
        params.push_back(p);
      }

    align(4);
    uint32_t paramsAt = uint32_t(area.size());
    uint32_t blocksAt = (paramsAt + uint32_t(params.size() * sizeof(Param)) + 7) / 8 * 8;
    storage = DataBlockShared::create(blocksAt + order.size() * sizeof(DataBlock));
    char *image = storage->getImage();
    if (!area.empty()) memcpy(image, area.data(), area.size());
    if (!params.empty()) memcpy(image + paramsAt, params.data(), params.size() * sizeof(Param));
    storage->blocksStartsAt = blocksAt;
    storage->roDataBlocks = uint32_t(order.size());
    if (roNames)
    {
      storage->roNameMap = roNames;
      roNames->refCount++;
    }
    uint32_t ro = storage->roNameCount();
    for (int id = int(ro); const char *name = src.getName(id); id++) storage->nameMap.addNameId(name);

    uint32_t firstChild = 1, paramOfs = paramsAt;
    for (size_t i = 0; i < order.size(); i++)
    {
      const DataBlock *b = order[i];
      const char *name = b->getBlockName();
      new (image + blocksAt + i * sizeof(DataBlock))
          DataBlock(storage, name ? src.getNameId(name) : -1, uint16_t(b->paramCount()), uint16_t(b->blockCount()),
                    b->blockCount() ? firstChild : 0, paramOfs);
      firstChild += b->blockCount();
      paramOfs += b->paramCount() * sizeof(Param);
    }
    attachImage(storage, *storage->imageBlock(0));
  }

  // Rewrites the first-child index of image record i (bytes 16-19 of the record).
  void setFirstChild(uint32_t i, uint32_t firstBlockId)
  {
    memcpy((char *)storage->imageBlock(i) + 16, &firstBlockId, sizeof(firstBlockId));
  }
};

// Whether every block of the tree still reads its parameters and child list from the image.
inline bool all_in_image(const DataBlock &b)
{
  if (b.isOwned() || b.isBlocksOwned()) return false;
  for (uint32_t i = 0; i < b.blockCount(); i++)
    if (!all_in_image(*b.getBlock(i))) return false;
  return true;
}

template <typename T> bool same_value(const T &a, const T &b)
{
  if constexpr (std::is_same_v<T, const char *>)
    return a && b ? strcmp(a, b) == 0 : a == b;
  else
    return memcmp(&a, &b, sizeof(T)) == 0;
}
