// The cross-project file database: record files, the loader thread and the lookup by hash.
#include <zeload/zedStorage.h>
#include <zeload/zedUtils.h>
#include <zeload/zedZep.h>

#include <zenmo2/zeBencode.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <algorithm>
#include <sys/stat.h>

// Keeps a database that finds a local copy of a file by its hash, across project folders. On disk,
// registerFolder() leaves one record per folder under the project's name. In memory, the loader
// thread reads those records, parses each folder's .zep file and fills the tables that findFile()
// and getDbSize() read under the same lock. An empty config folder leaves dbFolder empty, which
// turns registering and loading off.
ZePath zed_config_folder()
{
  return ZeFs::getUserDir("XDG_CONFIG_HOME", ".config");
}

// A record file's name: 40 lowercase hex digits.
static bool is_record_name(const std::string &name)
{
  return name.size() == 40 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ZedStorage::ZedStorage(const ZePath &configFolder) : loader(*this)
{
  if (configFolder.str().empty())
  {
    ZeDebug::out(".zep DB folder not used");
    return;
  }
  dbFolder = configFolder;
  dbFolder.append("Orvanta").append("downloads");
  if (!ZeFs::dirExists(dbFolder)) ZeFs::createTree(dbFolder);
  ZeDebug::out(".zep DB folder %s", dbFolder.str().c_str());
}

bool ZedStorage::usableName(const std::string &name)
{
  // The length 3 is given because the set ends in a NUL character, which a plain C string would
  // lose. A name such as "a..b" passes.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void ZedStorage::registerFolder(const ZePath &folder, const std::string &name)
{
  if (folder.str().empty() || name.empty() || dbFolder.str().empty()) return;
  // The name becomes a folder of the database, where the loader deletes: one that climbs out is not used.
  if (!usableName(name))
  {
    ZeDebug::out("Project name %s not used in .zep DB", name.c_str());
    return;
  }
  ZePath projectFolder(dbFolder, ZePath(name));
  // The record is named by the SHA-1 of the folder's path, so registering the same folder again
  // finds the file already there.
  ZePath record(projectFolder, ZePath(zed_sha1_string(folder.str().data(), folder.str().size())));
  if (ZeFs::fileExists(record)) return;
  if (!ZeFs::dirExists(projectFolder) && !ZeFs::createTree(projectFolder))
  {
    ZeDebug::out("Couldn't create folder %s", projectFolder.str().c_str());
    return;
  }
  ZeBencoder encoder;
  encoder.root.at("folder").assign(folder.str());
  encoder.save(record);
}

void ZedStorage::loadProject(const std::string &name)
{
  if (dbFolder.str().empty()) return;
  if (!usableName(name))
  {
    ZeDebug::out("Project name %s not used in .zep DB", name.c_str());
    return;
  }
  loader.load(name);
}

void ZedStorage::ProjectLoader::load(const std::string &name)
{
  queueLock.lock();
  queue.push_back(name);
  queueLock.unlock();
  // action() goes on waiting when the queue is empty, so names added while the thread runs need no
  // new start.
  if (doneEvent.check()) start();
}

ZedStorage::ProjectLoader::~ProjectLoader()
{
  stopEvent.set();
  // Waits here because action() still uses the queue and its lock, which are destroyed once this
  // body ends.
  doneEvent.wait(-1);
}

void ZedStorage::ProjectLoader::action()
{
  while (!stopEvent.check())
  {
    queueLock.lock();
    if (queue.empty())
    {
      queueLock.unlock();
      stopEvent.wait(100);
      continue;
    }
    std::string name = queue.front();
    queue.pop_front();
    // Unlocked before the slow parsing, so that load() can queue more names meanwhile.
    queueLock.unlock();
    storage.loadProjectZeps(name);
  }
}

void ZedStorage::loadProjectZeps(const std::string &name)
{
  if (dbFolder.str().empty()) return;
  if (!usableName(name)) return;
  ZePath projectFolder(dbFolder, ZePath(name));
  if (!ZeFs::dirExists(projectFolder)) return;
  for (const ZePath &record : ZeFs::findFiles(projectFolder, "*", false))
  {
    // Only files of the record form are read, and so only they can be deleted.
    if (!is_record_name(record.file().str())) continue;
    ZeBencode decoder;
    bool decoded = decoder.decode(record);
    std::string folderText = decoded ? decoder.root.at("folder").s() : std::string();
    ZePath folder(folderText);
    bool usable = decoded && !folderText.empty() && ZeFs::dirExists(folder);
    ZePath zepPath = ZePath(folder, ZePath(name)).setExt("zep");
    if (usable && loader.stopEvent.check()) return;
    if (usable && ZeFs::fileExists(zepPath) && addZep(folder, zepPath)) continue;
    ZeDebug::out("Folder %s from %s doesn't exist or have no proper .zep file", folderText.c_str(),
                 record.str().c_str());
    // Reached when the record can't be decoded, its folder is gone, or the .zep file is missing or
    // doesn't parse.
    ZeFs::removeFile(record);
  }
}

// Returns false only when the .zep file can't be parsed, since the caller deletes the record on
// false. A stop therefore returns true with nothing added.
bool ZedStorage::addZep(const ZePath &folder, const ZePath &zepPath)
{
  ZedZep zep;
  if (!zed_parse_zep(zepPath, zep, 0)) return false;
  if (loader.stopEvent.check()) return true;
  lock.lock();
  uint64_t index = addFolder(folder);
  size_t added = 0;
  for (const ZedZep::File &file : zep.files)
  {
    std::vector<File> &records = files[file.hash()];
    File record{index, file.path, file.mtime};
    // The records of a hash stay sorted, so one binary search finds both the place to insert and
    // an equal record, which is skipped.
    auto at = std::lower_bound(records.begin(), records.end(), record);
    if (at != records.end() && !(record < *at)) continue;
    records.insert(at, std::move(record));
    added++;
  }
  if (added) ZeDebug::out("Registered %zu files from %s", added, zepPath.str().c_str());
  lock.unlock();
  return true;
}

// Call with lock held. The index is stored in File records, so entries of folders must not be
// removed or reordered.
uint64_t ZedStorage::addFolder(const ZePath &folder)
{
  // A folder loaded again keeps its index, so that its records are found to be there already.
  for (size_t i = 0; i < folders.size(); i++)
    if (folders[i].folder == folder) return i;
  folders.push_back({folder, zed_is_fat32(folder)});
  return folders.size() - 1;
}

// Returns the first record whose file still has the wanted size and the recorded time, or an empty
// path. The contents aren't hashed here.
ZePath ZedStorage::findFile(const std::string &hash, const ZePath &leaveOut, uint64_t size)
{
  lock.lock();
  ZePath found;
  auto it = files.find(hash);
  if (it != files.end())
    for (const File &record : it->second)
    {
      if (record.folder >= folders.size()) continue;
      const Folder &folder = folders[record.folder];
      if (folder.folder == leaveOut) continue;
      ZePath candidate(folder.folder, record.path);
      struct stat st;
      if (::stat(candidate.str().c_str(), &st) != 0 || uint64_t(st.st_size) != size) continue;
      if (!zed_compare_file_time(record.time, int64_t(st.st_mtime), folder.fat32)) continue;
      found = candidate;
      break;
    }
  lock.unlock();
  return found;
}

uint64_t ZedStorage::getDbSize()
{
  lock.lock();
  uint64_t count = 0;
  // Counts records, not distinct hashes: one file known in two folders adds 2.
  for (const auto &[hash, records] : files) count += records.size();
  lock.unlock();
  return count;
}
