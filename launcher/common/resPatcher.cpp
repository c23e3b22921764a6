// The resource-pack patcher: the lookups, the GRP and DxP passes that rebuild changed packs into temporary files
// renamed into place once complete, and the entry points that load, mount and replace the header images.
#include "resPatcher.h"

#include <debug/kor_log.h>
#include <ioSys/kor_texMetaData.h>
#include <ioSys/kor_vromfsLoad.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_vromfs.h>

#include <algorithm>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

int patch_update_game_resources_verbose = 0;

namespace
{
constexpr int COPY_PIECE = 32768;
constexpr int64_t MAX_NEW_IMAGE = 134217728;

uint32_t word_at(const uint8_t *header, int offset)
{
  uint32_t v;
  memcpy(&v, header + offset, 4);
  return v;
}

// A folder's entries reach the disk: a rename into it survives a crash.
void sync_folder_of(const char *path)
{
  char folder[RES_PACK_PATH_BUF + 8];
  size_t n = strnlen(path, sizeof folder - 1);
  memcpy(folder, path, n);
  folder[n] = 0;
  char *slash = strrchr(folder, '/');
  if (!slash)
    strcpy(folder, ".");
  else if (slash == folder)
    folder[1] = 0;
  else
    *slash = 0;
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool write_all_at(int fd, const void *data, size_t n, off_t at)
{
  const char *p = (const char *)data;
  while (n)
  {
    ssize_t w = pwrite(fd, p, n, at);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
    at += w;
  }
  return true;
}

bool write_zeros_here(int fd, int64_t n)
{
  static const char zeros[COPY_PIECE] = {};
  while (n > 0)
  {
    int piece = int(n < COPY_PIECE ? n : COPY_PIECE);
    if (write(fd, zeros, size_t(piece)) != piece) return false;
    n -= piece;
  }
  return true;
}

// Whether the file at `path` starts with `copy`.
enum class Existing
{
  MISSING,
  DAMAGED,
  DIFFERENT,
  IDENTICAL
};

// Reads up to n bytes, fewer only at the end of the file or on an error; returns how many.
size_t read_up_to(int fd, void *buf, size_t n)
{
  size_t got = 0;
  while (got < n)
  {
    ssize_t r = read(fd, (char *)buf + got, n - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  return got;
}

Existing compare_head(const char *path, const kor::Vector<uint8_t> &copy)
{
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Existing::MISSING;
  kor::Vector<uint8_t> head;
  head.resize(copy.size());
  size_t got = read_up_to(fd, head.data(), head.size());
  close(fd);
  if (got < head.size()) return Existing::DAMAGED;
  return memcmp(head.data(), copy.data(), copy.size()) == 0 ? Existing::IDENTICAL : Existing::DIFFERENT;
}

struct Stats
{
  int64_t total = 0, reused = 0, identical = 0;
};

// One pass over the target packs of a kind. `Kind` supplies the per-kind item walk.
struct PassContext
{
  IGameResPatchProgressBar *progress;
  bool dryRun;
  bool useCache;
  Stats stats;
  int64_t done = 0, passTotal = 0;

  void report()
  {
    if (progress && passTotal > 0) progress->setPromilleDone(int(done * 1000 / passTotal));
  }
  bool cancelled() { return progress && progress->isCancelled(); }
};

// The source packs' files, opened on first use.
struct Readers
{
  kor::Vector<int> fds;
  explicit Readers(uint32_t n) { fds.resize(n, -1); }
  ~Readers() { closeAll(); }
  int get(const char *path, uint32_t i)
  {
    if (fds[i] < 0) fds[i] = open(path, O_RDONLY | O_CLOEXEC);
    return fds[i];
  }
  void drop(uint32_t i)
  {
    if (fds[i] >= 0) close(fds[i]);
    fds.erase(fds.begin() + i);
  }
  void closeAll()
  {
    for (int &fd : fds)
      if (fd >= 0)
      {
        close(fd);
        fd = -1;
      }
  }
};

// Creates the temporary file afresh: a stale file or a planted link there is removed first.
int create_temp(const char *tmp)
{
  unlink(tmp);
  return open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool fits_on_disk(const char *path, int64_t bytes)
{
  char folder[RES_PACK_PATH_BUF + 8];
  size_t n = strnlen(path, sizeof folder - 1);
  memcpy(folder, path, n);
  folder[n] = 0;
  char *slash = strrchr(folder, '/');
  if (slash) *(slash == folder ? slash + 1 : slash) = 0;
  struct statvfs st;
  if (statvfs(slash ? folder : ".", &st) != 0) return true;
  return int64_t(st.f_bavail) * int64_t(st.f_frsize) >= bytes;
}

// Per-kind item walks: each calls item(targetOffset, size, filler, sourcePack, sourceOffset, sourceSize, found).
struct GrpKind
{
  static constexpr bool ZERO_FAILED_COPY = false;
  template <typename F>
  static bool items(const GrpBinData &t, kor::Vector<GrpBinData> &sources, int preferred, F &&item)
  {
    for (int i = 0; i < t.resCount(); i++)
    {
      const char *name = t.resName(i);
      int pack = -1, index = -1;
      bool ok = name && GrpBinData::findRes({sources.data(), sources.size()}, preferred, name, t.sizes[i], pack, index);
      if (!item(t.entries[i].offset, int64_t(t.sizes[i]), 0, ok ? pack : -1,
                ok ? int64_t(sources[pack].entries[index].offset) : 0, ok ? int64_t(sources[pack].sizes[index]) : 0))
        return false;
    }
    return true;
  }
  static void itemRange(const GrpBinData &t, int64_t &lo, int64_t &hi)
  {
    lo = INT64_MAX;
    hi = 0;
    for (int i = 0; i < t.resCount(); i++)
      if (t.sizes[i])
      {
        lo = std::min<int64_t>(lo, t.entries[i].offset);
        hi = std::max<int64_t>(hi, int64_t(t.entries[i].offset) + t.sizes[i]);
      }
  }
};

struct DxpKind
{
  static constexpr bool ZERO_FAILED_COPY = true;
  template <typename F>
  static bool items(const DxpBinData &t, kor::Vector<DxpBinData> &sources, int preferred, F &&item)
  {
    for (int i = 0; i < t.texCount(); i++)
    {
      const DxpRecord &r = t.records[i];
      int64_t filler = i + 1 < t.texCount() ? (8 - int64_t(r.offset + uint64_t(r.size)) % 8) % 8 : 0;
      String base;
      TextureMetaData meta;
      const char *decoded = meta.decode(t.texName(i), &base);
      // Settings that do not decode still end at the last '?'.
      base = decoded ? decoded : TextureMetaData::decodeFileName(t.texName(i), nullptr);
      int pack = -1, index = -1;
      bool ok = DxpBinData::findTex({sources.data(), sources.size()}, preferred, base.str(), t.texHeader(i), r.size,
                                    pack, index);
      if (!item(r.offset, int64_t(r.size), filler, ok ? pack : -1,
                ok ? int64_t(sources[pack].records[index].offset) : 0,
                ok ? int64_t(sources[pack].records[index].size) : 0))
        return false;
    }
    return true;
  }
  static void itemRange(const DxpBinData &t, int64_t &lo, int64_t &hi)
  {
    lo = INT64_MAX;
    hi = 0;
    for (const DxpRecord &r : t.records)
      if (r.size)
      {
        lo = std::min<int64_t>(lo, r.offset);
        hi = std::max<int64_t>(hi, int64_t(r.offset) + r.size);
      }
  }
};

// The source pack named like the target's path (case aside), whose file the rebuild replaces; -1 when none.
template <typename Pack> int preferred_source(const kor::Vector<Pack> &sources, const char *path)
{
  for (uint32_t si = 0; si < sources.size(); si++)
    if (strcasecmp(sources[si].name.str(), path) == 0) return int(si);
  return -1;
}

// The temporary file of a rebuild at its full length, with the header copy at its start; -1, logged, when the
// destination's disk lacks the room or the file cannot be made.
template <typename Pack> int start_temp_pack(const Pack &t, const char *tmp, const char *destPath)
{
  const int64_t T = t.totalSize, C = int64_t(t.headerCopy.size());
  if (!fits_on_disk(destPath, T))
  {
    logerr("no room for %lld bytes of %s", (long long)T, destPath);
    return -1;
  }
  int fd = create_temp(tmp);
  static const uint8_t zero[4] = {};
  if (fd >= 0 && (!write_all_at(fd, zero, 4, off_t(T - 4)) || !write_all_at(fd, t.headerCopy.data(), C, 0)))
  {
    close(fd);
    unlink(tmp);
    fd = -1;
  }
  if (fd < 0) logerr("failed to create temp: %s", tmp);
  return fd;
}

// Copies each item of the target that a source still holds into `fd` at the item's place (a dry run only counts),
// adding every item to the done bytes and each copied one to the reused bytes; an item whose source file is gone is
// passed over. False when the pass is cancelled.
template <typename Kind, typename Pack>
bool copy_items(PassContext &ctx, const Pack &t, kor::Vector<Pack> &sources, int preferred, Readers &readers, int fd)
{
  bool cancelled = false;
  Kind::items(t, sources, preferred,
              [&](int64_t o, int64_t s, int64_t p, int src, int64_t so, int64_t ss)
              {
                if (ctx.cancelled())
                {
                  cancelled = true;
                  return false;
                }
                if (src < 0)
                {
                  ctx.done += s + p;
                  ctx.report();
                  return true;
                }
                int rfd = readers.get(sources[src].name.str(), uint32_t(src));
                if (rfd < 0) return true; // the source's file is gone: passed over
                bool copied = true;
                if (!ctx.dryRun)
                {
                  int64_t n = s < ss ? s : ss;
                  copied = lseek(rfd, off_t(so), SEEK_SET) == off_t(so) && lseek(fd, off_t(o), SEEK_SET) == off_t(o) &&
                           safe_copy_file_to_file(rfd, fd, n);
                  // A texture smaller at its source is zero up to its size, then its filler follows.
                  if (copied) copied = write_zeros_here(fd, s <= ss ? p : p + s - ss);
                  if (!copied && Kind::ZERO_FAILED_COPY && lseek(fd, off_t(o), SEEK_SET) == off_t(o))
                    write_zeros_here(fd, n);
                }
                if (copied) ctx.stats.reused += s + p;
                ctx.done += s + p;
                ctx.report();
                return true;
              });
  return !cancelled;
}

// The rebuilt pack reaches the disk, then replaces the destination in one step: after a crash the pack is either its
// old or its new version. With a cache folder the pack's own file then goes. False, logged, when the replacement
// fails.
bool commit_pack(int fd, const char *tmp, const char *destPath, const char *path, bool useCache)
{
  bool ok = fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp, destPath) != 0)
  {
    logerr("failed to replace %s with %s: %s", destPath, tmp, strerror(errno));
    return false;
  }
  sync_folder_of(destPath);
  if (useCache && strcmp(path, destPath) != 0) unlink(path);
  return true;
}

// Rebuilds every target pack that differs from the installed one. Returns false on cancellation or a failed
// replacement (the call then fails with -1).
template <typename Kind, typename Pack>
bool run_pass(PassContext &ctx, kor::Vector<Pack> &sources, const kor::Vector<Pack> &targets,
              const kor::Vector<String> &dest)
{
  for (const Pack &t : targets) ctx.passTotal += t.totalSize;
  Readers readers(sources.size());
  for (uint32_t ti = 0; ti < targets.size(); ti++)
  {
    const Pack &t = targets[ti];
    if (ctx.cancelled()) return false;
    const char *path = t.name.str();
    const char *destPath = dest[ti].str();
    char tmp[RES_PACK_PATH_BUF + 8];
    snprintf(tmp, sizeof tmp, "%s.1", destPath);
    const int64_t T = t.totalSize, C = int64_t(t.headerCopy.size());

    Existing existing = compare_head(path, t.headerCopy);
    if (existing == Existing::IDENTICAL)
    {
      logdbg("skipping identical %s", path);
      unlink(tmp);
      ctx.done += T;
      ctx.stats.identical += T;
      ctx.report();
      continue;
    }
    if (existing == Existing::DAMAGED) logdbg("damaged %s", path);
    const int preferred = preferred_source(sources, path);

    // Sizes from the downloaded header: the whole length must hold the header and every item.
    int64_t lo, hi;
    Kind::itemRange(t, lo, hi);
    if (T < C + 4 || (hi && (lo < C || hi > T)))
    {
      logerr("bad pack size %lld for %s", (long long)T, path);
      continue;
    }
    int fd = -1;
    if (!ctx.dryRun && (fd = start_temp_pack(t, tmp, destPath)) < 0) continue;
    ctx.stats.reused += C;
    ctx.done += C;

    if (!copy_items<Kind>(ctx, t, sources, preferred, readers, fd))
    {
      if (fd >= 0)
      {
        close(fd);
        unlink(tmp);
      }
      return false;
    }
    if (preferred >= 0)
    {
      // Its file is about to be replaced: later packs take nothing from it.
      readers.drop(uint32_t(preferred));
      sources.erase(sources.begin() + preferred);
    }
    if (!ctx.dryRun && !commit_pack(fd, tmp, destPath, path, ctx.useCache)) return false;
  }
  return true;
}

int percent(int64_t part, int64_t total)
{
  return total ? int(part * 100 / total) : 100;
}

// Writes the new header image beside the installed one and renames it over it.
bool replace_image(const char *path, const void *data, int size)
{
  char tmp[PATH_MAX];
  // A cut name would be some other file's.
  if (snprintf(tmp, sizeof tmp, "%s.1", path) >= int(sizeof tmp)) return false;
  int fd = create_temp(tmp);
  if (fd < 0) return false;
  bool ok = write_all_at(fd, data, size_t(size), 0) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp, path) != 0)
  {
    unlink(tmp);
    return false;
  }
  sync_folder_of(path);
  return true;
}

void free_image(VirtualRomFsData *fs)
{
  if (fs) tmpmem->free(fs);
}
} // namespace

bool GrpBinData::findRes(kor::Span<GrpBinData> packs, int preferred, const char *name, uint32_t size, int &outPack,
                         int &outIndex)
{
  outIndex = -1;
  auto decide = [&](int p, int i)
  {
    outPack = p;
    outIndex = i;
    GrpBinData &src = packs[p];
    if (patch_update_game_resources_verbose && src.sizes[i] != size)
      logdbg("res %-40s differs: %7d != %7d, found at %s:%d (%s)", name, size, src.sizes[i], src.name.str(), i,
             src.resName(i));
    return src.sizes[i] == size;
  };
  auto lookup = [&](int p)
  {
    if (packs[p].resMap.empty()) packs[p].buildResMap();
    return packs[p].findInMap(name);
  };
  if (preferred >= 0)
    if (int i = lookup(preferred); i >= 0) return decide(preferred, i);
  for (int p = 0; p < int(packs.size()); p++)
  {
    if (p == preferred) continue;
    if (int i = lookup(p); i >= 0)
    {
      bool same = decide(p, i);
      logdbg("moved res: %s  sz=%d", name, size);
      return same;
    }
  }
  logdbg("new res: %s  sz=%d", name, size);
  return false;
}

int DxpBinData::findTexIndex(const char *baseName) const
{
  const int n = texCount();
  if (!n) return -1;
  const size_t len = strlen(baseName);
  auto cmp = [&](int i) { return strncmp(texName(i), baseName, len); };
  int c = cmp(0);
  if (c >= 0) return c == 0 ? 0 : -1;
  c = cmp(n - 1);
  if (c <= 0) return c == 0 ? n - 1 : -1;
  int lo = 0, hi = n - 1;
  while (hi - lo > 1)
  {
    int mid = lo + (hi - lo) / 2;
    c = cmp(mid);
    if (c == 0) return mid;
    (c < 0 ? lo : hi) = mid;
  }
  return -1;
}

bool DxpBinData::findTex(kor::Span<const DxpBinData> packs, int preferred, const char *baseName, const uint8_t *header,
                         uint32_t size, int &outPack, int &outIndex)
{
  outIndex = -1;
  int found = -1;
  if (preferred >= 0 && (found = packs[preferred].findTexIndex(baseName)) >= 0) outPack = preferred;
  for (int p = 0; found < 0 && p < int(packs.size()); p++)
    if (p != preferred && (found = packs[p].findTexIndex(baseName)) >= 0)
    {
      outPack = p;
      logdbg("moved tex: %s  sz=%d", baseName, size);
    }
  if (found < 0)
  {
    logdbg("new tex: %s  sz=%d", baseName, size);
    return false;
  }
  outIndex = found;
  const DxpBinData &src = packs[outPack];
  const uint8_t *sh = src.texHeader(found);
  const bool same = word_at(sh, 4) == word_at(header, 4) && word_at(sh, 12) == word_at(header, 12);
  if (patch_update_game_resources_verbose)
  {
    if (src.records[found].size != size)
      logdbg("tex %-40s differs: %7d != %7d, found at %s:%d (%s)", baseName, size, src.records[found].size,
             src.name.str(), found, src.texName(found));
    if (!same)
      logdbg("tex %-40s differs: %4dx%-4x, %08X != %4dx%-4x, %08X", baseName, word_at(header, 12) & 0xffff,
             word_at(header, 12) >> 16, word_at(header, 4), word_at(sh, 12) & 0xffff, word_at(sh, 12) >> 16,
             word_at(sh, 4));
  }
  return same;
}

bool safe_copy_file_to_file(int src_fd, int dst_fd, int64_t n)
{
  // In the kernel where both files allow it; what it cannot take goes through the buffer below.
  while (n > 0)
  {
    ssize_t got = copy_file_range(src_fd, nullptr, dst_fd, nullptr, size_t(std::min<int64_t>(n, 1 << 30)), 0);
    if (got > 0)
    {
      n -= got;
      continue;
    }
    if (got == 0) return false; // the source ended early
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) return false;
    break;
  }
  static thread_local char buf[COPY_PIECE];
  while (n > 0)
  {
    int piece = int(n < COPY_PIECE ? n : COPY_PIECE);
    if (read(src_fd, buf, size_t(piece)) != piece || write(dst_fd, buf, size_t(piece)) != piece) return false;
    n -= piece;
  }
  return true;
}

int patch_update_game_resources_mem(const char *root, const char *cache, const void *data, int size, const char *mount,
                                    IGameResPatchProgressBar *progress, bool dry_run, const char *cache_fn,
                                    const char *res_list_fn)
{
  if (progress) progress->setStage(0);
  logdbg("patch_update_game_resources%s\n    root=<%s>\n    cache=<%s>\n    new_vfomfs_sz=%d\n    mount=<%s>\n"
         "    cache_fn=<%s> res_list_fn=<%s>\n",
         dry_run ? " [DRY RUN]" : "", root, cache ? cache : "", size, mount, cache_fn, res_list_fn);
  VirtualRomFsData *fresh = size > 0 ? load_vromfs_dump_from_mem({(const char *)data, size_t(size)}, tmpmem) : nullptr;
  if (!fresh)
  {
    logerr("failed to load new VROMFS ptr=%p sz=%d", data, size);
    return -1;
  }
  char installedPath[PATH_MAX];
  snprintf(installedPath, sizeof installedPath, "%s/%s/%s", root, mount, cache_fn);
  VirtualRomFsData *installed = load_vromfs_dump(installedPath, tmpmem);
  if (!installed)
  {
    logwarn("failed to load old VROMFS %s", installedPath);
    free_image(fresh);
    return 0;
  }

  char mountPoint[PATH_MAX], baseFolder[PATH_MAX], listPath[PATH_MAX], destFolder[PATH_MAX];
  if (strcmp(mount, "res") == 0)
    snprintf(mountPoint, sizeof mountPoint, "%s/", root);
  else
    snprintf(mountPoint, sizeof mountPoint, "%s/%s/", root, mount);
  snprintf(baseFolder, sizeof baseFolder, "%s/%s", root, mount);
  snprintf(listPath, sizeof listPath, "%s/%s/%s", root, mount, res_list_fn);
  snprintf(destFolder, sizeof destFolder, "%s/%s", cache && *cache ? cache : root, mount);
  const char *base = strcmp(mount, ".") == 0 ? nullptr : baseFolder;

  kor::Vector<GrpBinData> oldGrp, newGrp;
  kor::Vector<DxpBinData> oldDxp, newDxp;
  kor::Vector<String> grpDest, dxpDest;
  auto unmount_and_free = [&](VirtualRomFsData *mounted)
  {
    if (mounted) remove_vromfs(mounted);
    free_image(installed);
    free_image(fresh);
  };
  add_vromfs(installed, true, mountPoint);
  if (!load_packs(listPath, base, nullptr, oldGrp, oldDxp, nullptr, nullptr, false, progress, true))
  {
    logerr("can't load old packs");
    unmount_and_free(installed);
    return -1;
  }
  remove_vromfs(installed);
  add_vromfs(fresh, true, mountPoint);
  if (!load_packs(listPath, base, destFolder, newGrp, newDxp, &grpDest, &dxpDest, true, progress, false))
  {
    logerr("can't load new pack headers");
    unmount_and_free(fresh);
    return -1;
  }
  remove_vromfs(fresh);
  free_image(installed);

  PassContext grp{progress, dry_run, cache && *cache, {}};
  if (progress) progress->setStage(1);
  bool ok = run_pass<GrpKind>(grp, oldGrp, newGrp, grpDest);
  PassContext dxp{progress, dry_run, cache && *cache, {}};
  if (ok && progress) progress->setStage(2);
  ok = ok && run_pass<DxpKind>(dxp, oldDxp, newDxp, dxpDest);
  if (!ok)
  {
    free_image(fresh);
    return -1;
  }
  grp.stats.total = grp.passTotal;
  dxp.stats.total = dxp.passTotal;

  if (progress) progress->setStage(3);
  const char *result = "NO DATA CHANGED";
  if (!dry_run)
  {
    // The installed image is replaced in one step, so it always describes packs that exist.
    if (!replace_image(installedPath, data, size))
    {
      logerr("failed to replace %s", installedPath);
      free_image(fresh);
      return -1;
    }
    result = "FILES UPDATED";
  }
  free_image(fresh);

  const Stats &g = grp.stats, &d = dxp.stats;
  const int64_t gDown = g.total - g.reused - g.identical, dDown = d.total - d.reused - d.identical;
  const int overall = percent(g.reused + g.identical + d.reused + d.identical, g.total + d.total);
  logdbg("patch_update_game_resources results:\n    GRP (total/reused/ident)  %11lld / %11lld / %11lld\n"
         "    DxP (total/reused/ident)  %11lld / %11lld / %11lld\n    Reuse    (GRP/DxP/total)  %3lld%% / %3lld%% / "
         "%3lld%%\n    Download (GRP+DxP=total)  %11lld + %11lld = %11lld\n    %s\n",
         g.total, g.reused, g.identical, d.total, d.reused, d.identical, percent(g.reused + g.identical, g.total),
         percent(d.reused + d.identical, d.total), overall, gDown, dDown, gDown + dDown, result);
  return overall;
}

int patch_update_game_resources(const char *root, const char *new_vromfs_fn, const char *mount,
                                IGameResPatchProgressBar *progress, bool dry_run, const char *cache_fn,
                                const char *res_list_fn)
{
  int fd = open(new_vromfs_fn, O_RDONLY | O_CLOEXEC);
  struct stat st = {};
  if (fd >= 0) fstat(fd, &st);
  logdbg("new_vromfs_fn=%s handle=%d  sz=%d\n", new_vromfs_fn, fd, int64_t(st.st_size));
  if (fd < 0 || st.st_size > MAX_NEW_IMAGE)
  {
    if (fd >= 0) close(fd);
    return -1;
  }
  kor::Vector<char> bytes;
  bytes.resize(size_t(st.st_size));
  size_t got = read_up_to(fd, bytes.data(), bytes.size());
  close(fd);
  if (got != bytes.size()) return -1;
  return patch_update_game_resources_mem(root, nullptr, bytes.data(), int(bytes.size()), mount, progress, dry_run,
                                         cache_fn, res_list_fn);
}
