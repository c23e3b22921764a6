// The seam of every write below a game folder: each step is taken relative to folder descriptors reached without
// following links, so that a folder swapped for a link between a look and a write never leads the write out.
#pragma once

#include <zenmo2/zePath.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/types.h>

// The errno of a write refused because its path leads out of its folder (or a link turned up on its way).
constexpr int ZED_LEADS_OUT = ELOOP;

// A folder the downloader writes below: the game folder, or a folder that must stay inside it (the contents cache).
// Its operations take full paths below the folder. A path is first resolved as a write would follow it, links that
// stay inside the folder taken to the place they lead to; that place is then reached from the folder's descriptor
// with no link followed (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, then the *at calls on the descriptor
// of its folder), so there is no moment between the check and the use. A path that leads out, or a link put on its
// way meanwhile, is refused: false (or -1) with errno ZED_LEADS_OUT, logged "%s leads out of %s, not written". Other
// failures keep errno and log nothing. Nothing is held between calls: each opens what it needs.
class ZedFolder
{
public:
  // The folder `root`; links on its own path are followed (it is the place the player gave).
  explicit ZedFolder(ZePath root);
  // `root` as a path below `outer` when it lies below it as written (the launcher's contents cache in the game
  // folder): reached from `outer` like any path below it, so that a cache that is a link out of the game folder
  // refuses every write. A folder elsewhere is its own root, as the first form takes it.
  ZedFolder(ZePath root, const ZePath &outer);

  const ZePath &path() const { return root; }

  // Opens the file for reading and writing, creating it and its missing folders. A file that has another hard
  // link (st_nlink > 1) is first replaced by a copy of its own, so that no other name of it sees the writes. One
  // fstat per open. The descriptor, or -1.
  int openForWriting(const ZePath &path) const;
  // Makes the folder and the missing ones above it, below the root (the root too when it is missing).
  bool makeFolder(const ZePath &folder) const;
  // Sets the modification time (the access time to 0); a link is never followed.
  bool setTime(const ZePath &path, int64_t time) const;
  // Sets the permission bits; a link is never followed.
  bool setMode(const ZePath &path, mode_t mode) const;
  // Removes the file at the path, a link as itself (with `asItself` cleared, the file it leads to); false with
  // errno ENOENT when nothing is there.
  bool remove(const ZePath &path, bool asItself = true) const;
  // Removes an empty folder.
  bool removeFolder(const ZePath &folder) const;
  // Renames the file at `source` below `from` to `target` below `to`, replacing what is there and making the
  // target's missing folders. With `asItself` a link at `source` moves as itself, else the file it leads to. Across
  // file systems the file is copied beside the target with its mode and time, renamed over it, and the source
  // removed: at every moment it is whole at one of the two places.
  static bool move(const ZedFolder &from, const ZePath &source, const ZedFolder &to, const ZePath &target,
                   bool asItself = false);

  struct Place; // a path reached: its folder's descriptor and its name

private:
  // The root's descriptor and its place with every link resolved; with `make` the root is made when missing.
  bool openRoot(bool make, int &fd, std::string &inside) const;
  // Reaches the path (`asItself`: its own name not resolved); with `make` its missing folders are made.
  bool reach(const ZePath &path, bool asItself, bool make, Place &place) const;
  bool refuse(const ZePath &path) const;

  ZePath root, outer; // outer empty: none
};

// The rule of every write below a game or cache folder: whether `path`, with every link on its way resolved as a
// write follows them (its own name included; the parts not there yet taken as written), lies outside `root` (also
// resolved), or can't be resolved.
bool zed_leads_outside(const ZePath &path, const ZePath &root);
// Whether a write of `path` is refused by the rule: true logged "%s leads out of %s, not written", errno
// ZED_LEADS_OUT.
bool zed_write_refused(const ZePath &path, const ZePath &root);
