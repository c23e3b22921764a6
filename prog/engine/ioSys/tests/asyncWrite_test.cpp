// The asynchronous file writer: whole files through real AIO, and injected short completions, EAGAIN and EIO.
#include "streamTestUtil.h"

#include <kor_testSupport.h>
#include "../asyncWriterAio.h"

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <ioSys/kor_asyncWrite.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <unistd.h>

using async_writer_internal::aio_calls;

namespace
{

// The result keeps the newline that ends the command's output, which is why a good digest counts
// as 65 characters and not 64. The path is put in single quotes for the shell, so it must not hold
// a single quote itself.
std::string sha256_of(const std::string &path)
{
  return run_command("sha256sum '" + path + "' | cut -d' ' -f1");
}

TEST(AsyncWriter, FiftyMebibytesInRandomPiecesKeepTheirDigest)
{
  TempDir tmp;
  std::string src = tmp.file("src.bin"), dst = tmp.file("dst.bin");
  std::mt19937 rng(2109);
  std::vector<char> data(50 << 20);
  for (char &c : data) c = char(rng());
  write_file(src, std::string(data.data(), data.size()));

  AsyncWriterCB *w = create_async_writer(dst.c_str(), 128 << 10, AsyncWriterMode::TRUNC);
  ASSERT_NE(w, nullptr);
  // Pieces run from 0 to 300000 bytes around a buffer size of 131072, so empty writes, writes that
  // fit and writes larger than the buffer all come up.
  std::uniform_int_distribution<int> piece(0, 300000);
  // An empty piece leaves the position where it was and the loop simply draws again; the last
  // piece is cut to what is left.
  for (size_t at = 0; at < data.size();)
  {
    int n = int(std::min<size_t>(piece(rng), data.size() - at));
    w->write(data.data() + at, n);
    at += n;
    // The position counts the bytes the writer has accepted, whether or not they have reached the
    // file yet.
    ASSERT_EQ(w->tell(), int(at));
  }
  w->flush();
  EXPECT_TRUE(w->buf.empty() && w->bufNext.empty());
  delete w;
  EXPECT_EQ(sha256_of(dst), sha256_of(src));
  // Two failed commands would also give equal strings; 64 hex digits and a newline prove that a
  // digest was really computed.
  EXPECT_EQ(sha256_of(dst).size(), 65u);
}

TEST(AsyncWriter, OpensTruncatesAppendsAndMakesTemporaryFiles)
{
  TempDir tmp;
  EXPECT_EQ(create_async_writer(tmp.file("no/such/folder/f").c_str(), 4096, AsyncWriterMode::TRUNC), nullptr);

  std::string path = tmp.file("f.txt");
  write_file(path, std::string(100, 'o'));
  AsyncWriterCB *w = create_async_writer(path.c_str(), 4096, AsyncWriterMode::APPEND);
  ASSERT_NE(w, nullptr);
  w->write("abc", 3);
  w->write("defgh", 5);
  w->write("ijklmno", 7);
  // In append mode the position starts at 0 and not at the old end of the file: 3 + 5 + 7 = 15,
  // although the file then holds 115 bytes.
  EXPECT_EQ(w->tell(), 15);
  // No flush comes before this, so closing has to write out whatever is still buffered.
  w->close();
  EXPECT_EQ(w->fileHandle, AsyncWriterCB::INVALID_FILE_HANDLE);
  EXPECT_EQ(read_file(path), std::string(100, 'o') + "abcdefghijklmno");
  // A closed writer can be opened again on the same object, here in the other mode, which drops
  // the 115 bytes.
  ASSERT_TRUE(w->open(path.c_str(), AsyncWriterMode::TRUNC));
  w->write("new", 3);
  // Neither flush nor close was called, so the destructor must finish the write and close the
  // file.
  delete w;
  EXPECT_EQ(read_file(path), "new");

  std::string tmpl = tmp.file("tmp-XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end() + 1);
  // The X characters are replaced in the caller's array, so the call needs a writable copy, while
  // tmpl keeps the pattern for the comparison below.
  w = create_async_writer_temp(name.data(), 4096);
  ASSERT_NE(w, nullptr);
  EXPECT_NE(std::string(name.data()), tmpl);
  EXPECT_TRUE(file_exists(name.data()));
  EXPECT_EQ(read_file(name.data()), "");
  delete w;
  char bad[] = "/tmp/no-x-here";
  EXPECT_EQ(create_async_writer_temp(bad, 4096), nullptr);
}

TEST(AsyncWriter, UnsupportedOperationsAndMisuseGoToTheAssertionHandler)
{
  TempDir tmp;
  AsyncWriterCB *w = create_async_writer(tmp.file("f").c_str(), 4096, AsyncWriterMode::TRUNC);
  ASSERT_NE(w, nullptr);
  AssertionRecorder asserts;
  w->beginBlock();
  w->endBlock();
  w->seektoend();
  EXPECT_EQ(w->getBlockLevel(), 0);
  // The four records belong to the three calls above and getBlockLevel, so that check has to run
  // before this one.
  EXPECT_EQ(asserts.conditions(), std::vector<std::string>(4, "0"));
  EXPECT_EQ(w->tell(), 0);
  EXPECT_STREQ(w->getTargetName(), "");
  delete w;

  // A writer without a file takes nothing: a request on no file would still be running when the object is gone.
  AsyncWriterCB closed(4096);
  asserts.conditions().clear();
  closed.write("x", 1);
  EXPECT_EQ(asserts.conditions(), std::vector<std::string>{"fileHandle != INVALID_FILE_HANDLE"});
  // A refused write must leave the object as if idle: no request is marked as running and the
  // position stays at 0.
  EXPECT_EQ(closed.done, AsyncWriterCB::WRITE_DONE);
  EXPECT_EQ(closed.tell(), 0);
}

// Stands in for the system's AIO: each request is written at once with pwrite, then reported in flight for a few
// polls. Faults are injected through the counters.
struct FakeAio
{
  static inline int pollsInFlight = 0;  // polls that still see EINPROGRESS
  static inline int eagainSubmits = 0;  // aio_write calls that fail with EAGAIN
  static inline int failedRequests = 0; // requests that complete with EIO, writing nothing
  static inline int shortRequests = 0;  // requests that write only half their bytes
  // Sizes of the accepted requests in order of submission. Submissions refused with EAGAIN are
  // missing here and show up in submits alone.
  static inline std::vector<size_t> requests;
  // Poll countdown of the latest request, and the count of write calls with the refused ones
  // included. There is one set of state for the whole fake, so it can model a single request in
  // flight.
  static inline int polls = 0, submits = 0;
  static inline ssize_t written = 0;
  static inline bool failing = false;

  static int write(struct aiocb *cb)
  {
    submits++;
    // A refusal leaves before anything is recorded, so the state of the previous request stays
    // untouched.
    if (eagainSubmits > 0)
    {
      eagainSubmits--;
      errno = EAGAIN;
      return -1;
    }
    requests.push_back(cb->aio_nbytes);
    polls = pollsInFlight;
    // The decrement runs only when the counter is positive and yields the old value: with 1 the
    // request fails and the counter drops to 0, so the next request succeeds.
    failing = failedRequests > 0 && failedRequests--;
    written = 0;
    // The submission itself succeeds; the failure comes out later through error, as with a real
    // request that breaks while running.
    if (failing) return 0;
    size_t n = cb->aio_nbytes;
    // A request of one byte is not halved, since 1 / 2 would write nothing. Ten bytes become five,
    // and result then reports 5.
    if (shortRequests > 0 && n > 1)
    {
      shortRequests--;
      n /= 2;
    }
    written = pwrite(cb->aio_fildes, (const void *)cb->aio_buf, n, cb->aio_offset);
    return 0;
  }
  static int error(const struct aiocb *)
  {
    // With pollsInFlight at 5, five calls see the request running and the sixth gets the outcome.
    if (polls-- > 0) return EINPROGRESS;
    return failing ? EIO : 0;
  }
  static ssize_t result(struct aiocb *) { return written; }
};

class InjectedAio : public ::testing::Test
{
protected:
  // The members are built before the body runs, so saved holds the real functions by the time the
  // table is replaced. The fake's counters are static and outlive a test, hence the reset; polls,
  // written and failing are set again by each accepted request.
  InjectedAio() : saved(aio_calls)
  {
    FakeAio::pollsInFlight = 5;
    FakeAio::eagainSubmits = FakeAio::failedRequests = FakeAio::shortRequests = 0;
    FakeAio::requests.clear();
    FakeAio::submits = 0;
    aio_calls = {&FakeAio::write, &FakeAio::error, &FakeAio::result};
    path = tmp.file("out.bin");
    w = create_async_writer(path.c_str(), 4096, AsyncWriterMode::TRUNC);
  }
  // The writer goes first, because a request begun through the fake must also be finished through
  // it. The temporary folder is a member and so is removed after this body.
  ~InjectedAio() override
  {
    delete w;
    aio_calls = saved;
  }

  // Writes the test text in pieces of 10, 4000, 96 and 1 bytes and flushes.
  void writePieces()
  {
    // The sizes add up to 4107, the length of the text. Against a buffer of 4096, the 10 bytes
    // start a request, 4000 + 96 fill the waiting buffer exactly and the last byte overfills it.
    for (int n : {10, 4000, 96, 1})
    {
      w->write(text.data() + written, n);
      written += n;
    }
    w->flush();
  }

  // Collects the texts of error lines captured since the capture was last cleared; lines of other
  // levels are left out.
  std::vector<std::string> errors()
  {
    std::vector<std::string> out;
    for (const LogCapture::Line &l : LogCapture::lines())
      if (l.level == LOGLEVEL_ERR) out.push_back(l.text);
    return out;
  }

  async_writer_internal::AioCalls saved;
  TempDir tmp;
  std::string path;
  AsyncWriterCB *w = nullptr;
  std::string text = std::string(4107, 0);
  int written = 0;
  AssertionRecorder asserts;
  LogCapture log;

  void SetUp() override
  {
    // A fatal assertion can't stand in a constructor, so the pointer is checked here; a failure
    // keeps the test body from running.
    ASSERT_NE(w, nullptr);
    for (size_t i = 0; i < text.size(); i++) text[i] = char('a' + i % 26);
  }
};

// Relies on five polls in flight: the first request must still look busy while the next two pieces
// arrive.
TEST_F(InjectedAio, BytesCollectWhileARequestRunsAndGoOutInOneRequest)
{
  w->write(text.data(), 10);
  EXPECT_EQ(FakeAio::requests, std::vector<size_t>{10});
  w->write(text.data() + 10, 4000);
  w->write(text.data() + 4010, 96);
  EXPECT_EQ(w->bufNext.size(), 4096u);
  EXPECT_EQ(w->tell(), 4106);
  EXPECT_EQ(FakeAio::requests.size(), 1u);
  // A waiting buffer of exactly 4096 bytes did not force a wait; this byte does. It goes out with
  // the rest, so the request has 4000 + 96 + 1 = 4097 bytes and may exceed the buffer size.
  w->write(text.data() + 4106, 1);
  EXPECT_EQ(FakeAio::requests, (std::vector<size_t>{10, 4097}));
  EXPECT_TRUE(w->bufNext.empty());

  AssertionRecorder seekAsserts;
  w->seekto(4107);
  // The second request still holds its bytes in buf, so even a seek to the current position is
  // reported. A recorder of its own keeps this one apart.
  EXPECT_EQ(seekAsserts.conditions(), std::vector<std::string>{"buf.empty() && bufNext.empty()"});
  w->flush();
  EXPECT_EQ(read_file(path), text);
  EXPECT_TRUE(errors().empty());
}

TEST_F(InjectedAio, ShortCompletionsWriteTheRest)
{
  FakeAio::shortRequests = 3;
  writePieces();
  EXPECT_EQ(read_file(path), text);
  // Two requests would carry the pieces without faults; three short completions need at least one
  // more each, which makes five.
  EXPECT_GE(FakeAio::requests.size(), 5u);
  EXPECT_EQ(w->tell(), 4107);
  EXPECT_TRUE(asserts.conditions().empty());
  EXPECT_TRUE(errors().empty());
}

TEST_F(InjectedAio, EagainIsRetried)
{
  FakeAio::eagainSubmits = 3;
  writePieces();
  EXPECT_EQ(read_file(path), text);
  // Three refusals plus the two accepted requests of 10 and 4097 bytes: a refused request is
  // submitted again and not split.
  EXPECT_EQ(FakeAio::submits, 5);
  EXPECT_TRUE(asserts.conditions().empty());
  EXPECT_TRUE(errors().empty());
}

// Every failure ends the same way: one report, then plain writes, and no byte lost.
TEST_F(InjectedAio, FailuresAreReportedOnceThenPlainWritesCarryOn)
{
  struct Case
  {
    const char *name;
    int eagain, failed;
    const char *reason;
  };
  // A thousand refusals stand for an endless run: the writer has to give up before they are used
  // up.
  for (const Case &c : {Case{"EAGAIN without end", 1000, 0, "Resource temporarily unavailable"},
                        Case{"EIO on completion", 0, 1, "Input/output error"}})
  {
    SCOPED_TRACE(c.name);
    // The previous writer is closed before the faults are set, so its closing can't use them up,
    // and opening with TRUNC gives the case an empty file.
    delete w;
    w = create_async_writer(path.c_str(), 4096, AsyncWriterMode::TRUNC);
    LogCapture::lines().clear();
    FakeAio::eagainSubmits = c.eagain;
    FakeAio::failedRequests = c.failed;
    FakeAio::requests.clear();
    // writePieces reads the text from this offset, so a second pass has to start again at 0.
    written = 0;

    writePieces();
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(w->done, AsyncWriterCB::WRITE_FAILED);
    EXPECT_LE(FakeAio::requests.size(), 1u); // nothing goes through AIO after the failure
    // The failed state lasts: later writes still reach the file and the position goes on from 4107
    // to 4108.
    w->write("+", 1);
    w->flush();
    EXPECT_EQ(read_file(path), text + "+");
    EXPECT_EQ(w->tell(), 4108);
    EXPECT_TRUE(asserts.conditions().empty());
    // One report covers five writes and two flushes. The fatal form also guards the index below.
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].find(c.reason), std::string::npos) << errors()[0];
  }
}

TEST(AsyncWriter, AFullDiskIsReportedAndNeverEndsTheProcess)
{
  // On Linux this device opens normally and answers writes with ENOSPC, so the failure appears on
  // writing and not on creation.
  AsyncWriterCB *w = create_async_writer("/dev/full", 4096, AsyncWriterMode::APPEND);
  ASSERT_NE(w, nullptr);
  AssertionRecorder asserts;
  LogCapture log;
  for (int i = 0; i < 100; i++) w->write("a line that can't be written\n", 29);
  w->flush();
  delete w;
  EXPECT_TRUE(asserts.conditions().empty());
  // A hundred lost lines leave a single log line of any level, or a full disk would flood the log.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].text.find("No space left on device"), std::string::npos) << log.lines()[0].text;
}

// The log writes its main file through the writer: a failing request loses no line, and the report lands in it.
TEST(AsyncWriter, TheLogKeepsEveryLineThroughAFailedRequest)
{
  TempDir tmp;
  std::string path = tmp.file("game.log");
  start_classic_debug_system(path.c_str(), false, false, 0, false);
  debug_enable_thread_ids(false);
  logdbg("first");
  // The real functions must have finished before the table is swapped, or the fake would be polled
  // for a request it never saw.
  flush_debug_file();

  const async_writer_internal::AioCalls saved = aio_calls;
  FakeAio::pollsInFlight = 0;
  FakeAio::eagainSubmits = FakeAio::shortRequests = 0;
  FakeAio::failedRequests = 1;
  aio_calls = {&FakeAio::write, &FakeAio::error, &FakeAio::result};
  logdbg("second");
  logdbg("third");
  // The flush comes before the real functions return, so no faked request is left for them to
  // complete.
  flush_debug_file();
  aio_calls = saved;

  const std::string text = read_file(path);
  // The three lines must be adjacent and in order, so the failure report can't land between them,
  // and the failed request's text must appear in its place.
  EXPECT_NE(text.find("first\nsecond\nthird\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[E]  AsyncWriterCB: asynchronous write failed (Input/output error)"), std::string::npos) << text;
  close_debug_files();
}
} // namespace
