// Tests of the client records: bit sets per file, the peer list and the callback's defaults.
#include <zeload/zedRecords.h>

#include <gtest/gtest.h>

namespace
{
TEST(ZedBitsetTest, WordsPerFileCount)
{
  ZedBitset bits;
  // Each word holds 64 bits, so 64 files fit in one word and a 65th needs a second.
  bits.resize(64);
  EXPECT_EQ(bits.words.size(), 1u);
  bits.resize(65);
  EXPECT_EQ(bits.words.size(), 2u);
  bits.resize(0);
  EXPECT_EQ(bits.words.size(), 0u);

  bits.resize(130);
  bits.set(0);
  bits.set(64);
  bits.set(129);
  bits.set(130); // past the end: ignored
  // Bit 129 is bit 1 of the third word (129 - 2 * 64), hence 2. Bit 130 would fall in the same
  // word, so a missing bounds check would show here as 6.
  EXPECT_EQ(bits.words, (std::vector<uint64_t>{1, 1, 2}));
  EXPECT_TRUE(bits.test(129));
  EXPECT_FALSE(bits.test(130));
  bits.clear(64);
  EXPECT_FALSE(bits.test(64));
  bits.resize(130);
  EXPECT_EQ(bits.words, (std::vector<uint64_t>{0, 0, 0})) << "resizing clears every word";
}

TEST(ZedPeersInfoTest, RecordsStartZeroAndEndWithNull)
{
  ZedPeersInfo *peers = new ZedPeersInfo;
  Zenmo2DownloaderPeer &p = peers->add();
  EXPECT_EQ(p.port, 0u);
  EXPECT_EQ(p.address[0], 0);
  EXPECT_FALSE(p.seed);
  // Written before the next add(), so the test doesn't depend on the reference outliving a growth
  // of the list.
  p.port = 6881;
  peers->add();
  IZenmo2DownloaderPeers *list = peers;
  ASSERT_EQ(list->count(), 2u);
  EXPECT_EQ(list->at(0)->port, 6881u);
  // An index equal to the count gives null, so a caller can also walk the list until null.
  EXPECT_EQ(list->at(2), nullptr);
  list->free();
}

// A client that implements only what it must.
class Client : public IZenmo2DownloaderProjectCB
{
public:
  void onProjectState(int32_t, int32_t) override {}
  void onProgress(float) override {}
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *) override {}
  void onPackComplete(const char *) override {}
  void onActionTerminated() override {}
  void onBrokenFiles(IZenmo2Strings *) override {}
  void onFilesCheckDone() override {}
  void onDownloadDone() override {}
  void onUninstallDone() override {}
  void onPurifyDone() override {}
  void onError(int32_t) override {}
  void onTorrentPause(bool) override {}
  void onFilesToDownload(IZenmo2Strings *) override {}
};

TEST(ZedRecordsTest, CallbackDefaults)
{
  Client client;
  IZenmo2DownloaderProjectCB &cb = client;
  EXPECT_FALSE(cb.usePoll());
  EXPECT_EQ(cb.onFileUnpack("a", "b", IZenmo2DownloaderProjectCB::UNPACK_EXE), nullptr);
  // These three return nothing: the check is that a client without overrides can be called, even
  // with a null list.
  cb.onFileComplete("a");
  cb.onDownloadSize(1, 2);
  cb.onOldZepUpdateFiles(nullptr);

  struct Plain : ZedRtti
  {
  } plain;
  // Plain overrides nothing, so the answer is the base's own.
  EXPECT_EQ(plain.cast(ZED_TYPE_DOWNLOAD), nullptr);
}
} // namespace
