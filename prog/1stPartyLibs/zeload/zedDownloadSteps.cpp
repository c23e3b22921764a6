// The download action's file steps in their first form: the resume file's removal, writable files and folders, the
// extra requested files and the torrent's folder; copies from other projects come with the file operations.
#include <zeload/zedDownload.h>
#include <zeload/zedResume.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeFs.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

void ZedProject::Download::deleteTorrentResume(bool log)
{
  zed_remove_file_not_exist_not_error(zed_get_resume_file_path(project.zepPath), log);
}

bool ZedProject::Download::tryStorageFile(size_t, const ZePath &, bool &)
{
  return false; // copies from other projects come with the file operations
}

void ZedProject::Download::removeReadOnlyFromFiles()
{
  for (const ZedZep::File &file : project.zep.files)
  {
    ZePath path(project.gameFolder, file.path);
    struct stat st;
    if (stat(path.str().c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
      chmod(path.str().c_str(), st.st_mode | S_IWUSR);
  }
}

bool ZedProject::Download::getFileIdxToAdd(ZedBitset &marked)
{
  const std::vector<ZedZep::File> &files = project.zep.files;
  marked.resize(files.size());
  if (project.additionalFiles.empty()) return false;
  bool found = false;
  for (size_t i = 0; i < files.size(); i++)
    if (!filesOfInterest.test(i) && project.additionalFiles.count(files[i].path))
    {
      marked.set(i);
      found = true;
    }
  return found;
}

ZePath ZedProject::Download::getTorrentFolder() const
{
  return !project.cacheFolder.str().empty() && !seedOnly ? project.cacheFolder : project.gameFolder;
}
