// The manifest update of a download project: a worker thread that fetches the newest manifest through the online
// session, installs it over the old one, lets the downloader compare the two, hands the zip sections to the
// scripts and rebuilds the game's resource packs with the patcher.
//
// Threads: made and destroyed on the main thread (the destructor releases the closures there); action, processZep
// and the progress-bar operations run on the worker thread. The worker only queues callbacks.
#pragma once

#include "downloaderProject.h"

#include <gameResPacks.h>
#include <zenmo2/zenmo2Session.h>

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

class ZeParserVal;

class DownloadZep final : public DownloaderProject::AsyncAction, public IGameResPatchProgressBar
{
public:
  // A patch of named folders: the pack image applied to each target folder (relative to the game folder).
  struct Patch
  {
    std::set<ZePath> folders;
    std::vector<char> patch;
  };

  // Main thread: the closures that are functions get handles of their own.
  DownloadZep(DownloaderProject *owner, const std::string &tag, const std::string &projectName, const ZePath &zepPath,
              const Sqrat::Object &progress, const Sqrat::Object &done, const Sqrat::Object &error,
              const Sqrat::Object &state);
  // Main thread: stops the thread, waits for it, then releases the closures.
  ~DownloadZep() override;

  // The thread body: state 7, the fetch, the install, the comparison, the zip sections, the patches, done. A stop
  // returns at once, without a callback.
  void action() override;
  // Installs the manifest bytes: decoded and checked first, written to a flushed temporary file, then the old
  // copy removed, the manifest kept as the old copy (a second name of it) and the temporary file renamed over the
  // manifest, so that the manifest path holds the old or the new bytes at every moment. Whether the new manifest
  // is in place; a failure queues its error (a stop returns false silently) and leaves the manifest as it was.
  bool processZep(std::span<const char> bytes);

  // IGameResPatchProgressBar: stage + 8 as the state; the percent of promille when it changed; the stop event;
  // whether a pack outside a non-empty set of changed files is skipped.
  void setStage(int stage) override;
  void setPromilleDone(int promille) override;
  bool isCancelled() override;
  bool ignoreResFile(const char *path) override;

  const std::string tag;
  const std::string projectName;
  const ZePath zepPath;
  std::vector<char> defaultPatch; // the patch of "res"
  std::vector<Patch> patches;     // the patches of named folders, in the manifest's order
  std::set<ZePath> changedFiles;  // the downloader's report, taken after the comparison

private:
  // The session's binary, released by its own free().
  struct FreeBinary
  {
    void operator()(IZenmo2Binary *binary) const { binary->free(); }
  };
  using Binary = std::unique_ptr<IZenmo2Binary, FreeBinary>;
  // The session's status for the manifest, a busy session retried every 100 ms; its binary, held (none without
  // one). Whether the thread goes on (false: stopped while busy).
  bool fetch(unsigned &status, Binary &binary);
  // Queues the error code through the error closure, or logs the null-callback line.
  void reportError(int code);
  // Reads the patches of the decoded manifest's "respatch" and makes the cache folders of its files.
  void readPatches(const ZeParserVal &root);
  // Runs the patcher over the game folder with mount as the patched folder.
  void patch(const std::vector<char> &bytes, const char *mount);
  bool stopped() const { return stopEvent.check(); }

  // An open file descriptor, closed on reset and destruction.
  class Fd
  {
  public:
    Fd() = default;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset(int held = -1);

  private:
    int fd = -1;
  };

  std::optional<SqThreadHolder> progress, done, error, state;
  Fd retiredOld; // the old copy the install removed, still open
};
