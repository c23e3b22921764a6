// The byte-stream interfaces of every loader and saver, and the bases that frame nested blocks.
#pragma once

#include <debug/kor_except.h>
#include <generic/kor_span.h>
#include <generic/kor_vector.h>

#include <cstdint>

struct VirtualRomFsData;

// Input stream. Failures throw LoadException; only tryRead reports a short count instead.
class IGenLoad
{
public:
  struct LoadException : KorvoException
  {
    int32_t position;
    LoadException(const char *msg, int pos) : KorvoException(2, msg), position(pos) {}
  };

  virtual ~IGenLoad() {}

  // Ends reading early; a stream that buffers another stream's bytes hands the unread rest back.
  virtual bool ceaseReading() { return true; }
  virtual void read(void *ptr, int size) = 0;
  virtual int tryRead(void *ptr, int size) = 0;
  virtual int tell() = 0;
  virtual void seekto(int position) = 0;
  virtual void seekrel(int delta) = 0;
  virtual const char *getTargetName() = 0;
  virtual int64_t getTargetDataSize() { return -1; }
  virtual VirtualRomFsData *getTargetVromFs() const { return nullptr; }
  virtual kor::Span<const char> getTargetRomData() const { return {}; }

  // Opens a framed block: returns its content length and stores its two flag bits in *out_flags.
  virtual int beginBlock(unsigned *out_flags = nullptr) = 0;
  // Moves to the end of the innermost block, read or not, and closes it.
  virtual void endBlock() = 0;
  virtual int getBlockLength() = 0;
  virtual int getBlockRest() = 0;
  virtual int getBlockLevel() = 0;
};

// A load stream that only reads forward (decoders): seekrel skips ahead by reading; positions and blocks are refused
// through the assertion handler.
class IForwardLoadCB : public IGenLoad
{
public:
  int tell() override;
  void seekto(int position) override;
  void seekrel(int delta) override;
  int beginBlock(unsigned *out_flags = nullptr) override;
  void endBlock() override;
  int getBlockLength() override;
  int getBlockRest() override;
  int getBlockLevel() override;
};

// Output stream. Failures throw SaveException.
class IGenSave
{
public:
  struct SaveException : KorvoException
  {
    int32_t position;
    SaveException(const char *msg, int pos) : KorvoException(1, msg), position(pos) {}
  };

  virtual ~IGenSave() {}

  virtual void write(const void *ptr, int size) = 0;
  virtual int tryWrite(const void *ptr, int size)
  {
    write(ptr, size);
    return size;
  }
  virtual int tell() = 0;
  virtual void seekto(int position) = 0;
  // Moves to `offset` bytes from the end: 0 is the end, negative values lie before it.
  virtual void seektoend(int offset = 0) = 0;
  virtual const char *getTargetName() = 0;

  // Opens a framed block; endBlock writes its header word with the flags 0 to 3.
  virtual void beginBlock() = 0;
  virtual void endBlock(unsigned block_flags = 0) = 0;
  virtual int getBlockLevel() = 0;
  virtual void flush() = 0;
};

// Input stream whose blocks are found through its own tell and seekto.
class IBaseLoad : public IGenLoad
{
public:
  int beginBlock(unsigned *out_flags = nullptr) override;
  void endBlock() override;
  int getBlockLength() override;
  int getBlockRest() override;
  int getBlockLevel() override { return int(blocks.size()); }

protected:
  struct Block
  {
    int32_t ofs; // position of the first content byte
    int32_t len;
  };
  kor::Vector<Block> blocks{kor::MemPtrAllocator(tmpmem)};
};

// Output stream whose block headers are patched in place through its own tell and seekto.
class IBaseSave : public IGenSave
{
public:
  void beginBlock() override;
  void endBlock(unsigned block_flags = 0) override;
  int getBlockLevel() override { return int(blocks.size()); }

protected:
  kor::Vector<int32_t> blocks{kor::MemPtrAllocator(tmpmem)}; // position right after each open block's header word
};

// A save stream that only appends (encoders): positions and blocks are refused through the assertion handler.
class IAppendSaveCB : public IGenSave
{
public:
  int tell() override;
  void seekto(int position) override;
  void seektoend(int offset = 0) override;
  void beginBlock() override;
  void endBlock(unsigned block_flags = 0) override;
  int getBlockLevel() override;
};
