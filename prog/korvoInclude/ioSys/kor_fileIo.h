// Streams over engine file handles, and copying between streams and files in fixed pieces.
#pragma once

#include <ioSys/kor_genIo.h>

// Reads a handle that the caller opened and keeps; the stream never closes it.
class LFileGeneralLoadCB : public IBaseLoad
{
public:
  explicit LFileGeneralLoadCB(void *handle) : fileHandle(handle) {}
  ~LFileGeneralLoadCB() override;
  LFileGeneralLoadCB(const LFileGeneralLoadCB &) = delete;
  LFileGeneralLoadCB &operator=(const LFileGeneralLoadCB &) = delete;

  void read(void *ptr, int size) override;
  int tryRead(void *ptr, int size) override;
  int tell() override;
  void seekto(int position) override;
  void seekrel(int delta) override;
  const char *getTargetName() override { return targetName ? targetName : ""; }
  VirtualRomFsData *getTargetVromFs() const override;

  void *fileHandle = nullptr;

protected:
  char *targetName = nullptr; // from strmem; null when no name was given
};

// Writes a handle that the caller opened and keeps; the stream never closes it.
class LFileGeneralSaveCB : public IBaseSave
{
public:
  explicit LFileGeneralSaveCB(void *handle) : fileHandle(handle) {}
  ~LFileGeneralSaveCB() override;
  LFileGeneralSaveCB(const LFileGeneralSaveCB &) = delete;
  LFileGeneralSaveCB &operator=(const LFileGeneralSaveCB &) = delete;

  void write(const void *ptr, int size) override;
  int tryWrite(const void *ptr, int size) override;
  int tell() override;
  void seekto(int position) override;
  void seektoend(int offset = 0) override;
  const char *getTargetName() override { return targetName ? targetName : ""; }
  void flush() override;

  void *fileHandle = nullptr;

protected:
  char *targetName = nullptr; // from strmem; null when no name was given
};

// Opens a file by name, owns it and closes it. A failed open leaves no handle: the first read throws.
class FullFileLoadCB : public LFileGeneralLoadCB
{
public:
  explicit FullFileLoadCB(const char *name);
  ~FullFileLoadCB() override { close(); }

  bool open(const char *name, int flags);
  void close();
  int64_t getTargetDataSize() override { return targetDataSize; }
  kor::Span<const char> getTargetRomData() const override;
  // Makes the whole file the one open block, without reading a header word.
  void beginFullFileBlock();

protected:
  int32_t targetDataSize = -1; // -1 when no file is open or its length is unknown
};

// Creates or empties a file by name, owns it and closes it. A failed open leaves no handle: every write throws.
class FullFileSaveCB : public LFileGeneralSaveCB
{
public:
  explicit FullFileSaveCB(const char *name);
  ~FullFileSaveCB() override { close(); }

  bool open(const char *name, int flags);
  // False when closing the file failed (its last bytes may not have reached the disk); true when none was open.
  bool close();
};

// Writes `size` zero bytes.
void write_zeros(IGenSave &cb, int size);
void copy_stream_to_stream(IGenLoad &from, IGenSave &to, int size);
// Copies `size` bytes from the handle's current position; a file holding fewer throws LoadException "read error".
void copy_file_to_stream(void *handle, IGenSave &to, int size);
void copy_file_to_stream(void *handle, IGenSave &to);
// Copies a whole file; one that can't be opened throws SaveException "file not found".
void copy_file_to_stream(const char *name, IGenSave &to);
