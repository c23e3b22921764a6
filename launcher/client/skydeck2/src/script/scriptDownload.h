// The root functions that control game download projects and the downloader's switches, and the natives around
// them. Main thread only, but check_files_fast.
#pragma once

#include <sqrat.h>

#include <generic/kor_vector.h>
#include <util/kor_string.h>
#include <zenmo2/zePath.h>

#include <vector>

class IScriptCall;

// The shared return buffer of texts made at run time; each writer overwrites it.
extern kor::Vector<char> retBuf;
// Copies text with its zero into retBuf and returns the buffer; an empty or null text gives a static "".
const char *ret_buf(const char *text);
// Copies size bytes and a zero into retBuf and returns the buffer; 0 bytes give a static "".
const char *ret_buf(const char *bytes, size_t size);

// The project's manifest: folder / project with the extension ".zep" in place of the one the project name has.
ZePath getZepPath(const char *folder, const char *project);
// A text, an array of texts (or null when nullAllowed) as text pointers valid while value lives.
bool fillStrArray(const Sqrat::Object &value, std::vector<const char *> &out, bool nullAllowed);
// Starts the fast check: with call 0 at once; without one it waits for the result: 1 good, 0 broken, 2 failed.
// On the main thread the wait would never end, so it returns 2 at once.
int check_files_fast(const char *folder, const char *project, IScriptCall *call);
// A macOS bundle layout; nothing reads it on this platform.
void set_mac_game_folder(const char *root, const char *name, const char *resName);

// The manifest files table of the project in vm, or null.
Sqrat::Object zep_files_table(HSQUIRRELVM vm, const char *folder, const char *project);

namespace api
{
void downloadFiles(const char *folder, const char *project, const Sqrat::Object &progress, const Sqrat::Object &state,
                   const Sqrat::Object &done, const Sqrat::Object &error, const Sqrat::Object &status,
                   const Sqrat::Object &pack);
void updateGameVersion(const char *folder, const char *project, const Sqrat::Object &callbacks);
void checkFilesFast(const char *folder, const char *project, const Sqrat::Object &progress, const Sqrat::Object &result,
                    const Sqrat::Object &afterBroken);
void uninstallGame(const char *folder, const char *project, const Sqrat::Object &progress, const Sqrat::Object &done,
                   const Sqrat::Object &error);
void forceSeeding(const char *folder, const char *project, const Sqrat::Object &status);
void purifyGame(const char *folder, const char *project, const Sqrat::Object &masks, const Sqrat::Object &ignoreMasks,
                const Sqrat::Object &done);
void updateZep(const char *folder, const char *project, const char *tag, const Sqrat::Object &progress,
               const Sqrat::Object &state, const Sqrat::Object &done, const Sqrat::Object &error);
void stopDownload(const char *folder, const char *project);
bool pauseDownload(const char *folder, const char *project);
bool resumeDownload(const char *folder, const char *project);

bool checkZepSign(const char *folder, const char *project, const char *key);
bool zepExist(const char *folder, const char *project);
const char *getErrorDesc(const char *folder, const char *project);
// getZepFiles(folder, project), bound over its machine.
inline auto getZepFiles(HSQUIRRELVM vm)
{
  return [vm](const char *folder, const char *project) { return ::zep_files_table(vm, folder, project); };
}
SQInteger getPackFilesSize(const char *folder, const char *project, const char *pack);
SQInteger getPacksFilesSize(const char *folder, const char *project, const Sqrat::Object &packs);
void setPackPriority(const char *folder, const char *project, const char *pack, unsigned priority);
void enableContentPack(const char *folder, const char *project, const char *pack);
void enableContentPacks(const char *folder, const char *project);
void addCleanupMask(const char *folder, const char *project, const Sqrat::Object &masks);
void addCleanupIgnoreMask(const char *folder, const char *project, const Sqrat::Object &masks);
void resetFastCheckResult(const char *folder, const char *project);
void forceFileTimeInFastCheck(const char *folder, const char *project);
void ignoreFileTimeInFastCheck(const char *folder, const char *project);

void setDHT(bool on);
void setUTP(bool on);
void setPeerExchange(bool on);
void setDownloadLimit(unsigned limit);
void setUploadLimit(unsigned limit);
bool forceAddPeer(const char *address, int port);
void forceHttpSeed(const Sqrat::Object &seeds);
void setSeedingOn(bool on);

SQInteger getRespatchStep(HSQUIRRELVM vm);
const char *getGameDir();
} // namespace api
