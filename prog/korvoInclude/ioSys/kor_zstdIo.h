// Zstd streams and functions: decoding readers, encoding and decoding writers, buffer and stream helpers,
// prepared dictionaries and dictionary training.
#pragma once

#include <generic/kor_span.h>
#include <ioSys/kor_genIo.h>

#include <zstd.h>

#include <cstddef>
#include <cstdint>

// Decodes zstd data held in memory; reading goes on across frame ends. Corrupt data throws LoadException.
class ZstdLoadFromMemCB : public IForwardLoadCB
{
public:
  ZstdLoadFromMemCB() = default;
  ZstdLoadFromMemCB(kor::Span<const char> data, const ZSTD_DDict *dict = nullptr, bool tmp_frame_mem = false)
  {
    initDecoder(data, dict, tmp_frame_mem);
  }
  ~ZstdLoadFromMemCB() override;
  ZstdLoadFromMemCB(const ZstdLoadFromMemCB &) = delete;
  ZstdLoadFromMemCB &operator=(const ZstdLoadFromMemCB &) = delete;

  // Starts decoding `data`; the decoder's memory comes from frame memory when `tmp_frame_mem` is set.
  bool initDecoder(kor::Span<const char> data, const ZSTD_DDict *dict = nullptr, bool tmp_frame_mem = false);
  void termDecoder();

  bool ceaseReading() override { return true; }
  void read(void *ptr, int size) override;
  int tryRead(void *ptr, int size) override;
  const char *getTargetName() override { return nullptr; }


  // Asked for more compressed bytes whenever encDataBuf is used up; false when there are none.
  virtual bool supplyMoreData() { return false; }

protected:
  void createDecoder(const ZSTD_DDict *dict, bool tmp_frame_mem);

  ZSTD_DStream *dstrm = nullptr;
  kor::Span<const char> encDataBuf;
  uint32_t encDataPos = 0;
};

// Decodes zstd data read from a source stream within a packed size; above 0x70000000 the size is unknown and the
// data ends where the compressed data ends.
class ZstdLoadCB : public ZstdLoadFromMemCB
{
public:
  static constexpr int READ_BUF_SIZE = 32768;
  static constexpr int32_t UNKNOWN_SIZE_MIN = 0x70000000;

  ZstdLoadCB() = default;
  ZstdLoadCB(IGenLoad &src, int packed_size, const ZSTD_DDict *dict = nullptr, bool tmp_frame_mem = false)
  {
    open(src, packed_size, dict, tmp_frame_mem);
  }
  ~ZstdLoadCB() override;

  void open(IGenLoad &src, int packed_size, const ZSTD_DDict *dict = nullptr, bool tmp_frame_mem = false);
  // Ends reading; the decoder is freed only when the whole packed block was consumed, else termDecoder frees it.
  void close();

  bool ceaseReading() override;
  const char *getTargetName() override { return loadCb ? loadCb->getTargetName() : nullptr; }
  bool supplyMoreData() override;

protected:
  int32_t packedLeft = 0;
  IGenLoad *loadCb = nullptr;
  char readBuf[READ_BUF_SIZE];
};

// Compresses everything written into one zstd frame per finish(). Small writes are staged up to 32 KiB; flush()
// hands the staged bytes to the encoder and pushes everything out. Destroying it with a frame under way finishes the
// frame, or logs an error when an exception is unwinding.
class ZstdSaveCB : public IAppendSaveCB
{
public:
  static constexpr uint32_t STAGE_SIZE = 32768;

  ZstdSaveCB(IGenSave &dest, int level);
  ~ZstdSaveCB() override;
  ZstdSaveCB(const ZstdSaveCB &) = delete;
  ZstdSaveCB &operator=(const ZstdSaveCB &) = delete;

  void write(const void *ptr, int size) override;
  const char *getTargetName() override { return dest ? dest->getTargetName() : nullptr; }
  void flush() override;

  // Feeds bytes straight to the encoder, past the staging area.
  void compress(const void *ptr, int size);
  // Ends the frame; it does not flush the destination.
  void finish();

private:
  void writeOut();
  void compressStaged();

  IGenSave *dest;
  ZSTD_CStream *cstrm = nullptr;
  uint32_t stagedLen = 0;
  uint32_t outPos = 0;
  uint32_t outCap = 0;
  char *buf = nullptr;
  bool frameOpen = false;
};

// Decodes everything written and writes the plain bytes to the destination. Without `multi_frame` input after the
// first frame is ignored. Errors are logged and stop decoding.
class ZstdDecompressSaveCB : public IAppendSaveCB
{
public:
  static constexpr int OUT_BUF_SIZE = 16384;

  ZstdDecompressSaveCB(IGenSave &dest, const ZSTD_DDict *dict = nullptr, bool tmp_frame_mem = false,
                       bool multi_frame = false);
  ~ZstdDecompressSaveCB() override;
  ZstdDecompressSaveCB(const ZstdDecompressSaveCB &) = delete;
  ZstdDecompressSaveCB &operator=(const ZstdDecompressSaveCB &) = delete;

  void write(const void *ptr, int size) override;
  const char *getTargetName() override { return dest->getTargetName(); }
  void flush() override;

  // One decoding call; true when it consumed or produced anything and no frame ended.
  bool doProcessStep(ZSTD_inBuffer &in);
  void finish();
  bool failed() const { return hasError; }
  bool finished() const { return isFinished; }

private:
  IGenSave *dest;
  ZSTD_DStream *zstdStream = nullptr;
  int32_t processedIn = 0;
  int32_t processedOut = 0;
  bool atFrameStart = true;
  bool isFinished = false;
  bool hasError = false;
  bool multiFrame = false;
  char outBuf[OUT_BUF_SIZE];
};

// Buffer functions: they return the library's result, logging errors first; test it with ZSTD_isError.
size_t zstd_compress_bound(size_t size);
// A window log of 0 keeps the level's own.
size_t zstd_compress(void *dst, size_t dst_cap, const void *src, size_t src_size, int level, unsigned window_log = 0);
size_t zstd_decompress(void *dst, size_t dst_cap, const void *src, size_t src_size);
size_t zstd_compress_with_dict(ZSTD_CCtx *ctx, void *dst, size_t dst_cap, const void *src, size_t src_size,
                               const ZSTD_CDict *dict);
size_t zstd_decompress_with_dict(ZSTD_DCtx *ctx, void *dst, size_t dst_cap, const void *src, size_t src_size,
                                 const ZSTD_DDict *dict);

// Reads `size` bytes of `src` at once and writes them compressed as one frame; the compressed size, or a negative
// error code.
int64_t zstd_compress_data_solid(IGenSave &dest, IGenLoad &src, size_t size, int level, unsigned window_log = 0);

// Streaming compression of `size` bytes of `src` (negative: until the source ends) into one frame; the compressed
// size, or a negative value on failure.
int64_t zstd_stream_compress_data(IGenSave &dest, IGenLoad &src, int64_t size, int level, unsigned window_log = 0);
int64_t zstd_stream_compress_data_with_dict(IGenSave &dest, IGenLoad &src, int64_t size, int level,
                                            const ZSTD_CDict *dict, unsigned window_log = 0);

// Streaming decompression of one frame from `src`; the plain size, or -1. A compressed size of 0 is refused here.
int64_t zstd_stream_decompress_data(IGenSave &dest, IGenLoad &src, int64_t compr_size);
// One frame of unknown compressed length; data behind it stays in the source.
int64_t zstd_stream_decompress_data(IGenSave &dest, IGenLoad &src);
// With a dictionary; here a compressed size of 0 means unknown.
int64_t zstd_stream_decompress_data(IGenSave &dest, IGenLoad &src, int64_t compr_size, const ZSTD_DDict *dict);

// Prepared dictionaries; an empty span gives null. By reference, the bytes must outlive the dictionary.
ZSTD_CDict *zstd_create_cdict(kor::Span<const char> dict, int level, bool by_reference = false);
void zstd_destroy_cdict(ZSTD_CDict *dict);
ZSTD_DDict *zstd_create_ddict(kor::Span<const char> dict, bool by_reference = false);
void zstd_destroy_ddict(ZSTD_DDict *dict);

ZSTD_CCtx *zstd_create_cctx();
void zstd_destroy_cctx(ZSTD_CCtx *ctx);
ZSTD_DCtx *zstd_create_dctx(bool tmp_frame_mem);
void zstd_destroy_dctx(ZSTD_DCtx *ctx);

// Trains a dictionary from samples laid end to end; returns its size in `dict_buf`, or 0 on failure.
size_t zstd_train_dict_buffer(kor::Span<char> dict_buf, int level, kor::Span<const char> samples,
                              kor::Span<const size_t> sample_sizes);
