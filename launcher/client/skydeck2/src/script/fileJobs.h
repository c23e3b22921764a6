// The script API's background file jobs (remove a tree, prune empty folders, zip a folder, clean log folders) and
// the screen resolutions of the X display.
//
// The root functions run on the main thread and start a job in running_threads; a job touches only its own data
// and the file system, and reports through the script callback queue unless scriptStoppedEvt is set. The jobs
// never walk through symbolic links below the folder they are given, and the remove and clean jobs refuse a
// folder that resolves to "/" or to the home folder.
#pragma once

#include <sqrat.h>
#include <squirrel.h>

namespace api
{
// Empties the folder on a worker ("Async remove tree"), then calls callback without arguments.
void removeTree(const char *folder, const Sqrat::Object &callback);
// Removes the empty folders below the folder, deepest first ("Async remove empty subfolders"), then calls
// callback without arguments.
void removeEmptySubfolders(const char *folder, const Sqrat::Object &callback);
// Packs the files below the folder into the zip file on a worker named after its file name, then calls callback
// with true, or false when there was nothing to zip or the archive couldn't be written.
void zipFolder(const char *folder, const char *zipPath, const Sqrat::Object &callback);
// Deletes old, large or surplus files by the rules [folder, days, keep count, max MiB] on one worker ("Obsolete
// log cleaner"); an absent or non-numeric limit means no limit for its pass.
void cleanupLogs(const Sqrat::Object &rules);
// The distinct modes of the default display at or above the minimums, as "%d x %d" strings ordered by width,
// then height; the minimum itself when none is kept.
Sqrat::Object resolutions(HSQUIRRELVM vm, int minWidth, int minHeight);
} // namespace api
