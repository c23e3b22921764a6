// The cross-project file database: for every folder registered under a project name, the files its manifest
// lists by hash, so that a download can copy an identical file from another folder. One record file per
// (name, folder) under the user's configuration folder; a loader thread fills the tables from them.
#pragma once

#include <zenmo2/zeBetterThread.h>
#include <zenmo2/zeCriticalSection.h>
#include <zenmo2/zePath.h>

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

// XDG_CONFIG_HOME when it names an absolute folder, else the home folder's ".config"; empty without a home folder.
ZePath zed_config_folder();

class ZedStorage
{
public:
  struct Folder
  {
    ZePath folder;
    bool fat32 = false;
  };
  struct File
  {
    uint64_t folder = 0; // index into folders
    ZePath path;         // relative to the folder
    int64_t time = 0;    // as the manifest states it; 0 when it gives none
    bool operator<(const File &other) const
    {
      return folder != other.folder ? folder < other.folder : path < other.path;
    }
  };

  // Polls its queue of project names every 100 ms until stopped.
  class ProjectLoader : public ZeBetterThread
  {
  public:
    explicit ProjectLoader(ZedStorage &storage) : ZeBetterThread("Shared projects loader"), storage(storage) {}
    // Stops the thread and waits for it without a time limit.
    ~ProjectLoader() override;
    void load(const std::string &name);
    void action() override;

    ZedStorage &storage;
    std::deque<std::string> queue;
    ZeCriticalSection queueLock;
  };

  // The database lives in configFolder/"Orvanta"/"downloads" (made when missing); an empty one turns it off.
  ZedStorage() : ZedStorage(zed_config_folder()) {}
  explicit ZedStorage(const ZePath &configFolder);
  ZedStorage(const ZedStorage &) = delete;
  ZedStorage &operator=(const ZedStorage &) = delete;

  // Writes the record of `folder` under `name` unless it exists.
  void registerFolder(const ZePath &folder, const std::string &name);
  // Queues the name for the loader, starting its thread when it is not running.
  void loadProject(const std::string &name);
  // An identical, unchanged copy (same hash, size and manifest time) in a folder other than `leaveOut`; empty.
  ZePath findFile(const std::string &hash, const ZePath &leaveOut, uint64_t size);
  uint64_t getDbSize();
  // Asks the loader to stop; does not wait.
  void shutdown() { loader.stopEvent.set(); }

  // Reads the records of `name`, deleting those whose folder or manifest has gone.
  void loadProjectZeps(const std::string &name);
  // Adds the files of a folder's manifest; false when it can't be parsed.
  bool addZep(const ZePath &folder, const ZePath &zepPath);
  // The index of the folder's entry, appended when there is none (called with the lock held).
  uint64_t addFolder(const ZePath &folder);

  ZePath dbFolder;
  std::vector<Folder> folders;
  // Hash text to its records in (folder, path) order; the order of hashes is seen by no caller.
  std::unordered_map<std::string, std::vector<File>> files;
  ZeCriticalSection lock; // recursive: guards folders and files
  ProjectLoader loader;

private:
  // Whether a project name can name a folder of the database: not empty, ".", "..", nor holding "/", "\" or NUL.
  static bool usableName(const std::string &name);
};
