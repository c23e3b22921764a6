// Purify: removes from the game folder what the manifest does not account for, either everything not kept (the
// plain form) or what cleanup masks name (the extended form).
#pragma once

#include <zeload/zedProject.h>

#include <set>
#include <string>

class ZedProject::Purify : public ZedProject::Action
{
public:
  // The plain form: deletes every file and empty folder that is neither a manifest file, nor unpacked from one,
  // nor a keep path (relative to the game folder, or absolute), nor one of the project's own side files.
  Purify(ZedProject &project, const std::set<ZePath> &keepPaths);
  // The extended form: deletes the files and empty folders matching a cleanup mask and no ignore mask, never a
  // manifest file, a file unpacked from one, the manifest copies or the running program.
  Purify(ZedProject &project, const std::set<ZePath> &cleanupMasks, const std::set<ZePath> &ignoreMasks);

  // The manifest and the files of interest: every enabled file, also in changed-files-only mode.
  bool init() override;
  // Reports progress 0 and 100, then the paths that could not go (as broken files) or onPurifyDone.
  void action() override;
  // Keeps an unpacked entry's target and its folders; unpacks nothing.
  bool onZipFile(zip_file *entry, const ZePath &target, const struct zip_stat &record,
                 IZenmo2DownloaderProjectCB::UnpackType type) override;

  // The plain pass: appends to `list` the files that could not be deleted.
  void purifyAll(ZedStrings &list);
  // The extended pass: appends to `list` the files and empty folders that could not be deleted.
  void purifyFiltered(ZedStrings &list);
  // The files and the folders below the game folder, relative to it, that a cleanup mask and no ignore mask
  // matches, from one walk. Symbolic links are files of their own, never entered.
  void findPurifyCandidates(std::set<ZePath> &files, std::set<ZePath> &folders);

  std::set<ZePath> keepFiles;   // full paths
  std::set<ZePath> keepFolders; // full paths of every folder on the way to a kept path
  std::set<std::string> cleanupMasks;
  std::set<std::string> ignoreMasks;
  const bool extended;
};
