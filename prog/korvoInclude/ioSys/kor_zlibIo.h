// Zlib and raw-deflate streams: readers that inflate another stream, writers that deflate or inflate into one.
#pragma once

#include <ioSys/kor_genIo.h>

#include <zlib.h>

#include <cstdint>

// kor_on_zlib_error_cb (osApiWrappers/kor_files.h) is called, when set, before a reader or inflating writer with
// fatal errors reports a library failure: the library's result in the low 8 bits, the stage (1 init, 2 inflate,
// 3 end) from bit 16 up.
#include <osApiWrappers/kor_files.h>

// Inflates a block of packed bytes read from a source stream. A packed size above 0x70000000 means unknown: the
// data ends where the compressed stream ends. With `fatal_errors`, corrupt or truncated data throws LoadException
// from tryRead as well; without it tryRead gives -1.
class ZlibLoadCB : public IForwardLoadCB
{
public:
  static constexpr int READ_BUF_SIZE = 16384;
  static constexpr int32_t UNKNOWN_SIZE_MIN = 0x70000000;

  explicit ZlibLoadCB(bool fatal_errors = false) : fatalErrors(fatal_errors) {}
  ZlibLoadCB(IGenLoad &src, int packed_size, bool raw = false, bool fatal_errors = false);
  ~ZlibLoadCB() override;
  ZlibLoadCB(const ZlibLoadCB &) = delete;
  ZlibLoadCB &operator=(const ZlibLoadCB &) = delete;

  bool ceaseReading() override;
  void read(void *ptr, int size) override;
  int tryRead(void *ptr, int size) override;
  const char *getTargetName() override { return loadCb ? loadCb->getTargetName() : nullptr; }


  void open(IGenLoad &src, int packed_size, bool raw = false);
  void close();

protected:
  // One inflate call over (ptr, size) that refills its input from the source as needed.
  int tryReadImpl(void *ptr, int size);
  bool fetchInput();
  // Releases the inflater after a failure; the source is left where it is.
  void abandon();
  int fail(int res, int stage, const char *what);

  bool isFinished = false;
  bool isStarted = false;
  bool rawInflate = false;
  bool fatalErrors = false;
  IGenLoad *loadCb = nullptr;
  int32_t packedLeft = 0;
  z_stream strm{};
  unsigned char readBuf[READ_BUF_SIZE];
};

// ZlibLoadCB with a 4 KiB buffer of inflated bytes, so that runs of short reads inflate 4 KiB at a time.
class BufferedZlibLoadCB : public ZlibLoadCB
{
public:
  static constexpr int OUT_BUF_SIZE = 4096;

  explicit BufferedZlibLoadCB(bool fatal_errors = false) : ZlibLoadCB(fatal_errors) {}
  BufferedZlibLoadCB(IGenLoad &src, int packed_size, bool raw = false, bool fatal_errors = false)
      : ZlibLoadCB(src, packed_size, raw, fatal_errors)
  {
  }

  void read(void *ptr, int size) override;
  int tryRead(void *ptr, int size) override;

  // Opens as ZlibLoadCB does, with the buffer emptied.
  void open(IGenLoad &src, int packed_size, bool raw = false);

protected:
  unsigned char outBuf[OUT_BUF_SIZE];
  uint32_t curPos = 0;
  uint32_t totalOut = 0;
};

// Owns a deflater's stream record and ends it.
class ZLibPacker
{
public:
  ZLibPacker() = default;
  ~ZLibPacker();
  ZLibPacker(const ZLibPacker &) = delete;
  ZLibPacker &operator=(const ZLibPacker &) = delete;

protected:
  z_stream strm{};
  bool isInited = false;
};

// Deflates into a destination through a 64 KiB output buffer.
class ZLibGeneralWriter : public ZLibPacker
{
public:
  static constexpr int OUT_BUF_SIZE = 65536;

  ZLibGeneralWriter(IGenSave &dest, int level, bool raw);

  // Packs `size` bytes with the given flush mode and writes what the deflater produces.
  void packZflush(const void *ptr, int size, int flush);

  uint32_t srcTotal = 0;
  uint32_t dstTotal = 0;

private:
  void emit(unsigned produced);

  kor::Vector<unsigned char> outBuf;
  IGenSave *dest;
};

// Deflates everything written into the destination, as zlib or raw deflate data; finish() completes the stream.
class ZlibSaveCB : public IAppendSaveCB
{
public:
  ZlibSaveCB(IGenSave &dest, int level, bool raw = false);
  ~ZlibSaveCB() override;
  ZlibSaveCB(const ZlibSaveCB &) = delete;
  ZlibSaveCB &operator=(const ZlibSaveCB &) = delete;

  void write(const void *ptr, int size) override;
  const char *getTargetName() override { return dest ? dest->getTargetName() : nullptr; }
  void flush() override;

  // Flushes the deflater without flushing the destination.
  void syncFlush();
  void finish();
  float getCompressionRatio() const;

private:
  IGenSave *dest;
  ZLibGeneralWriter *packer;
  bool isFinished = false;
};

// Inflates everything written and writes the plain bytes to the destination; input after the end of the
// compressed stream is ignored. With `fatal_errors` a failure throws SaveException, otherwise it only stops output.
class ZlibDecompressSaveCB : public IAppendSaveCB
{
public:
  static constexpr int OUT_BUF_SIZE = 16384;

  ZlibDecompressSaveCB(IGenSave &dest, bool raw = false, bool fatal_errors = false);
  ~ZlibDecompressSaveCB() override;
  ZlibDecompressSaveCB(const ZlibDecompressSaveCB &) = delete;
  ZlibDecompressSaveCB &operator=(const ZlibDecompressSaveCB &) = delete;

  void write(const void *ptr, int size) override;
  const char *getTargetName() override { return dest->getTargetName(); }
  void flush() override;

  void syncFlush();
  void finish();
  bool failed() const { return hasError; }
  bool finished() const { return isFinished; }

private:
  // One inflate call on the pending input; true when it consumed or produced anything.
  bool doProcessStep();
  void fail(int res, int stage, const char *what);

  IGenSave *dest;
  bool isFinished = false;
  bool hasError = false;
  bool fatalErrors = false;
  z_stream strm{};
  unsigned char outBuf[OUT_BUF_SIZE];
};

// Deflates `size` bytes of `src` into `dest` as one zlib stream; returns the compressed bytes written. A source that
// ends early throws LoadException.
int zlib_compress_data(IGenSave &dest, int level, IGenLoad &src, int size);
