// The asynchronous file writer: polled POSIX AIO requests from two swapping buffers, plain writes after a failure.
#include <ioSys/kor_asyncWrite.h>

#include "asyncWriterAio.h"

#include <debug/kor_assert.h>
#include <debug/kor_log.h>
#include <memory/kor_memBase.h>
#include <perfMon/kor_profiler.h>
#include <perfMon/kor_time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace async_writer_internal
{
AioCalls aio_calls = {&aio_write, &aio_error, &aio_return};
}
using async_writer_internal::aio_calls;

// aio_write retries: EAGAIN (the system is short of request slots) with a back-off of 1, 2, 4, 8 and then 16 ms;
// any other failure at once.
static constexpr int MAX_EAGAIN_RETRIES = 12;
static constexpr int MAX_BACKOFF_MS = 16;
static constexpr int MAX_OTHER_RETRIES = 16;

// Marks a profiler event for the scope; the profiler of this system records nothing.
class ProfileScope
{
public:
  explicit ProfileScope(uint32_t description)
  {
    if (ko_profiler::active_mode & 2) event = ko_profiler::start_event(description, storage);
  }
  ~ProfileScope()
  {
    if (event) ko_profiler::end_event(*event, *storage);
  }
  ProfileScope(const ProfileScope &) = delete;
  ProfileScope &operator=(const ProfileScope &) = delete;

private:
  ko_profiler::ThreadStorage *storage = nullptr;
  ko_profiler::EventData *event = nullptr;
};

static uint32_t begin_description()
{
  static const uint32_t id = ko_profiler::add_description(__FILE__, __LINE__, 0, "AsyncWriterCB__asyncWriteBegin", 0);
  return id;
}

static uint32_t wait_description()
{
  static const uint32_t id = ko_profiler::add_description(__FILE__, __LINE__, 0, "AsyncWriterCB__waitPendingIO", 0);
  return id;
}

// The operations this stream refuses.
static void restricted_by_design(const char *file, int line)
{
  if (kor_assert_failed(false, file, line, "issueFatal", "0", "restricted by design")) kor_debug_trap();
}

AsyncWriterCB::AsyncWriterCB(int buf_size)
    : bufSize(buf_size), buf(kor::MemPtrAllocator(midmem)), bufNext(kor::MemPtrAllocator(midmem))
{
  memset(&aioCb, 0, sizeof(aioCb));
}

AsyncWriterCB::~AsyncWriterCB()
{
  close();
}

void *AsyncWriterCB::operator new(size_t size)
{
  return memalloc(size);
}

void AsyncWriterCB::operator delete(void *p)
{
  memfree_anywhere(p);
}

bool AsyncWriterCB::open(const char *path, AsyncWriterMode mode, int perm)
{
  close();
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == AsyncWriterMode::APPEND ? O_APPEND : O_TRUNC);
  do fileHandle = ::open(path, flags, mode_t(perm));
  while (fileHandle < 0 && errno == EINTR);
  if (fileHandle < 0) fileHandle = INVALID_FILE_HANDLE;
  return fileHandle != INVALID_FILE_HANDLE;
}

bool AsyncWriterCB::openTemp(char *path_template)
{
  close();
  fileHandle = mkostemp(path_template, O_CLOEXEC);
  if (fileHandle < 0) fileHandle = INVALID_FILE_HANDLE;
  return fileHandle != INVALID_FILE_HANDLE;
}

void AsyncWriterCB::poll_aio_result()
{
  if (done != WRITE_IN_FLIGHT) return;
  const int err = aio_calls.error(&aioCb);
  if (err == EINPROGRESS) return;
  if (err != 0) return fail(err);

  const ssize_t written = aio_calls.result(&aioCb);
  // A completion that wrote nothing would be retried forever: plain writes find out why.
  if (written <= 0) return fail(written < 0 ? EIO : ENOSPC);
  offs += int(written);
  if (size_t(written) < buf.size())
  {
    // A short completion: the rest goes out in a further request.
    buf.erase(buf.begin(), buf.begin() + written);
    return asyncWriteBegin();
  }
  buf.clear();
  done = WRITE_DONE;
}

void AsyncWriterCB::asyncWriteBegin()
{
  ProfileScope profile(begin_description());
  KOR_ASSERT(offs >= 0);
  memset(&aioCb, 0, sizeof(aioCb));
  aioCb.aio_sigevent.sigev_notify = SIGEV_NONE;
  aioCb.aio_fildes = fileHandle;
  aioCb.aio_offset = offs;
  aioCb.aio_buf = buf.data();
  aioCb.aio_nbytes = buf.size();
  done = WRITE_IN_FLIGHT;

  int eagainRetries = 0, otherRetries = 0;
  while (aio_calls.write(&aioCb) != 0)
  {
    const int err = errno;
    if (err != EAGAIN)
    {
      if (++otherRetries > MAX_OTHER_RETRIES) return fail(err);
      continue;
    }
    if (++eagainRetries > MAX_EAGAIN_RETRIES) return fail(err);
    sleep_msec(std::min(1 << (eagainRetries - 1), MAX_BACKOFF_MS));
  }
}

void AsyncWriterCB::waitPendingIO()
{
  if (done != WRITE_IN_FLIGHT) return;
  ProfileScope profile(wait_description());
  while (done == WRITE_IN_FLIGHT)
  {
    sleep_msec(0);
    poll_aio_result();
  }
}

// Ends asynchronous writing: the failed request's bytes and everything after them go out with plain writes.
void AsyncWriterCB::fail(int err)
{
  done = WRITE_FAILED;
  if (!failError) failError = err;
  writePlain(buf.data(), int(buf.size()));
  buf.clear();
}

// Bytes that the file refuses (a full disk) are dropped; the failure has been reported already.
void AsyncWriterCB::writePlain(const char *data, int size)
{
  while (size > 0)
  {
    const ssize_t n = pwrite(fileHandle, data, size_t(size), offs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    offs += int(n);
    data += n;
    size -= int(n);
  }
}

// Called once the object is consistent again: the log may write through this very writer while it reports.
void AsyncWriterCB::reportFailure()
{
  if (!failError || failReported) return;
  failReported = true;
  if (failError == EFBIG)
    logerr("AsyncWriterCB: the file reached 2 GiB; further bytes are dropped");
  else
    logerr("AsyncWriterCB: asynchronous write failed (%s); writing on with plain writes", strerror(failError));
}

void AsyncWriterCB::write(const void *ptr, int size)
{
  // Without a file nothing is taken: a request on no file would still be running when close() finds nothing to wait
  // for, and would complete into a destroyed object.
  if (!KOR_VERIFY(fileHandle != INVALID_FILE_HANDLE)) return;
  // Offsets are 32-bit: bytes that would take the file beyond them are dropped rather than wrap around.
  if (int64_t(tell()) + size > INT_MAX)
  {
    if (!failError) failError = EFBIG;
    return reportFailure();
  }

  if (done == WRITE_IN_FLIGHT)
  {
    poll_aio_result();
    if (done == WRITE_IN_FLIGHT && int64_t(bufNext.size()) + size <= bufSize)
    {
      bufNext.append((const char *)ptr, size_t(size));
      return;
    }
    waitPendingIO();
  }

  if (done == WRITE_FAILED)
  {
    writePlain(bufNext.data(), int(bufNext.size()));
    bufNext.clear();
    writePlain((const char *)ptr, size);
    return reportFailure();
  }

  KOR_ASSERT(buf.empty());
  buf.swap(bufNext);
  if (size > 0) buf.append((const char *)ptr, size_t(size));
  if (!buf.empty()) asyncWriteBegin();
  reportFailure();
}

int AsyncWriterCB::tell()
{
  return offs + int(buf.size() + bufNext.size());
}

void AsyncWriterCB::seekto(int position)
{
  KOR_ASSERTF(buf.empty() && bufNext.empty(),
              "seekto() can't be called while there are exist some data in flight. call flush() first");
  offs = position;
}

void AsyncWriterCB::seektoend(int)
{
  restricted_by_design(__FILE__, __LINE__);
}

void AsyncWriterCB::beginBlock()
{
  restricted_by_design(__FILE__, __LINE__);
}

void AsyncWriterCB::endBlock(unsigned)
{
  restricted_by_design(__FILE__, __LINE__);
}

int AsyncWriterCB::getBlockLevel()
{
  restricted_by_design(__FILE__, __LINE__);
  return 0;
}

void AsyncWriterCB::flush()
{
  waitPendingIO();
  if (!bufNext.empty())
  {
    write(nullptr, 0);
    waitPendingIO();
  }
  KOR_ASSERT(buf.empty() && bufNext.empty());
  reportFailure();
}

void AsyncWriterCB::close()
{
  if (fileHandle == INVALID_FILE_HANDLE) return;
  flush();
  KOR_VERIFY(::close(fileHandle) == 0);
  buf.clear();
  bufNext.clear();
  fileHandle = INVALID_FILE_HANDLE;
  // A file opened next starts afresh: at offset 0, with asynchronous writes.
  offs = 0;
  done = WRITE_DONE;
  failError = 0;
  failReported = false;
}

AsyncWriterCB *create_async_writer(const char *path, int buf_size, AsyncWriterMode mode, int perm)
{
  AsyncWriterCB *w = new AsyncWriterCB(buf_size);
  if (w->open(path, mode, perm)) return w;
  delete w;
  return nullptr;
}

AsyncWriterCB *create_async_writer_temp(char *path_template, int buf_size)
{
  AsyncWriterCB *w = new AsyncWriterCB(buf_size);
  if (w->openTemp(path_template)) return w;
  delete w;
  return nullptr;
}
