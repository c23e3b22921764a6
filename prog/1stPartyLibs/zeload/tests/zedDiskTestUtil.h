// Helpers of the storage tests: torrents of random files, a project's storage over scratch folders, a session with
// the disk object, and a python3-libtorrent seed.
#pragma once

#include <zeload/zedDisk.h>
#include <zeload/zedLoader.h>

#include <kor_testProcesses.h>
#include <kor_testSupport.h>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Skips a test run where inMountNetns.sh found the kernel refusing a mount namespace, or outside a network namespace
// with only loopback up.
#define SKIP_WITHOUT_NAMESPACES()                                                                                      \
  do                                                                                                                   \
  {                                                                                                                    \
    if (const char *why = getenv("ZELOAD_MOUNTNS_REFUSED")) GTEST_SKIP() << why;                                       \
    if (const std::string why = network_beyond_loopback(); !why.empty()) GTEST_SKIP() << why;                          \
  } while (0)

// Random files (a fixed seed) below `root`/"game", and their torrent there as "game.torrent": v1 with pad files
// between files (none after the last) unless `hybrid`, which adds v2 hashes.
std::shared_ptr<const libtorrent::torrent_info> make_game(const std::string &root,
                                                          const std::vector<std::pair<std::string, int64_t>> &files,
                                                          int pieceLength, bool hybrid = false);

// The manifest model of a torrent: its files without the pads and without the torrent's folder.
void zep_from_torrent(const libtorrent::torrent_info &info, ZedZep &zep);

// A project's storage over `root`/"game" and `root`/"cache", with its event queue.
struct TestProject
{
  TestProject(const std::string &root, std::shared_ptr<const libtorrent::torrent_info> info);
  // The manifest read by the manifest reader, and its torrent.
  TestProject(const std::string &root, const std::string &manifest);

  std::shared_ptr<const libtorrent::torrent_info> info;
  ZedZep zep;
  ZePath game, cache;
  bool sparse = true, tolerance = false;
  LtDisk disk{zep, game, cache, sparse, tolerance};
  EventQueue events;
};

// A session on 127.0.0.1 over the disk object, without DHT, discovery or port mapping.
class TestSession
{
public:
  explicit TestSession(const libtorrent::settings_pack &extra = libtorrent::settings_pack());
  ~TestSession();
  // Registers the project's storage and adds its torrent, connected to the peer port (0: none).
  libtorrent::torrent_handle add(TestProject &project, int peerPort, std::vector<std::string> webSeeds = {});
  // Adds the torrent from loaded resume data and its side keys.
  libtorrent::torrent_handle add(TestProject &project, libtorrent::add_torrent_params params,
                                 libtorrent::entry sideKeys);
  // Pumps the alerts (feeding the hash verdicts to the storages) until every torrent is finished, a file error came
  // or `seconds` pass (wait_until, a time-out naming the torrents' states); whether all finished.
  bool wait(int seconds);
  // One pump of the alerts, waiting at most 100 ms for the first; whether every torrent is finished with its files
  // complete.
  bool pump();
  // The file error alerts seen so far, as "error value, file name, operation".
  std::vector<std::string> fileErrors;
  // Pieces the engine passed, and resume data it rejected (alert 53), so far.
  int piecesPassed = 0, resumeRejected = 0;

  std::shared_ptr<ZedDiskRegistry> registry = std::make_shared<ZedDiskRegistry>();
  std::unique_ptr<libtorrent::session> session;

private:
  std::vector<std::pair<libtorrent::torrent_handle, LtDisk *>> torrents;
};

// A python3-libtorrent session seeding the torrent from `savePath` on 127.0.0.1, sending at most `rate` bytes a
// second (0: no limit).
class PythonSeed
{
public:
  PythonSeed(const TempDir &dir, const std::string &torrent, const std::string &savePath, int rate = 0);
  ~PythonSeed() { stop_group(pid); }
  // Its process group, for signals.
  int group() const { return pid; }
  int port = 0;

private:
  int pid = -1;
};

// An outside program started in a process group of its own, stopped with it.
class Program
{
public:
  Program() = default;
  explicit Program(const std::vector<std::string> &argv, const std::string &out = std::string())
      : pid(spawn_group(argv, out))
  {
  }
  ~Program() { stop_group(pid); }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;
  int pid = -1;
};

// opentracker on 127.0.0.1 answering the info-hashes (40 hex digits each) of its whitelist.
class Tracker
{
public:
  Tracker(const TempDir &dir, const std::vector<std::string> &hashes, int port);
  std::string announce() const { return "http://127.0.0.1:" + std::to_string(port) + "/announce"; }
  int port;

private:
  std::unique_ptr<Program> program;
};

// A python3 web server of `root` on 127.0.0.1 (on `port`, else a free one) that honours Range requests, sending at
// most `rate` bytes a second on each connection (0: no limit); or lies as its mode says when a request comes: "good"
// (the default); "wrong-once", the first answer's bytes inverted; "wrong:N", those of the first N answers;
// "whole", 200 and the whole file to a Range request that asks less; "more", 1000 bytes past what was asked.
class WebSeed
{
public:
  WebSeed(const TempDir &dir, const std::string &root, int rate = 0, int port = 0);
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  void setMode(const std::string &mode) const;
  // Its process group, for signals.
  int group() const { return program->pid; }
  int port;

private:
  std::string modeFile;
  std::unique_ptr<Program> program;
};

// transmission-cli (over uTP too with `utp`) and aria2c seeding a torrent from `savePath`, each on its own port.
std::unique_ptr<Program> start_transmission(const TempDir &dir, const std::string &torrent, const std::string &savePath,
                                            int &port, bool utp = false);
std::unique_ptr<Program> start_aria2(const TempDir &dir, const std::string &torrent, const std::string &savePath,
                                     int &port);

// Whether every file of the torrent lies in `game` with the seed's bytes (sha1sum -c over `seedGame`'s sums).
bool same_files(const std::string &seedGame, const std::string &game);
// The names of the entries below a folder (recursive, files only).
std::vector<std::string> files_below(const std::string &folder);
// The verdict of every piece by python3: the files' bytes as they lie in the game folder, else the cache folder
// (missing bytes and pad files as nothing and zeros), hashed with hashlib against the torrent's table.
// One character per piece, "1" good, "0" not, and a line end.
std::string python_verdicts(const std::string &torrent, const std::string &game, const std::string &cache);

class RecordingClient;
class ZedProject;
struct Zenmo2DownloaderNetStatus;
// The project's network status as a failed wait names it: peers, web seeds, bytes downloaded and left.
std::string net_state(ZedProject &project);
// Waits at most `seconds` until the project's network status counts at least `bytes` downloaded (wait_until, which
// names net_state on a time-out); the last status in `status`.
bool wait_downloaded(ZedProject &project, int64_t bytes, int seconds, Zenmo2DownloaderNetStatus &status);
// A downloader on a free port range of the namespace, without DHT, discovery or port mapping to wait for.
void quiet(ZedLoader &loader);
// Limits the engine's local peer class, which loopback peers are in, leaving the downloader's own download limit (and
// the balancer speeds it caps) as they are.
void limit_loopback(ZedLoader &loader, int rate);
