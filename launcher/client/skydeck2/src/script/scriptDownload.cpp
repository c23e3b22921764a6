// The download-control root functions: project actions through their wrappers, settings and queries straight to
// the downloader project, the downloader's switches, and the manifest files table.
#include "scriptDownload.h"

#include "scriptApi.h"

#include "../downloaderProject/downloaderProject.h"
#include "../shellState.h"

#include <zipSign.h>

#include <debug/kor_log.h>
#include <osApiWrappers/kor_threadId.h>
#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zeFs.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

// Natives that return run-time text, such as getErrorDesc and getGameDir, hand out a pointer into
// this one buffer, so a result must be used or copied before the next non-empty ret_buf call.
kor::Vector<char> retBuf;

namespace
{
std::string macGameRootFolder, macGameFolder, macResName;

// Null counts as empty, so callers may test arguments that scripts left out.
bool empty(const char *text)
{
  return !text || !*text;
}

// The text of a string value; valid while the value lives.
const char *text_of(const Sqrat::Object &value)
{
  HSQUIRRELVM vm = value.GetVM();
  // Stays "" when the value is not a string, because a failed sq_getstring leaves the pointer
  // alone. On success the characters belong to the string object, which value keeps alive after
  // the pop.
  const SQChar *text = "";
  sq_pushobj(vm, value.GetObject());
  sq_getstring(vm, -1, &text);
  sq_poptop(vm);
  return text;
}

SQInteger array_size(const Sqrat::Object &array)
{
  HSQUIRRELVM vm = array.GetVM();
  sq_pushobj(vm, array.GetObject());
  const SQInteger n = sq_getsize(vm, -1);
  sq_poptop(vm);
  return n;
}

// Logs the action's line; false, with "Wrong function parameters", when either text is empty.
bool action_args(const char *line, const char *folder, const char *project)
{
  // Logged before the check, so a refused action leaves both its own line and the error in the
  // log.
  logdbg("%s", line);
  if (!empty(folder) && !empty(project)) return true;
  logdbg("Wrong function parameters");
  return false;
}

// Takes the folder first while getProject takes the project first; keep the swap. Callers
// dereference the result without a test, so they rely on getProject giving a wrapper for every
// pair.
DownloaderProject *resolve(const char *folder, const char *project)
{
  return proj_mgr.getProject(project, folder);
}

// The downloader project of (folder, project) when both texts are set and it has one.
IZenmo2DownloaderProject *settings_project(const char *folder, const char *project)
{
  // Tested before resolve so that blank names never reach the project manager. A null result
  // therefore means either a blank name or a wrapper that has no downloader project.
  if (empty(folder) || empty(project)) return nullptr;
  return resolve(folder, project)->project;
}

// The member `name` of table, or null.
Sqrat::Object member(const Sqrat::Object &table, const char *name)
{
  // The callbacks argument may be any script value, so its type is tested before it is indexed.
  if (table.GetType() != OT_TABLE) return Sqrat::Object(HSQOBJECT{}, table.GetVM());
  return table.GetSlot(name);
}

// Calls each(text, vm) for every element of array converted as tostring does.
template <class F> void each_tostring(const Sqrat::Object &array, F each)
{
  HSQUIRRELVM vm = array.GetVM();
  sq_pushobj(vm, array.GetObject());
  const SQInteger n = sq_getsize(vm, -1);
  for (SQInteger i = 0; i < n; i++)
  {
    sq_pushinteger(vm, i);
    // On failure sq_rawget has already taken the key off the stack, so going on without a pop
    // keeps the stack balanced.
    if (SQ_FAILED(sq_rawget(vm, -2))) continue;
    const SQChar *text = nullptr;
    // sq_tostring pushes the converted text above the element, hence two pops per round. The text
    // may die with the first pop, so each must copy what it wants to keep.
    if (SQ_SUCCEEDED(sq_tostring(vm, -1)))
    {
      if (SQ_SUCCEEDED(sq_getstring(vm, -1, &text))) each(text);
      sq_poptop(vm);
    }
    sq_poptop(vm);
  }
  sq_poptop(vm);
}

// Calls each(text) for a text, or for every text element of an array.
template <class F> void each_text(const Sqrat::Object &masks, F each)
{
  // A single text is treated like an array of one; a value that is neither text nor array is
  // ignored without a log line.
  if (masks.GetType() == OT_STRING)
  {
    each(text_of(masks));
    return;
  }
  if (masks.GetType() != OT_ARRAY) return;
  HSQUIRRELVM vm = masks.GetVM();
  sq_pushobj(vm, masks.GetObject());
  const SQInteger n = sq_getsize(vm, -1);
  for (SQInteger i = 0; i < n; i++)
  {
    sq_pushinteger(vm, i);
    const SQChar *text = nullptr;
    if (SQ_SUCCEEDED(sq_rawget(vm, -2)))
    {
      // Elements of other kinds are skipped, not converted as in each_tostring and not refused as
      // in fillStrArray: ["*.log", 5] leads to one call.
      if (sq_gettype(vm, -1) == OT_STRING && SQ_SUCCEEDED(sq_getstring(vm, -1, &text))) each(text);
      sq_poptop(vm);
    }
  }
  sq_poptop(vm);
}

// Pops the stack top into a handle.
Sqrat::Object pop_object(HSQUIRRELVM vm)
{
  HSQOBJECT o;
  sq_getstackobj(vm, -1, &o);
  // The handle takes its own reference before the pop; popping first could free a value that only
  // the stack held.
  Sqrat::Object result(o, vm);
  sq_poptop(vm);
  return result;
}

// Expects the table on the stack top. With key and value pushed it sits at -3, and sq_newslot
// removes both, so the table is on top again for the next slot.
void new_slot_int(HSQUIRRELVM vm, const char *key, SQInteger value)
{
  sq_pushstring(vm, key, -1);
  sq_pushinteger(vm, value);
  sq_newslot(vm, -3, SQFalse);
}

// Same stack rule as new_slot_int; a null value is stored as "", so the slot is always a text.
void new_slot_text(HSQUIRRELVM vm, const char *key, const char *value)
{
  sq_pushstring(vm, key, -1);
  sq_pushstring(vm, value ? value : "", -1);
  sq_newslot(vm, -3, SQFalse);
}
} // namespace

const char *ret_buf(const char *text)
{
  // Null becomes size 0, which the other overload answers before it touches bytes.
  return ret_buf(text, text ? strlen(text) : 0);
}

const char *ret_buf(const char *bytes, size_t size)
{
  // Returns without writing, so an earlier text in retBuf survives an empty result.
  if (!size) return "";
  // One byte more for the zero: "abc" has size 3, takes 4 bytes and gets its zero at index 3. The
  // resize may move the storage, so bytes must not point into retBuf itself.
  retBuf.resize(size + 1);
  memcpy(retBuf.data(), bytes, size);
  retBuf[size] = 0;
  return retBuf.data();
}

ZePath getZepPath(const char *folder, const char *project)
{
  // Both texts must be non-null; updateZep and checkZepSign test them before they call this.
  ZePath path{std::string(folder)};
  path.append(project);
  // The extension is replaced, not added: project "a.b" gives "a.zep", so names that differ only
  // in their extension share one manifest path.
  path.setExt(".zep");
  return path;
}

bool fillStrArray(const Sqrat::Object &value, std::vector<const char *> &out, bool nullAllowed)
{
  out.clear();
  const char *suffix = "";
  switch (value.GetType())
  {
  case OT_NULL:
    // Success with out empty: null means no masks.
    if (nullAllowed) return true;
    break;
  case OT_STRING:
    out.push_back(text_of(value));
    return true;
  case OT_ARRAY:
  {
    HSQUIRRELVM vm = value.GetVM();
    sq_pushobj(vm, value.GetObject());
    const SQInteger n = sq_getsize(vm, -1);
    // The slots start as null pointers and are filled by index; a failure clears the whole list,
    // so no caller sees a half-filled one.
    out.resize(size_t(n));
    bool ok = true;
    for (SQInteger i = 0; i < n && ok; i++)
    {
      sq_pushinteger(vm, i);
      const SQChar *text = nullptr;
      ok = SQ_SUCCEEDED(sq_rawget(vm, -2));
      if (ok)
      {
        // The first element that is not a text ends the loop and refuses the whole array: ["a", 5,
        // "b"] gives false and an empty out. The pointers outlast the pop because the array still
        // holds the strings.
        ok = sq_gettype(vm, -1) == OT_STRING && SQ_SUCCEEDED(sq_getstring(vm, -1, &text));
        sq_poptop(vm);
      }
      out[size_t(i)] = text;
    }
    sq_poptop(vm);
    if (ok) return true;
    logdbg("File mask must be string");
    out.clear();
    return false;
  }
  default:
    suffix = nullAllowed ? " or null" : "";
  }
  logdbg("Ignore mask must be array or string%s", suffix);
  return false;
}

int check_files_fast(const char *folder, const char *project, IScriptCall *call)
{
  if (!call && is_main_thread())
  {
    // The result arrives only through the main loop's poll, which a wait here would block forever.
    logdbg("check_files_fast would block the main loop");
    return 2;
  }
  DownloaderProject *wrapper = resolve(folder, project);
  if (call)
  {
    // The outcome goes to call; the 0 returned below only says that the check was started, not
    // that files are broken.
    wrapper->checkFastScriptCb(call);
    return 0;
  }
  // The check holds a pointer to this local, so the function must not return before the result has
  // arrived; a time limit on the wait would leave that pointer dangling.
  SyncScriptCall sync;
  wrapper->checkFastScriptCb(&sync);
  sync.done.wait(-1);
  return sync.result;
}

void set_mac_game_folder(const char *root, const char *name, const char *resName)
{
  if (empty(root) || empty(resName)) return;
  // Root "Game.app" and name "data" give "../Game.app" and "../Game.app/Contents/Resources/data";
  // a null name leaves the second path ending in a slash.
  macGameRootFolder = std::string("../") + root;
  macGameFolder = macGameRootFolder + "/Contents/Resources/" + (name ? name : "");
  macResName = resName;
}

// Builds { files = [...], packs = { pack = [file indexes] }, size = { pack = bytes } } on the
// machine's stack. The result table stays at the bottom while each section pushes its key, builds
// its value and closes with sq_newslot; pop_object then leaves the stack as it was.
Sqrat::Object zep_files_table(HSQUIRRELVM vm, const char *folder, const char *project)
{
  IZenmo2DownloaderProject *zp = resolve(folder, project)->project;
  IZenmo2Zep *zep = zp ? zp->getZep() : nullptr;
  if (!zep)
  {
    sq_pushnull(vm);
    return pop_object(vm);
  }
  // Gathered during the files loop and turned into tables afterwards, since the stack is busy with
  // the files array until then.
  std::map<std::string, std::vector<SQInteger>> packFiles;
  std::map<std::string, int64_t> packSizes;
  int64_t outside = 0;
  // Kept apart from the sum, so that files outside packs with a total of 0 bytes still get their
  // "-" entry.
  bool anyOutside = false;

  sq_newtableex(vm, 3);
  sq_pushstring(vm, "files", -1);
  const unsigned n = zep->getFileCount();
  // Created at full length because sq_set can only replace existing array elements, not add new
  // ones.
  sq_newarray(vm, n);
  for (unsigned i = 0; i < n; i++)
  {
    const IZenmo2ZepFile *file = zep->getFile(i);
    sq_pushinteger(vm, i);
    sq_newtableex(vm, 5);
    new_slot_text(vm, "path", file->getPath());
    new_slot_text(vm, "hash", file->getHash());
    new_slot_int(vm, "size", file->getSize());
    new_slot_int(vm, "status", file->getStatus());
    // The key is left out for -1, so scripts must test for its presence.
    if (file->getZipIdx() != -1) new_slot_int(vm, "zip_idx", file->getZipIdx());
    sq_set(vm, -3);

    IZenmo2Strings *packs = file->getPacks();
    if (!packs)
    {
      // The totals add up unpacked sizes, while a file's own "size" slot holds getSize(), so the
      // two need not agree.
      outside += file->getUnpackedSize();
      anyOutside = true;
      continue;
    }
    for (unsigned p = 0; p < packs->count(); p++)
    {
      const char *pack = packs->get(p);
      // A file counts fully in each of its packs: file 4 with 100 bytes in "base" and "hd" puts
      // index 4 and 100 bytes under both, so pack sizes can add up to more than the whole.
      packFiles[pack].push_back(i);
      packSizes[pack] += file->getUnpackedSize();
    }
    // Released only now, as pack points into the list; the maps keep their own copies of the
    // names.
    packs->free();
  }
  sq_newslot(vm, -3, SQFalse);

  sq_pushstring(vm, "packs", -1);
  sq_newtableex(vm, SQInteger(packFiles.size()));
  for (const auto &[pack, indexes] : packFiles)
  {
    sq_pushstring(vm, pack.c_str(), SQInteger(pack.size()));
    sq_newarray(vm, SQInteger(indexes.size()));
    for (size_t k = 0; k < indexes.size(); k++)
    {
      sq_pushinteger(vm, SQInteger(k));
      sq_pushinteger(vm, indexes[k]);
      sq_set(vm, -3);
    }
    sq_newslot(vm, -3, SQFalse);
  }
  sq_newslot(vm, -3, SQFalse);

  sq_pushstring(vm, "size", -1);
  // One place more than there are packs, for the "-" entry.
  sq_newtableex(vm, SQInteger(packSizes.size() + 1));
  for (const auto &[pack, size] : packSizes)
  {
    sq_pushstring(vm, pack.c_str(), SQInteger(pack.size()));
    sq_pushinteger(vm, size);
    sq_newslot(vm, -3, SQFalse);
  }
  if (anyOutside) new_slot_int(vm, "-", outside);
  sq_newslot(vm, -3, SQFalse);

  // Freed after the last use of its files; their texts were copied into script strings.
  zep->free();
  return pop_object(vm);
}

namespace api
{
void downloadFiles(const char *folder, const char *project, const Sqrat::Object &progress, const Sqrat::Object &state,
                   const Sqrat::Object &done, const Sqrat::Object &error, const Sqrat::Object &status,
                   const Sqrat::Object &pack)
{
  if (!action_args("Download files", folder, project)) return;
  // The callback order here is progress, done, error, state, status, pack, which differs from the
  // parameter order; all are script objects, so the compiler would not notice a mix-up.
  resolve(folder, project)->download({progress, done, error, state, status, pack});
}

void updateGameVersion(const char *folder, const char *project, const Sqrat::Object &callbacks)
{
  if (!action_args("Update files", folder, project)) return;
  resolve(folder, project)
      ->update({member(callbacks, "progress"), member(callbacks, "done"), member(callbacks, "error"),
                member(callbacks, "state"), member(callbacks, "status"), member(callbacks, "pack")});
}

void checkFilesFast(const char *folder, const char *project, const Sqrat::Object &progress, const Sqrat::Object &result,
                    const Sqrat::Object &afterBroken)
{
  if (!action_args("Fast files check", folder, project)) return;
  resolve(folder, project)->checkFast(progress, result, afterBroken);
}

void uninstallGame(const char *folder, const char *project, const Sqrat::Object &progress, const Sqrat::Object &done,
                   const Sqrat::Object &error)
{
  if (!action_args("Uninstall files", folder, project)) return;
  resolve(folder, project)->uninstall(progress, done, error);
}

void forceSeeding(const char *folder, const char *project, const Sqrat::Object &status)
{
  if (!action_args("Forced seeding", folder, project)) return;
  resolve(folder, project)->seed(status);
}

void purifyGame(const char *folder, const char *project, const Sqrat::Object &masks, const Sqrat::Object &ignoreMasks,
                const Sqrat::Object &done)
{
  if (!action_args("Purify", folder, project)) return;
  // An empty array ends the action quietly: done is not called. Without this test fillStrArray
  // would accept it and purify would run with no masks.
  if (masks.GetType() == OT_ARRAY && array_size(masks) == 0) return;
  std::vector<const char *> maskList, ignoreList;
  // Masks are required, so null is refused with a log line; for the ignore masks below null is
  // fine and gives an empty list.
  if (!fillStrArray(masks, maskList, false)) return;
  if (!fillStrArray(ignoreMasks, ignoreList, true)) return;
  resolve(folder, project)
      ->purify(done, maskList.data(), uint32_t(maskList.size()), ignoreList.data(), uint32_t(ignoreList.size()));
}

void updateZep(const char *folder, const char *project, const char *tag, const Sqrat::Object &progress,
               const Sqrat::Object &state, const Sqrat::Object &done, const Sqrat::Object &error)
{
  if (!action_args("Update .zep", folder, project)) return;
  resolve(folder, project)
      ->updateZep(getZepPath(folder, project), project, tag ? tag : "", progress, done, error, state);
}

void stopDownload(const char *folder, const char *project)
{
  // Goes to the wrapper, not to its downloader project as pause and resume do, so it also reaches
  // a wrapper that has no project.
  resolve(folder, project)->stop();
}

bool pauseDownload(const char *folder, const char *project)
{
  IZenmo2DownloaderProject *zp = resolve(folder, project)->project;
  // False means either that there is no downloader project or that it did not pause.
  return zp && zp->pause();
}

bool resumeDownload(const char *folder, const char *project)
{
  IZenmo2DownloaderProject *zp = resolve(folder, project)->project;
  return zp && zp->resume();
}

bool checkZepSign(const char *folder, const char *project, const char *key)
{
  // A missing argument gives the same false as a failed signature check, with no log line to tell
  // them apart.
  if (empty(folder) || empty(project) || empty(key)) return false;
  return zepsign_check(getZepPath(folder, project), key);
}

bool zepExist(const char *folder, const char *project)
{
  IZenmo2DownloaderProject *zp = settings_project(folder, project);
  // Looks at the path the downloader project reports, not at the one getZepPath builds.
  return zp && ZeFs::fileExists(ZePath(std::string(zp->getZepPath())));
}

const char *getErrorDesc(const char *folder, const char *project)
{
  IZenmo2DownloaderProject *zp = resolve(folder, project)->project;
  return ret_buf(zp ? zp->getErrorDesc() : nullptr);
}

SQInteger getPackFilesSize(const char *folder, const char *project, const char *pack)
{
  if (empty(pack)) return 0;
  IZenmo2DownloaderProject *zp = settings_project(folder, project);
  return zp ? zp->getPackFilesSize(pack) : 0;
}

SQInteger getPacksFilesSize(const char *folder, const char *project, const Sqrat::Object &packs)
{
  if (empty(folder) || empty(project) || packs.GetType() != OT_ARRAY) return 0;
  // The set copies the texts, which each_tostring only lends, and drops repeats so that no pack is
  // counted twice: ["hd", "hd", ""] asks for "hd" alone.
  std::set<std::string> names;
  each_tostring(packs,
                [&](const char *text)
                {
                  if (*text) names.insert(text);
                });
  IZenmo2DownloaderProject *zp = resolve(folder, project)->project;
  if (!zp) return 0;
  std::vector<const char *> list;
  list.reserve(names.size());
  // These pointers lead into names, which must stay unchanged until the size call returns.
  for (const std::string &name : names) list.push_back(name.c_str());
  return zp->getPacksFilesSize(list.data(), uint32_t(list.size()));
}

void setPackPriority(const char *folder, const char *project, const char *pack, unsigned priority)
{
  if (empty(pack)) return;
  if (IZenmo2DownloaderProject *zp = settings_project(folder, project)) zp->setPackPriority(pack, priority);
}

void enableContentPack(const char *folder, const char *project, const char *pack)
{
  if (empty(pack)) return;
  if (IZenmo2DownloaderProject *zp = settings_project(folder, project)) zp->enablePack(pack);
}

void enableContentPacks(const char *folder, const char *project)
{
  IZenmo2DownloaderProject *zp = settings_project(folder, project);
  if (!zp) return;
  // The packs folder lies beside the executable; the folder argument only selects the project.
  const ZePath content = ZePath::combine(ZeFs::getCurrentExePath().base(), "content");
  zp->setPacksFolder(content.str().c_str());
}

void addCleanupMask(const char *folder, const char *project, const Sqrat::Object &masks)
{
  IZenmo2DownloaderProject *zp = settings_project(folder, project);
  if (zp) each_text(masks, [zp](const char *text) { zp->addCleanupMask(text); });
}

void addCleanupIgnoreMask(const char *folder, const char *project, const Sqrat::Object &masks)
{
  IZenmo2DownloaderProject *zp = settings_project(folder, project);
  if (zp) each_text(masks, [zp](const char *text) { zp->addCleanupIgnoreMask(text); });
}

void resetFastCheckResult(const char *folder, const char *project)
{
  if (IZenmo2DownloaderProject *zp = settings_project(folder, project)) zp->resetFastCheckResult();
}

void forceFileTimeInFastCheck(const char *folder, const char *project)
{
  // settings_project makes the same test but silently; it is repeated here for the log line.
  if (empty(folder) || empty(project))
  {
    logdbg("Wrong function parameters");
    return;
  }
  if (IZenmo2DownloaderProject *zp = settings_project(folder, project))
    zp->setFileTimeInFastCheck(IZenmo2DownloaderProject::FastCheckFileTime::FORCE);
}

void ignoreFileTimeInFastCheck(const char *folder, const char *project)
{
  if (empty(folder) || empty(project))
  {
    logdbg("Wrong function parameters");
    return;
  }
  // Changes the same setting as forceFileTimeInFastCheck, to the opposite value.
  if (IZenmo2DownloaderProject *zp = settings_project(folder, project))
    zp->setFileTimeInFastCheck(IZenmo2DownloaderProject::FastCheckFileTime::IGNORE);
}

void setDHT(bool on)
{
  // Without a downloader the value is dropped, not remembered, so scripts must set it again once
  // one exists; the switches and limits below work the same way.
  if (zeload) zeload->setDHT(on);
}

void setUTP(bool on)
{
  if (zeload) zeload->setUTP(on);
}

void setPeerExchange(bool on)
{
  if (zeload) zeload->setPeerExchange(on);
}

void setDownloadLimit(unsigned limit)
{
  if (zeload) zeload->setDownloadLimit(limit);
}

void setUploadLimit(unsigned limit)
{
  if (zeload) zeload->setUploadLimit(limit);
}

bool forceAddPeer(const char *address, int port)
{
  if (empty(address) || port == 0 || !zeload) return false;
  zeload->addPeer(address, port);
  // True says that the address was handed over, not that a peer was reached.
  return true;
}

void forceHttpSeed(const Sqrat::Object &seeds)
{
  if (!zeload) return;
  if (seeds.GetType() == OT_STRING)
    zeload->forceHttpSeed(text_of(seeds));
  else if (seeds.GetType() == OT_ARRAY)
    each_tostring(seeds, [](const char *text) { zeload->forceHttpSeed(text); });
}

void setSeedingOn(bool on)
{
  // Set on the project manager, hence no folder or project argument.
  proj_mgr.setSeedAfterDownload(on);
}

SQInteger getRespatchStep(HSQUIRRELVM vm)
{
  // Builds [step, count] in that order; each append takes the number off the stack and leaves the
  // array on top. The 1 returned tells the machine that the top value is the result.
  sq_newarray(vm, 0);
  sq_pushinteger(vm, SQInteger(respatch_step.load()));
  sq_arrayappend(vm, -2);
  sq_pushinteger(vm, SQInteger(respatch_step_cnt.load()));
  sq_arrayappend(vm, -2);
  return 1;
}

const char *getGameDir()
{
  // The path text is a temporary of this statement, so it must be copied into retBuf before it can
  // be returned.
  return ret_buf(ZeFs::getCurrentExePath().base().str().c_str());
}
} // namespace api
