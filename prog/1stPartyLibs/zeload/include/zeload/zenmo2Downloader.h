// The downloader's client interfaces: the project callback, its records, states and error codes, and the
// read-only manifest snapshot.
#pragma once

#include <zenmo2/iZenmo2Strings.h>
#include <zenmo2/zenmo2Session.h> // IZenmo2String

#include <cstdint>

// Project states.
enum : int32_t
{
  ZE2_STATE_UNKNOWN = 0, // construction, the end of every action, idle
  ZE2_STATE_CHECKING = 1,
  ZE2_STATE_PREPARING = 2,
  ZE2_STATE_COPYING = 3, // files copied from another project instead of downloaded
  ZE2_STATE_DOWNLOADING = 4,
  ZE2_STATE_DONE = 5,
  ZE2_STATE_SEEDING = 6,
  // The launcher's own phases around a download; never set by a project.
  ZE2_STATE_DOWNLOADING_ZEP = 7,
  ZE2_STATE_PATCH_PREPARING = 8,
  ZE2_STATE_PATCH_GAMERES = 9,
  ZE2_STATE_PATCH_TEX = 10,
  ZE2_STATE_PATCH_FINISHING = 11,
};

// Project error codes; -1 is no error.
enum : int32_t
{
  ZE2_ERROR_NONE = -1,
  ZE2_ERROR_UNKNOWN = 0,
  ZE2_ERROR_ACCESS_RIGHTS = 1,
  ZE2_ERROR_SPACE = 2,
  ZE2_ERROR_RUNNING = 3, // a program running from the game folder; never raised on this platform
  ZE2_ERROR_ZEP = 4,     // the manifest is missing, unreadable or unservable, or an action's set-up failed
  ZE2_ERROR_DISK = 5,
  ZE2_ERROR_UNPACKING_ARCHIVE = 6,
  ZE2_ERROR_FILE_LOCKED = 7,
  ZE2_ERROR_NETWORK = 8, // no byte from any source for the download's limit (Download::sourcesLostTimeoutMs)
  ZE2_ERROR_ZEP_ACCESS = 9,
  ZE2_ERROR_NO_ZEP_DOWNLOADED = 10,
};

// The network status of a download, filled from its torrent.
struct Zenmo2DownloaderNetStatus
{
  float progress = 0; // 0.0 to 1.0
  bool paused = false;
  int64_t torrentSize = 0;
  int64_t bytesLeft = 0;
  int64_t bytesWanted = 0;
  int64_t bytesDownloaded = 0;
  int64_t bytesUploaded = 0;
  int32_t peers = 0;
  int32_t btPeers = 0;
  int32_t httpSeeds = 0;
  int64_t uploadSpeed = 0;
  int64_t peerDownloadSpeed = 0;
  int64_t httpDownloadSpeed = 0;
  int64_t secondsLeft = 0; // -1 when nothing downloads
  int64_t activeTime = 0;
  int64_t finishedTime = 0;
  int64_t seedingTime = 0;
  int64_t waitingTime = 0; // seconds without data while the download waits for its sources, else 0
};

// The receiver of a project's reports. Texts and lists belong to the downloader and live only during the call.
class IZenmo2DownloaderProjectCB
{
public:
  // How a zip-packed manifest file is unpacked, set by its special tag.
  enum UnpackType : int32_t
  {
    UNPACK_NONE = 0,
    UNPACK_BIN = 1,
    UNPACK_EXE = 2,
    UNPACK_SIGN = 3,
    UNPACK_APP = 4,
  };

  virtual void onProjectState(int32_t state, int32_t previous) = 0;
  virtual void onProgress(float percent) = 0;
  virtual void onNetworkStatus(const Zenmo2DownloaderNetStatus *status) = 0;
  virtual void onPackComplete(const char *pack) = 0;
  virtual void onFileComplete(const char *) {}
  virtual void onActionTerminated() = 0;
  virtual void onBrokenFiles(IZenmo2Strings *files) = 0;
  virtual void onFilesCheckDone() = 0;
  virtual void onDownloadDone() = 0;
  virtual void onUninstallDone() = 0;
  virtual void onPurifyDone() = 0;
  // A new error; the same code twice in a row is reported once.
  virtual void onError(int32_t code) = 0;
  virtual void onTorrentPause(bool paused) = 0;
  virtual void onFilesToDownload(IZenmo2Strings *files) = 0;
  virtual void onDownloadSize(int64_t, int64_t) {}
  virtual void onOldZepUpdateFiles(IZenmo2Strings *) {}
  // Another target path for a zip entry (freed by the downloader), or null to keep the path.
  virtual IZenmo2String *onFileUnpack(const char *, const char *, UnpackType) { return nullptr; }
  // True makes the downloader queue the reports for poll().
  virtual bool usePoll() const { return false; }

protected:
  ~IZenmo2DownloaderProjectCB() = default;
};

// One peer of a download.
struct Zenmo2DownloaderPeer
{
  char address[32]; // dotted IPv4, or IPv6 with "%" and its scope; always zero-terminated
  uint32_t port;
  int32_t downloadSpeed;
  int32_t uploadSpeed;
  int64_t downloaded;
  int64_t uploaded;
  bool fromTracker, fromDht, fromPex, fromLsd, fromResumeData;
  bool choked, peerChoked, connectedByUs, queued, connecting, handshake, onParole, snubbed, holePunched, seed;
  int32_t engineCounter;
  char client[512]; // always zero-terminated
  int32_t kind;     // 0 TCP peer, 1 uTP peer, 2 web seed, 3 HTTP seed
  int32_t engineCounters[3];
};

// A list of peers handed to the caller, who releases it with free().
class IZenmo2DownloaderPeers
{
public:
  virtual unsigned count() const = 0;
  // The record at `index`, or null when `index` is not below count().
  virtual const Zenmo2DownloaderPeer *at(unsigned index) const = 0;
  virtual void free() = 0;

protected:
  ~IZenmo2DownloaderPeers() = default;
};

// One entry of a snapshot; it belongs to its snapshot and has no free().
class IZenmo2ZepFile
{
public:
  enum Status : int32_t
  {
    STATUS_UNKNOWN = 0,
    STATUS_COMPLETE = 1,
    STATUS_SKIPPED = 2,
    STATUS_BROKEN = 3,
  };

  virtual const char *getPath() const = 0;
  virtual const char *getHash() const = 0;
  virtual int64_t getSize() const = 0;
  virtual int64_t getUnpackedSize() const = 0;
  virtual unsigned getTagsCount() const = 0;
  // The tag at `index` in tag order, or null when `index` is not below getTagsCount().
  virtual const char *getTag(unsigned index) const = 0;
  virtual bool isUnpackable() const = 0;
  virtual IZenmo2DownloaderProjectCB::UnpackType getUnpackType() const = 0;
  // Whether the entry carries the tag of the named pack; false for a null or empty name.
  virtual bool isInPack(const char *pack) const = 0;
  // A new list of the entry's pack names in lower case and byte order, or null without pack tags.
  virtual IZenmo2Strings *getPacks() const = 0;
  virtual Status getStatus() const = 0;
  // The file index of the archive an unpacked-file entry comes from; -1 for other entries.
  virtual int getZipIdx() const = 0;

protected:
  ~IZenmo2ZepFile() = default;
};

// A copy of a project's manifest model; released only through free().
class IZenmo2Zep
{
public:
  virtual const char *getProject() const = 0;
  virtual const char *getVersion() const = 0;
  virtual int getPieceSize() const = 0;
  // The model's files, then one entry per unpacked path of its archives.
  virtual unsigned getFileCount() const = 0;
  virtual const IZenmo2ZepFile *getFile(unsigned index) const = 0;
  virtual void free() = 0;

protected:
  ~IZenmo2Zep() = default;
};

// A download project as the client sees it; the downloader creates and deletes it.
class IZenmo2DownloaderProject
{
public:
  // How the fast check treats file times.
  enum class FastCheckFileTime : int32_t
  {
    CHECK = 0,
    IGNORE = 1,
    FORCE = 2,
  };

  virtual int32_t getState() = 0;
  // Copies the running download's status; false (record untouched) without one or for a null record.
  virtual bool getNetStatus(Zenmo2DownloaderNetStatus *status) = 0;
  // The running download's peers, freed by the caller; null without one.
  virtual IZenmo2DownloaderPeers *getPeersInfo() = 0;
  // A new snapshot of the manifest, freed by the caller; null when it can't be parsed.
  virtual IZenmo2Zep *getZep() = 0;
  virtual const char *getZepPath() = 0;
  // Delivers one queued report; true when more remain.
  virtual bool poll() = 0;
  // Drops the pending request, asks the running action to stop and forgets the last error.
  virtual void stop() = 0;
  // Asks every action to stop, without waiting.
  virtual void shutdown() = 0;
  // Pauses the running download; false outside the downloading state.
  virtual bool pause() = 0;
  virtual bool resume() = 0;
  virtual bool isPaused() = 0;
  virtual void checkFilesFast() = 0;
  virtual void download() = 0;
  // Adds manifest paths to every later download; true when a download takes them.
  virtual bool downloadFiles(const char **paths, uint32_t count) = 0;
  virtual void update() = 0;
  virtual void seed() = 0;
  virtual void uninstall() = 0;
  // Deletes what the manifest and the keep paths don't name.
  virtual void purify(const char **keepPaths, uint32_t count) = 0;
  // Deletes what the cleanup masks match and neither the ignore masks nor the manifest protect.
  virtual void purifyEx(const char **masks, uint32_t count, const char **ignoreMasks, uint32_t ignoreCount) = 0;
  virtual void setCacheFolder(const char *folder) = 0;
  virtual void setPacksFolder(const char *folder) = 0;
  virtual void enablePack(const char *pack) = 0;
  virtual void enableTag(const char *tag) = 0;
  virtual void enableAllPacks() = 0;
  virtual void setPackPriority(const char *pack, uint32_t priority) = 0;
  virtual int64_t getPackFilesSize(const char *pack) = 0;
  virtual int64_t getPacksFilesSize(const char **packs, uint32_t count) = 0;
  virtual void downloadOnlyChangedFiles() = 0;
  virtual void downloadOnlyPackFiles() = 0;
  virtual void setFileTimeInFastCheck(FastCheckFileTime mode) = 0;
  virtual void forceWin32Platform() = 0;
  virtual void disableSparseMode() = 0;
  virtual void addUnpackPlatform(const char *platform) = 0;
  virtual void resetFastCheckResult() = 0;
  virtual void setOldZepPath(const char *path) = 0;
  virtual void ignoreRunningProcess(const char *path) = 0;
  virtual void useSamePacks(IZenmo2DownloaderProject *other) = 0;
  virtual void addCleanupMask(const char *mask) = 0;
  virtual void addCleanupIgnoreMask(const char *mask) = 0;
  virtual const char *getErrorDesc() = 0;
  // Reports the files still to update after the manifest changed, through onOldZepUpdateFiles.
  virtual void getFilesToResPatch() = 0;
  // Asks the running action to stop; true when no action is pending.
  virtual bool stopCurrentAction() = 0;

protected:
  ~IZenmo2DownloaderProject() = default;
};

// What the downloader's torrent session has moved.
struct Zenmo2DownloaderStats
{
  int64_t downloaded = 0; // payload bytes
  int64_t uploaded = 0;   // payload bytes
  uint64_t uptime = 0;    // seconds since the torrent session was created
};

// The downloader: network settings, HTTP seeds, trackers, peers and the registry of projects.
class IZenmo2Downloader
{
public:
  // Releases the downloader with every project it made.
  virtual void free() = 0;
  // False for a null record or while no torrent session exists.
  virtual bool getStats(Zenmo2DownloaderStats *stats) = 0;
  virtual void enableStatsd() = 0;
  // A tier below 1 becomes 1.
  virtual void addHttpSeed(const char *url, int32_t tier) = 0;
  virtual void addHighbandHttpSeed(const char *url) = 0;
  virtual void forceHttpSeed(const char *url) = 0;
  virtual void setLookupPorts(uint16_t first, uint16_t last) = 0;
  // The tracker lists only grow.
  virtual void setTrackers(const char **urls, uint32_t count) = 0;
  virtual void setLocalTrackers(const char **urls, uint32_t count) = 0;
  virtual void setSeedTrackers(const char **urls, uint32_t count) = 0;
  virtual void setBalancerSpeeds(uint32_t minimum, uint32_t desired) = 0;
  virtual void setBalancerForeignCdnTimeout(uint32_t seconds) = 0;
  // 0 stores 60.
  virtual void setBalancerFirstForeignCheckTimeout(uint32_t seconds) = 0;
  virtual void setSilentMode(bool on) = 0;
  virtual void setSilentModeSettings(uint32_t downloadLimit, uint32_t connectionsLimit) = 0;
  // Resolves the host (blocking) and hands every forced peer to every project; an unknown host does nothing.
  virtual void addPeer(const char *host, int32_t port) = 0;
  virtual void setDHT(bool on) = 0;
  virtual void setLSD(bool on) = 0;
  virtual void setPeerExchange(bool on) = 0;
  virtual void setTorrentExchange(bool on) = 0;
  virtual void setTrackerExchange(bool on) = 0;
  virtual void setUTP(bool on) = 0;
  virtual void setIncomingEncryption(bool forced) = 0;
  virtual void setOutcomingEncryption(bool forced) = 0;
  // 1 plaintext, 2 RC4, 3 both.
  virtual void setEncryptionLevel(int32_t level) = 0;
  virtual void setPreferRc4(bool on) = 0;
  // Bytes per second; 0 is no limit.
  virtual void setDownloadLimit(uint32_t limit) = 0;
  virtual void setUploadLimit(uint32_t limit) = 0;
  // The project of (name, folder), made on the first call; null for an empty name or folder or a null callback.
  virtual IZenmo2DownloaderProject *registerProject(const char *name, const char *folder,
                                                    IZenmo2DownloaderProjectCB *cb) = 0;

protected:
  ~IZenmo2Downloader() = default;
};

// Makes the downloader; the client makes one.
IZenmo2Downloader *zenmo2_create_downloader();
