// The fast check: sizes and times of the installed files against the manifest, zip-packed files entry by entry
// (repaired where they differ), and pack requests without their version file.
#pragma once

#include <zeload/zedProject.h>

class ZedStrings;

class ZedProject::CheckFast : public ZedProject::Action
{
public:
  explicit CheckFast(ZedProject &project) : Action(project, "Fast files check") {}

  // Reports the broken files (or none), writes the statuses and the project's fast-check result.
  void action() override;
  // Check mode: the entry's file must match its size, CRC and time; unpack mode: the entry is written.
  bool onZipFile(zip_file *entry, const ZePath &target, const struct zip_stat &record,
                 IZenmo2DownloaderProjectCB::UnpackType type) override;
  // Lists the files of enabled packs requested by a ".rq2" without its version file; writes the version file of
  // such a pack without files. False when stopped.
  bool rq2FilesCheck(ZedStrings &list);

  bool unpackMode = false;
};
