// The manifest comparison: after a manifest change, files whose content moved to another path are moved on disk
// instead of being fetched again, and the paths that still differ from the new manifest are reported.
#pragma once

#include <zeload/zedProject.h>

class ZedProject::ZepCompare : public ZedProject::Action
{
public:
  explicit ZepCompare(ZedProject &project) : Action(project, ".zep diff") {}

  // Moves the renamed files, then reports the paths still to update through onOldZepUpdateFiles (null without an
  // old manifest). A stop ends the run without a report; the moves done stay.
  void action() override;
};

// Where a move's source waits while the moves that replace its path run: beside it, dot-prefixed, fixed suffix.
ZePath zed_move_stage_path(const ZePath &path);
