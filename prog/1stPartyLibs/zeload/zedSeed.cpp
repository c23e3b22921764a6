// The forced-seeding and partial-download actions: their resume data, then the ordinary download loop.
#include <zeload/zedDownload.h>

#include <zenmo2/zeDebug.h>

// Prepares resume data, then hands over to Download::action(), the last step of both actions. If
// the seeding data can't be made, the project is terminated instead. The partial download also
// checks its stop event between its longer steps.
void ZedProject::Seed::action()
{
  ZeDebug::out("Creating resume info for forced seeding...");
  project.onState(ZE2_STATE_CHECKING, false);
  project.onProgress(0.0f);
  if (!getSeedingResumeInfo(resumeData, *torrentInfo, filesOfInterest))
  {
    project.onTerminated();
    return;
  }
  Download::action();
}

// toFetch is filled by addAdditionalFiles(), passed through tryUpdatedFiles() and then used by
// calcResumeInfo(), so these calls must keep their order.
void ZedProject::PartialDownload::action()
{
  deleteTorrentResume(true);
  if (stopEvent.check())
  {
    onStop();
    return;
  }
  ZedBitset toFetch;
  if (!addAdditionalFiles(&toFetch))
  {
    ZeDebug::out("Nothing to partial download");
    return;
  }
  ZeDebug::out("Creating resume info for partial download...");
  project.onState(ZE2_STATE_CHECKING, false);
  project.onProgress(0.0f);
  bool copyingReported = false;
  tryUpdatedFiles(toFetch, copyingReported);
  if (stopEvent.check())
  {
    onStop();
    return;
  }
  if (copyingReported)
  {
    project.onProgress(100.0f);
    project.onState(ZE2_STATE_CHECKING, false);
    project.onProgress(0.0f);
  }
  if (stopEvent.check())
  {
    onStop();
    return;
  }
  calcResumeInfo(toFetch);
  Download::action();
}
