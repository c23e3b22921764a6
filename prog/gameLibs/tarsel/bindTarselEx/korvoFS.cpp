// The script modules "korvo.fs" and "korvo.fs.vrom" over the engine's file layer.
#include <bindTarselEx/korvoFS.h>

#include <bindTarselEx/sqModulesKorvoFileAccess.h>

#include <debug/kor_assert.h>
#include <ioSys/kor_fileIo.h>
#include <ioSys/kor_vromfsLoad.h>
#include <osApiWrappers/kor_direct.h>
#include <osApiWrappers/kor_files.h>
#include <osApiWrappers/kor_findFiles.h>
#include <osApiWrappers/kor_folderListing.h>
#include <osApiWrappers/kor_namedMounts.h>
#include <sqmodules.h>
#include <sqrat.h>
#include <sqstdaux.h>
#include <util/kor_string.h>

#include <climits>
#include <cstring>

namespace
{
// Gives scripts file and folder operations in two native modules: one for general file access, one
// limited to vromfs queries. Simple operations are bound straight to engine functions, while the
// rest are handlers that read the VM stack, call the file layer and push one result. Folder scans
// share scan(), which takes its settings from an options table, and both text readers share
// read_text(), differing only in open flags. The handlers keep no state of their own. Failed reads
// and writes of text raise script errors, whereas stat() answers null.
bool is_path_absolute(const char *path)
{
  if (path[0] == '%') return false;
  if ((path[0] == '\\' && path[1] == '\\') || path[0] == '/') return true;
  return strncmp(path, "asset://", 8) == 0;
}

// Pushes the value of key in the table at idx (an ordinary get); false, with nothing pushed, when it is missing.
bool push_option(HSQUIRRELVM vm, SQInteger idx, const char *key)
{
  // idx must be an absolute position: the key pushed here would shift a negative one.
  sq_pushstring(vm, key, -1);
  return SQ_SUCCEEDED(sq_get(vm, idx));
}

// def stands in only for a missing key; a present value of whatever type is converted by
// sq_tobool.
bool bool_option(HSQUIRRELVM vm, SQInteger idx, const char *key, bool def)
{
  if (!push_option(vm, idx, key)) return def;
  SQBool b = SQFalse;
  sq_tobool(vm, -1, &b);
  sq_poptop(vm);
  return b;
}

String string_option(HSQUIRRELVM vm, SQInteger idx, const char *key, const char *def)
{
  String value(def);
  if (!push_option(vm, idx, key)) return value;
  const SQChar *text = nullptr;
  // A value that isn't a string quietly leaves def in place. The text is copied into value before
  // the pop.
  if (sq_gettype(vm, -1) == OT_STRING && SQ_SUCCEEDED(sq_getstring(vm, -1, &text))) value = text;
  sq_poptop(vm);
  return value;
}

// True for "." and ".." only; names such as ".git" or "..." are ordinary entries.
bool is_dot_entry(const char *name)
{
  return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

// Appends "folder/name" of every real subfolder, each followed directly by its own subfolders when recursive. A
// folder's entries are collected and its search closed before descending, so depth never exhausts the searches.
void list_directories(kor::Vector<SimpleString> &out, const char *folder, bool recursive)
{
  String mask;
  mask.printf(0, "%s/*", folder);
  // A cut mask would list another folder, so a folder whose mask doesn't fit the search record lists nothing.
  if (mask.length() >= int(sizeof(alefind_t::mask))) return;
  kor::Vector<SimpleString> found;
  alefind_t find;
  if (kd_find_first(mask.str(), KD_ATTR_FOLDER, &find)) do
    {
      // Files are dropped here, and so are "." and "..", which would make the recursion go round
      // in circles. In a do-while, continue still evaluates the condition, so the search moves on.
      if (!(find.attr & KD_ATTR_FOLDER) || is_dot_entry(find.name)) continue;
      String path;
      path.printf(0, "%s/%s", folder, find.name);
      found.push_back(SimpleString(path.str()));
    } while (kd_find_next(&find));
  kd_find_close(&find);
  // If "a" holds b and d, and b holds c, the result is a/b, a/b/c, a/d, given that the search
  // reports b before d.
  for (SimpleString &path : found)
  {
    out.push_back(path);
    if (recursive) list_directories(out, path.str(), true);
  }
}

// A folder scan by the options table at stack position 2; vromfs and realfs are read only when `read_sources`.
SQInteger scan(HSQUIRRELVM vm, bool vromfs, bool realfs, bool read_sources)
{
  if (read_sources)
  {
    vromfs = bool_option(vm, 2, "vromfs", true);
    realfs = bool_option(vm, 2, "realfs", true);
  }
  const bool recursive = bool_option(vm, 2, "recursive", true);
  const String root = string_option(vm, 2, "root", ".");
  const String suffix = string_option(vm, 2, "files_suffix", "");
  const bool directoriesOnly = bool_option(vm, 2, "directories_only", false);

  kor::Vector<SimpleString> list;
  if (directoriesOnly)
  {
    // Folders are listed from the real file system only, so files_suffix has no effect here and a
    // scan without realfs gives an empty array.
    if (realfs) list_directories(list, root.str(), recursive);
  }
  else
    find_files_in_folder(list, root.str(), suffix.str(), vromfs, realfs, recursive);

  sq_newarray(vm, SQInteger(list.size()));
  for (uint32_t i = 0; i < list.size(); i++)
  {
    sq_pushinteger(vm, SQInteger(i));
    sq_pushstring(vm, list[i].str(), -1);
    // Takes the index and the string off the stack, leaving the array on top for the next round
    // and as the return value.
    sq_rawset(vm, -3);
  }
  return 1;
}

SQInteger scan_folder(HSQUIRRELVM vm)
{
  return scan(vm, true, true, true);
}

SQInteger scan_vrom_folder(HSQUIRRELVM vm)
{
  // Passing false for read_sources keeps a script from switching real files on through the options
  // table.
  return scan(vm, true, false, false);
}

void set_bool(HSQUIRRELVM vm, const char *key, bool value)
{
  sq_pushstring(vm, key, -1);
  sq_pushbool(vm, value);
  // Expects the table on top of the stack; with key and value pushed it sits at -3, and the call
  // pops both again.
  sq_newslot(vm, -3, SQFalse);
}

void set_integer(HSQUIRRELVM vm, const char *key, SQInteger value)
{
  sq_pushstring(vm, key, -1);
  sq_pushinteger(vm, value);
  sq_newslot(vm, -3, SQFalse);
}

// Pushes the directory entry table of the search's current entry.
void push_entry(HSQUIRRELVM vm, const alefind_t &find)
{
  sq_newtableex(vm, 9);
  sq_pushstring(vm, "name", -1);
  sq_pushstring(vm, find.name, -1);
  sq_newslot(vm, -3, SQFalse);
  const bool folder = find.attr & KD_ATTR_FOLDER;
  set_bool(vm, "isDirectory", folder);
  set_bool(vm, "isReadOnly", find.attr & KD_ATTR_READONLY);
  set_bool(vm, "isHidden", find.attr & KD_ATTR_HIDDEN);
  set_bool(vm, "isSystem", find.attr & KD_ATTR_SYSTEM);
  // The whole size: the record's 32-bit field would show a file of 2 GiB or more as a wrong or negative size.
  if (!folder) set_integer(vm, "size", SQInteger(find.fullSize));
  // A time of -1 leaves its key out of the table, so scripts have to allow for a missing key.
  if (find.atime != -1) set_integer(vm, "accessTime", SQInteger(find.atime));
  if (find.mtime != -1) set_integer(vm, "modifyTime", SQInteger(find.mtime));
  if (find.ctime != -1) set_integer(vm, "metadataTime", SQInteger(find.ctime));
}

SQInteger find_files(HSQUIRRELVM vm)
{
  const SQChar *mask = nullptr;
  sq_getstring(vm, 2, &mask);
  // The count is compared after being raised to at least 1, so -1, 0 or any other negative
  // maxCount means no limit.
  int maxCount = -1;
  if (sq_gettop(vm) >= 3 && push_option(vm, 3, "maxCount"))
  {
    SQInteger n = 0;
    const SQObjectType t = sq_gettype(vm, -1);
    // A float limit is accepted and truncated: 2.9 stops after 2 entries.
    if ((t == OT_INTEGER || t == OT_FLOAT) && SQ_SUCCEEDED(sq_getinteger(vm, -1, &n))) maxCount = int(n);
    sq_poptop(vm);
  }

  sq_newarray(vm, 0);
  int count = 0;
  alefind_t find;
  if (kd_find_first(mask, KD_ATTR_FOLDER | KD_ATTR_READONLY | KD_ATTR_HIDDEN | KD_ATTR_SYSTEM, &find)) do
    {
      push_entry(vm, find);
      // Pops the entry into the array, which is then on top again, ready to be returned.
      sq_arrayappend(vm, -2);
      if (++count == maxCount) break;
    } while (kd_find_next(&find));
  kd_find_close(&find);
  return 1;
}

// The whole file as a string, opened with `flags`.
SQInteger read_text(HSQUIRRELVM vm, int flags)
{
  const SQChar *path = nullptr;
  sq_getstring(vm, 2, &path);
  FullFileLoadCB file(nullptr);
  if (!file.open(path, flags)) return sqstd_throwerrorf(vm, "Failed to open file '%s'", path);
  const int64_t length = kf_length(file.fileHandle);
  // The mapping reports its length as an int, so a longer file is refused rather than cut.
  int mapped = 0;
  const void *data = length <= INT_MAX ? kf_mmap(file.fileHandle, &mapped) : nullptr;
  if (!data)
  {
    // No data can mean an oversized file, a failed mapping or an empty file. Only the last has
    // length 0, and it yields an empty string instead of an error.
    if (length != 0) return sqstd_throwerrorf(vm, "Cannot 'mmap' content in file '%s'", path);
    sq_pushstring(vm, "", 0);
    return 1;
  }
  // The VM makes its own copy, so the mapping can be released right after. The explicit length
  // keeps NUL bytes inside the file.
  sq_pushstring(vm, static_cast<const char *>(data), mapped);
  kf_unmap(data, mapped);
  return 1;
}

SQInteger read_text_from_file(HSQUIRRELVM vm)
{
  // The switch is read on every call, so changing it affects the next read. The on-disk variant
  // below ignores it.
  return read_text(vm, SqModulesKorvoFileAccess::tryOpenFilesFromRealFS ? KF_READ : KF_READ | KF_IMAGES_ONLY);
}

SQInteger read_text_from_file_on_disk(HSQUIRRELVM vm)
{
  return read_text(vm, KF_READ | KF_REAL_FILES_ONLY);
}

// tryWrite takes an int, so larger texts go out in pieces: 3 GiB becomes 2147483647 and then
// 1073741825 bytes. A short write counts as failure and isn't retried.
bool write_all(FullFileSaveCB &file, const char *text, size_t size)
{
  while (size > 0)
  {
    const int piece = size < size_t(INT_MAX) ? int(size) : INT_MAX;
    if (file.tryWrite(text, piece) != piece) return false;
    text += piece;
    size -= size_t(piece);
  }
  return true;
}

SQInteger write_text_to_file(HSQUIRRELVM vm)
{
  const SQChar *path = nullptr, *text = nullptr;
  sq_getstring(vm, 2, &path);
  sq_getstring(vm, 3, &text);
  // The result isn't checked here; if the path still can't be used, opening the file below fails
  // and raises the error.
  if (!kd_file_exist(path)) kd_mkpath(path);
  FullFileSaveCB file(path);
  if (!file.fileHandle) return sqstd_throwerrorf(vm, "Cannot write text to file \"%s\"", path);
  // A failed write or close is an error too, never a text returned as if it had been stored.
  bool ok = write_all(file, text, strlen(text));
  // close() stands first so that the file is closed even after a failed write.
  ok = file.close() && ok;
  if (!ok) return sqstd_throwerrorf(vm, "Cannot write text to file \"%s\"", path);
  sq_push(vm, 3);
  return 1;
}

SQInteger stat(HSQUIRRELVM vm)
{
  const SQChar *path = nullptr;
  sq_getstring(vm, 2, &path);
  FileStat st;
  // A path that can't be queried gives null, so scripts can probe for a file without catching an
  // error.
  if (kf_stat(path, &st) < 0)
  {
    sq_pushnull(vm);
    return 1;
  }
  sq_newtableex(vm, 4);
  // These key names differ from those of find_files, where atime, mtime and ctime are accessTime,
  // modifyTime and metadataTime.
  set_integer(vm, "size", SQInteger(st.size));
  set_integer(vm, "atime", SQInteger(st.atime));
  set_integer(vm, "mtime", SQInteger(st.mtime));
  set_integer(vm, "ctime", SQInteger(st.ctime));
  return 1;
}

SQInteger resolve_mountpoint(HSQUIRRELVM vm)
{
  const SQChar *path = nullptr;
  sq_getstring(vm, 2, &path);
  const char *folder = "";
  const char *rest = kd_resolve_named_mount_in_path(path, &folder);
  // An unchanged pointer means no mount was resolved, and the caller gets its own string back.
  // Otherwise folder and rest are joined with no separator added.
  if (rest == path)
  {
    sq_push(vm, 2);
    return 1;
  }
  String resolved(folder);
  resolved.append(rest, int(strlen(rest)));
  sq_pushstring(vm, resolved.str(), resolved.length());
  return 1;
}

SQInteger vromfs_dump_version(HSQUIRRELVM vm)
{
  const SQChar *path = nullptr;
  sq_getstring(vm, 2, &path);
  sq_pushinteger(vm, SQInteger(get_vromfs_dump_version(path)));
  return 1;
}
} // namespace

namespace bindtarsel
{
void register_korvo_fs_module(SqModules *modules)
{
  KOR_ASSERT(modules);
  // Still needed after the assert, which may be compiled out; a null modules then registers
  // nothing.
  if (!modules) return;
  Sqrat::Table exports(modules->sqvm);
  exports.Func("file_exists", &kd_file_exist)
      .Func("dir_exists", &kd_dir_exist)
      .Func("mkdir", &kd_mkdir)
      .Func("mkpath", &kd_mkpath)
      .Func("remove_file", &kd_erase)
      .Func("remove_dirtree", &kor::remove_dirtree)
      .Func("copy_file", &kor::copy_file)
      .Func("copy_folder", &kor::copy_folder)
      .Func("move_folder", &kor::move_folder)
      .Func("is_path_absolute", &is_path_absolute);
  // The counts include this, so 2 means one argument, and -2 means at least one. The masks ('.'
  // for anything, s string, t table) are checked before the handler runs, which is why the
  // handlers fetch their strings without testing the result.
  exports.SquirrelFunc("scan_folder", &scan_folder, 2, ".t")
      .SquirrelFunc("find_files", &find_files, -2, ".st")
      .SquirrelFunc("read_text_from_file", &read_text_from_file, 2, ".s")
      .SquirrelFunc("read_text_from_file_on_disk", &read_text_from_file_on_disk, 2, ".s")
      .SquirrelFunc("write_text_to_file", &write_text_to_file, 3, ".ss")
      .SquirrelFunc("stat", &stat, 2, ".s")
      .SquirrelFunc("resolve_mountpoint", &resolve_mountpoint, 2, ".s");
  modules->addNativeModule("korvo.fs", exports, nullptr);
}

void register_korvo_fs_vrom_module(SqModules *modules)
{
  KOR_ASSERT(modules);
  if (!modules) return;
  Sqrat::Table exports(modules->sqvm);
  // Exports only vromfs queries, so this module can be registered without giving scripts the
  // functions that change files on disk.
  exports.SquirrelFunc("scan_vrom_folder", &scan_vrom_folder, 2, ".t")
      .SquirrelFunc("get_vromfs_dump_version", &vromfs_dump_version, 2, ".s");
  modules->addNativeModule("korvo.fs.vrom", exports, nullptr);
}
} // namespace bindtarsel
