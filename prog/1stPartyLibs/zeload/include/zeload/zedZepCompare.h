// The manifest comparison: after a manifest change, the paths that still differ from the new manifest are reported,
// counting the renames the update will make; and those renames: files whose content moved to another path are moved
// on disk instead of being fetched again.
#pragma once

#include <zeload/zedProject.h>

#include <vector>

class ZedProject::ZepCompare : public ZedProject::Action
{
public:
  explicit ZepCompare(ZedProject &project) : Action(project, ".zep diff") {}

  // Reports the paths still to update, once the renames are done, through onOldZepUpdateFiles (null without an old
  // manifest); changes nothing on disk. A stop ends the run without a report.
  void action() override;
};

// One rename of a manifest change: new file `file` takes the content of old file `old`, which lies at `from`.
struct ZedRename
{
  uint32_t file, old;
  ZePath from;
};

// The renames of a manifest change: the files of `changed` (from the action's diffFromOldZep against `old`) whose
// content the old manifest lists under another path, in the game folder. With `apply` each is moved to its new
// path (given the new manifest's time when its time was the old one's), staged where a target is another rename's
// source, and a stage a killed run left is taken up; the renames done are given (`from` their new place). Without
// `apply` nothing on disk changes: the renames that would run are given. A stop ends the moves; those done stay.
std::vector<ZedRename> zed_rename_files(ZedProject::Action &action, const ZedBitset &changed, const ZedZep &old,
                                        bool apply);

// Where a move's source waits while the moves that replace its path run: beside it, dot-prefixed, fixed suffix.
ZePath zed_move_stage_path(const ZePath &path);
