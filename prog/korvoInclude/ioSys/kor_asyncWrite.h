// An output stream that writes a file through polled POSIX asynchronous I/O from two swapping buffers.
#pragma once

#include <ioSys/kor_genIo.h>

#include <aio.h>

enum class AsyncWriterMode
{
  TRUNC = 0,  // create or empty the file
  APPEND = 1, // create the file or append to it
};

// Appends in order: no blocks and no seeking from the end. Not locked: one thread at a time.
// A failed request is reported once through the log, and the writer then goes on with plain writes.
class AsyncWriterCB : public IGenSave
{
public:
  static constexpr int WRITE_DONE = -1;
  static constexpr int WRITE_IN_FLIGHT = 0;
  static constexpr int WRITE_FAILED = 1;
  static constexpr int INVALID_FILE_HANDLE = -1;

  explicit AsyncWriterCB(int buf_size);
  ~AsyncWriterCB() override;
  AsyncWriterCB(const AsyncWriterCB &) = delete;
  AsyncWriterCB &operator=(const AsyncWriterCB &) = delete;

  static void *operator new(size_t size);
  static void operator delete(void *p);

  // `perm` gives the permission bits of a created file (before the process umask).
  bool open(const char *path, AsyncWriterMode mode, int perm = 0666);
  // Creates a file from a template ending in six X characters, which receives the file's name.
  bool openTemp(char *path_template);

  void write(const void *ptr, int size) override;
  int tell() override;
  void seekto(int position) override;
  void seektoend(int offset = 0) override;
  const char *getTargetName() override { return ""; }
  void beginBlock() override;
  void endBlock(unsigned block_flags = 0) override;
  int getBlockLevel() override;
  // Returns when every byte written so far has been handed to the file.
  void flush() override;
  void close();

  // Asks once for the status of the request in flight.
  void poll_aio_result();

  int done = WRITE_DONE;
  int fileHandle = INVALID_FILE_HANDLE;
  int offs = 0;
  int bufSize;
  kor::Vector<char> buf;     // bytes of the request in flight
  kor::Vector<char> bufNext; // bytes collected meanwhile
  struct aiocb aioCb;

private:
  void asyncWriteBegin();
  void waitPendingIO();
  void fail(int err);
  void writePlain(const char *data, int size);
  void reportFailure();

  int failError = 0; // errno of the failure that ended asynchronous writing
  bool failReported = false;
};

AsyncWriterCB *create_async_writer(const char *path, int buf_size, AsyncWriterMode mode, int perm = 0666);
AsyncWriterCB *create_async_writer_temp(char *path_template, int buf_size);
