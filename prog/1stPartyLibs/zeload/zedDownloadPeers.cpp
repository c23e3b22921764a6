// The download action's outward operations: network status, the peer list, forced peers, trackers and index maps.
#include "zedLtCall.h"

#include <zeload/zedDownload.h>
#include <zeload/zedResume.h>

#include <zenmo2/zeDebug.h>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/peer_info.hpp>

#include <algorithm>
#include <cstring>
#include <set>

namespace lt = libtorrent;

namespace
{
bool has_flag(lt::peer_flags_t flags, uint32_t bit)
{
  return (static_cast<uint32_t>(flags) & bit) != 0;
}

// Copies at most size - 1 bytes and the terminating zero.
void copy_text(char *out, size_t size, const std::string &text)
{
  // The size must be at least 1: with 0, size - 1 wraps to a huge value and the limit is gone.
  // With a size of 4, "abcdef" becomes "abc".
  size_t n = std::min(text.size(), size - 1);
  memcpy(out, text.data(), n);
  out[n] = 0;
}
} // namespace

void zed_fill_peer(const lt::peer_info &info, Zenmo2DownloaderPeer &peer)
{
  copy_text(peer.address, sizeof(peer.address), info.ip.address().to_string());
  peer.port = info.ip.port();
  peer.downloadSpeed = info.payload_down_speed;
  peer.uploadSpeed = info.payload_up_speed;
  peer.downloaded = info.total_download;
  peer.uploaded = info.total_upload;
  // The source is a set of bits, so a peer learnt in several ways sets several flags: 0x5 sets
  // both fromTracker and fromPex.
  const uint32_t source = static_cast<uint8_t>(info.source);
  peer.fromTracker = source & 0x1;
  peer.fromDht = source & 0x2;
  peer.fromPex = source & 0x4;
  peer.fromLsd = source & 0x8;
  peer.fromResumeData = source & 0x10;
  // These masks are literal bit positions of libtorrent's peer flags, so they have to stay in step
  // with the library in use.
  peer.choked = has_flag(info.flags, 0x2);
  peer.peerChoked = has_flag(info.flags, 0x8);
  peer.connectedByUs = has_flag(info.flags, 0x20);
  peer.queued = has_flag(info.flags, 0x100);
  peer.connecting = has_flag(info.flags, 0x80);
  peer.handshake = has_flag(info.flags, 0x40);
  peer.onParole = has_flag(info.flags, 0x200);
  peer.snubbed = has_flag(info.flags, 0x1000);
  peer.holePunched = has_flag(info.flags, 0x8000);
  peer.seed = has_flag(info.flags, 0x400);
  peer.engineCounter = info.failcount;
  copy_text(peer.client, sizeof(peer.client), info.client);
  // The connection type decides first; the uTP flag only separates 1 from 0 for peers that are
  // neither kind of web seed.
  if (info.connection_type == lt::peer_info::web_seed)
    peer.kind = 2;
  else if (info.connection_type == lt::peer_info::http_seed)
    peer.kind = 3;
  else
    peer.kind = (info.flags & lt::peer_info::utp_socket) ? 1 : 0;
  peer.engineCounters[0] = info.send_quota;
  peer.engineCounters[1] = info.download_rate_peak;
  peer.engineCounters[2] = info.rtt;
}

void ZedProject::Download::getNetStatusCopy(Zenmo2DownloaderNetStatus &out) const
{
  std::lock_guard<std::mutex> hold(sharedLock);
  out = netStatus;
}

// Call it without sharedLock, which is taken here twice and is not recursive. The fill works on a
// private copy between the two locked steps, so readers see a whole status, old or new, and never
// a half-filled one.
void ZedProject::Download::fillNetworkStatus(const lt::torrent_status &status)
{
  Zenmo2DownloaderNetStatus fresh;
  getNetStatusCopy(fresh);
  // On failure the stored status stays as it was.
  if (!zed_fill_lt_network_status(status.handle, status, fresh, long(bytesToDownload))) return;
  // While the download waits for its sources nothing arrives, whatever the engine's fading rates say.
  fresh.waitingTime = waitingSeconds;
  if (fresh.waitingTime)
  {
    fresh.peerDownloadSpeed = fresh.httpDownloadSpeed = 0;
    fresh.secondsLeft = -1;
  }
  std::lock_guard<std::mutex> hold(sharedLock);
  netStatus = fresh;
}

// Refreshes the stored status first, but only in the three states below. With no valid handle, or
// while files are checked, the caller gets the last stored status.
void ZedProject::Download::getNetStatus(Zenmo2DownloaderNetStatus &out)
{
  lt::torrent_handle handle = clientHandle();
  if (handle.is_valid())
    zed_lt_call(
        [&]
        {
          lt::torrent_status status = handle.status();
          if (status.state == lt::torrent_status::downloading || status.state == lt::torrent_status::finished ||
              status.state == lt::torrent_status::seeding)
            fillNetworkStatus(status);
        });
  getNetStatusCopy(out);
}

// Null means no valid handle or a failed engine call; a torrent without peers gives an empty list.
// Nothing here keeps the new list, so releasing it falls to the caller.
IZenmo2DownloaderPeers *ZedProject::Download::getPeersInfo() const
{
  lt::torrent_handle handle = clientHandle();
  if (!handle.is_valid()) return nullptr;
  std::vector<lt::peer_info> infos;
  if (!zed_lt_call([&] { handle.get_peer_info(infos); })) return nullptr;
  auto *list = new ZedPeersInfo;
  list->peers.reserve(infos.size());
  for (const lt::peer_info &info : infos)
  {
    zed_fill_peer(info, list->add());
  }
  return list;
}

void ZedProject::Download::forcePeersConnection(const ZedEndpoints &peers)
{
  lt::torrent_handle handle = clientHandle();
  if (!handle.is_valid()) return;
  for (const auto &[address, port] : peers)
  {
    ZeDebug::out("Forced peer %s:%d", address.c_str(), int(port));
    lt::error_code ec;
    lt::address ip = lt::make_address(address, ec);
    // Only numeric addresses parse, a host name does not. A bad entry is logged and skipped, and
    // the rest are still tried.
    if (ec)
    {
      ZeDebug::out("LT error: %s", ec.message().c_str());
      continue;
    }
    // The binding is captured by name: clang 14 cannot capture a structured binding.
    zed_lt_call([&, port = port] { handle.connect_peer(lt::tcp::endpoint(ip, port)); });
  }
}

void ZedProject::Download::connectPeers(const ZedEndpoints &peers)
{
  {
    // Asked before the torrent downloads: kept for the downloading state, not dropped.
    std::lock_guard<std::mutex> hold(sharedLock);
    // The test and the insert share one lock with the swap in connectPendingPeers. Otherwise peers
    // could be added just after that swap and stay in the set unconnected.
    if (!takesPeers)
    {
      pendingPeers.insert(peers.begin(), peers.end());
      return;
    }
  }
  lt::torrent_handle handle = clientHandle();
  if (!handle.is_valid()) return;
  lt::torrent_status status;
  // The empty flag set asks for none of the costly optional fields; the state is filled in
  // regardless. A torrent in another state, such as seeding, gets none of these peers.
  if (!zed_lt_call([&] { status = handle.status({}); }) || status.state != lt::torrent_status::downloading) return;
  forcePeersConnection(peers);
}

void ZedProject::Download::connectPendingPeers()
{
  ZedEndpoints pending;
  {
    std::lock_guard<std::mutex> hold(sharedLock);
    takesPeers = true;
    // Swapping empties the shared set, so a later call does not repeat these peers, and lets the
    // connecting run without the lock.
    pending.swap(pendingPeers);
  }
  if (!pending.empty()) forcePeersConnection(pending);
}

void ZedProject::Download::dropStaleForcedPeers(std::vector<lt::tcp::endpoint> &saved, const ZedEndpoints &forced)
{
  std::set<lt::address> hosts;
  for (const auto &[address, port] : forced)
  {
    lt::error_code ec;
    const lt::address ip = lt::make_address(address, ec);
    if (!ec) hosts.insert(ip);
  }
  // With host A forced at port 6000, a saved A:5000 goes, while A:6000 and any endpoint of an
  // unforced host B stay.
  auto stale = [&](const lt::tcp::endpoint &e) {
    return hosts.count(e.address()) && !forced.count({e.address().to_string(), e.port()});
  };
  saved.erase(std::remove_if(saved.begin(), saved.end(), stale), saved.end());
}

// Works on torrentHandle directly, so startTorrent stores the handle before it calls this.
void ZedProject::Download::addTrackers(ZedLoader::TrackerType type)
{
  // Indexed by the tracker type, so the order here must match the enum's values.
  static const char *const names[] = {"global", "local", "seeder"};
  for (const std::string &url : project.downloader.trackers(type))
  {
    ZeDebug::out("Using %s tracker %s", names[type], url.c_str());
    lt::announce_entry entry(url);
    // All added trackers share tier 0, the one libtorrent tries first.
    entry.tier = 0;
    zed_lt_call([&] { torrentHandle.add_tracker(entry); });
  }
}

uint32_t ZedProject::Download::getBalancerMinSpeed() const
{
  uint32_t minimum = 0, desired = 0;
  project.downloader.effectiveBalancerSpeeds(minimum, desired);
  return minimum;
}

uint32_t ZedProject::Download::getBalancerDesiredSpeed() const
{
  uint32_t minimum = 0, desired = 0;
  project.downloader.effectiveBalancerSpeeds(minimum, desired);
  return desired;
}

// Builds the table from manifest index to storage index: files a, pad, b, pad, c give {0, 2, 4}.
// The walk goes upwards, so the table is sorted, as the binary search in storageIdxToZepIdx needs.
void ZedProject::Download::mapIndexes()
{
  storageIndexOf.clear();
  storageIndexOf.reserve(project.zep.files.size()); // one entry per manifest file
  for (lt::file_index_t f : fileStorage.file_range())
    if (!fileStorage.pad_file_at(f)) storageIndexOf.push_back(unsigned(static_cast<int>(f)));
  // Both lookups compare this count with the layout's and bypass the table when they differ, so
  // run this again after the layout changes.
  mappedFiles = fileStorage.num_files();
}

// The result is the number of non-pad files before the index. With the table {0, 2, 4}, storage
// index 2 gives 1, the pad at 1 also gives 1, the file after it, and the end index 5 gives 3.
unsigned ZedProject::Download::storageIdxToZepIdx(int storageIndex) const
{
  // The table keeps a file-complete event from counting the pads before it (quadratic over a big torrent).
  if (mappedFiles == fileStorage.num_files() && storageIndex >= 0 && storageIndex <= mappedFiles)
    return unsigned(std::lower_bound(storageIndexOf.begin(), storageIndexOf.end(), unsigned(storageIndex)) -
                    storageIndexOf.begin());
  return storage_idx_to_zep_idx(storageIndex, fileStorage);
}

unsigned ZedProject::Download::zepIdxToStorageIdx(size_t zepIndex) const
{
  // A direct lookup, 1 giving 2 in that table. Index 0 and indexes past either list go to the
  // general function below.
  if (mappedFiles == fileStorage.num_files() && zepIndex > 0 && zepIndex < storageIndexOf.size() &&
      zepIndex < project.zep.files.size())
    return storageIndexOf[zepIndex];
  return zep_idx_to_storage_idx(zepIndex, project.zep, fileStorage);
}
