// The JSON writer: one script value walked recursively into a string (compact or pretty) or a zstd stream.
#pragma once

#include <eastl/string.h>
#include <eastl/vector.h>
#include <sqobject.h>
#include <squirrel.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <zstd.h>

class DirectJsonWriter
{
public:
  DirectJsonWriter(HSQUIRRELVM v, bool p) : vm(v), pretty(p) {}

  virtual void writeIndent() = 0;
  virtual void write(const char *text, int length) = 0;
  virtual void write(const char *text) = 0;
  virtual void write(char c) = 0;

  // Writes one value; containers met again on their own chain, or nested deeper than the shared bound, are written
  // as "<recursion>". All of its text has reached the writes when it returns.
  void convertObject(const SQObjectPtr &value);
  // Writes a JSON string of length bytes.
  void writeEscapedString(const char *text, int length);

protected:
  ~DirectJsonWriter() = default;

  // Small pieces gather in a buffer that reaches the writes in blocks.
  void put(const char *text, size_t count)
  {
    if (count > sizeof pending - used) return spill(text, count);
    memcpy(pending + used, text, count);
    used += count;
  }
  void put(char c)
  {
    if (used == sizeof pending) flush();
    pending[used++] = c;
  }
  void putSpaces(size_t count);
  // Hands the buffered text to the writes.
  void flush()
  {
    if (used == 0) return;
    write(pending, int(used));
    used = 0;
  }

  HSQUIRRELVM vm;
  int depth = 0;
  bool pretty;

private:
  void putValue(const SQObjectPtr &value);
  void putEscaped(const char *text, int length);
  void spill(const char *text, size_t count);
  void convertTable(const SQObjectPtr &value);
  void convertArray(const SQObjectPtr &value);
  void placeholder(const char *text);
  // Sorts the write order of the count string keys from base by their bytes.
  void sortKeys(size_t base, size_t count);
  // One table slot, referenced while the table is written.
  struct KeyVal
  {
    SQObjectPtr key, val;
  };
  // The containers being written, outermost first.
  eastl::vector<SQRawObjectVal> chain;
  // The slots of the tables being written and their write order, each table's run above its container's.
  eastl::vector<KeyVal> entries;
  eastl::vector<uint32_t> order;
  // The keys of the last table sorted afresh, in iteration order (referenced, so none can be replaced by another at
  // the same address), and their sorted order.
  eastl::vector<SQObjectPtr> lastKeys;
  eastl::vector<uint32_t> lastOrder;
  struct SortKey
  {
    const char *text;
    uint32_t index;
  };
  eastl::vector<SortKey> sorting;
  size_t used = 0;
  char pending[16384];
};

// Appends to the caller's string; two spaces of indentation per level when pretty.
class DirectJsonStringWriter final : public DirectJsonWriter
{
public:
  DirectJsonStringWriter(HSQUIRRELVM v, bool p, eastl::string *o) : DirectJsonWriter(v, p), out(o) {}
  void writeIndent() override
  {
    if (pretty && depth > 0) putSpaces(size_t(depth) * 2);
  }
  void write(const char *text, int length) override
  {
    if (length > 0) out->append(text, size_t(length));
  }
  void write(const char *text) override { out->append(text); }
  void write(char c) override { out->push_back(c); }

private:
  eastl::string *out;
};

// Compresses at level 1 through a 2048-byte window into a sink; the frame ends when the writer does.
class DirectJsonZstdWriter final : public DirectJsonWriter
{
public:
  using Sink = void (*)(const void *bytes, size_t count, void *userData);
  DirectJsonZstdWriter(HSQUIRRELVM v, Sink s, void *userData);
  ~DirectJsonZstdWriter();
  DirectJsonZstdWriter(const DirectJsonZstdWriter &) = delete;
  DirectJsonZstdWriter &operator=(const DirectJsonZstdWriter &) = delete;

  void writeIndent() override {}
  void write(const char *text, int length) override { writeCompressed(text, size_t(length > 0 ? length : 0)); }
  void write(const char *text) override { writeCompressed(text, strlen(text)); }
  void write(char c) override { writeCompressed(&c, 1); }
  void writeCompressed(const char *bytes, size_t count);

private:
  ZSTD_CCtx *cctx;
  ZSTD_outBuffer outBuffer;
  eastl::vector<uint8_t> buffer;
  Sink sink;
  void *sinkUserData;
};
