// A test action: the renames an update makes, on their own (the comparison with the old manifest, then the moves),
// ended with onTerminated.
#pragma once

#include <zeload/zedProject.h>
#include <zeload/zedZepCompare.h>

class RenamesAction : public ZedProject::Action
{
public:
  explicit RenamesAction(ZedProject &project) : Action(project, "renames") {}

  void action() override
  {
    ZedBitset changed;
    ZedZep old;
    if (diffFromOldZep(changed, &old)) zed_rename_files(*this, changed, old, true);
    project.onTerminated();
  }
};
