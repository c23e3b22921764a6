// The update action and its derived actions: resume data prepared from the manifest difference, copies from other
// projects, then the ordinary download.
#include <zeload/zedDownload.h>
#include <zeload/zedStrings.h>
#include <zeload/zedUtils.h>

#include <zenmo2/zeDebug.h>

bool ZedProject::Update::getResumeInfo(std::vector<char> &out)
{
  if (resumeData.empty()) return false;
  out.swap(resumeData);
  return true;
}

bool ZedProject::Update::calcResumeInfo(const ZedBitset &toFetch)
{
  return checkFilesResume(toFetch, resumeData);
}

void ZedProject::Update::tryUpdatedFiles(ZedBitset &toFetch, bool &copyingReported)
{
  const std::vector<ZedZep::File> &files = project.zep.files;
  ZedStrings list;
  if (files.empty())
  {
    zed_save_file_list(project.zepPath, list);
    return;
  }
  const double step = 100.0 / double(files.size());
  for (size_t i = 0; i < files.size(); i++)
  {
    if (!toFetch.test(i)) continue;
    const ZePath path(project.gameFolder, files[i].path);
    if (stopEvent.check()) return;
    // A copy keeps its bit: the resume data's check hashes it rather than trusting the other project's file.
    if (!tryStorageFile(i, path, copyingReported)) list.strings.push_back(files[i].path.str());
    if (stopEvent.check()) return;
    if (copyingReported) project.onProgress(float(double(i) * step));
  }
  if (!list.strings.empty()) ZeDebug::out("Total %u files to update", list.count());
  zed_save_file_list(project.zepPath, list);
}
