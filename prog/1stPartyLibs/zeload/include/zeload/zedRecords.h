// The downloader's own records: the type question of its objects, per-file bit sets and the peer list.
#pragma once

#include <zeload/zenmo2Downloader.h>

#include <cstdint>
#include <cstring>
#include <vector>

enum ZedTypeId : int32_t
{
  ZED_TYPE_DOWNLOAD = 0,      // the download action family
  ZED_TYPE_POLL_PROGRESS = 1, // the progress poll message
};

// Answers whether an object is of a kind: itself, or null.
class ZedRtti
{
public:
  virtual void *cast(ZedTypeId) { return nullptr; }

protected:
  ~ZedRtti() = default;
};

// One bit per file of a manifest: bit i is bit (i mod 64) of word i / 64.
class ZedBitset
{
public:
  // n bits in ceil(n / 64) words, all clear.
  void resize(size_t n)
  {
    bits = n;
    words.assign(n / 64 + (n % 64 ? 1 : 0), 0);
  }
  size_t size() const { return bits; }
  bool test(size_t i) const { return i < bits && (words[i / 64] >> (i % 64)) & 1; }
  void set(size_t i)
  {
    if (i < bits) words[i / 64] |= uint64_t(1) << (i % 64);
  }
  void clear(size_t i)
  {
    if (i < bits) words[i / 64] &= ~(uint64_t(1) << (i % 64));
  }
  void clearAll() { words.assign(words.size(), 0); }

  std::vector<uint64_t> words;

private:
  size_t bits = 0;
};

// The peers of a download, as the download action found them.
class ZedPeersInfo final : public IZenmo2DownloaderPeers
{
public:
  // A new record, zero-filled.
  Zenmo2DownloaderPeer &add()
  {
    peers.emplace_back();
    memset(&peers.back(), 0, sizeof(Zenmo2DownloaderPeer));
    return peers.back();
  }
  unsigned count() const override { return unsigned(peers.size()); }
  const Zenmo2DownloaderPeer *at(unsigned index) const override
  {
    return index < peers.size() ? &peers[index] : nullptr;
  }
  void free() override { delete this; }

  std::vector<Zenmo2DownloaderPeer> peers;
};
