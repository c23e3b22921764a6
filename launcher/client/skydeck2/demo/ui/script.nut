// The demo UI's script: the demo game's page, driving the launcher's native API as a maker's page does. Before an
// install it shows the download size of the picked packs, the free space and the install folder (which the player
// may change), and refuses an install that cannot fit; it installs, pauses, resumes and cancels (what was fetched
// is kept), limits the download speed, checks, repairs with a full piece check, updates, adds a pack to an installed
// game, starts the game once a fast check found it intact, opens its folder and removes it after a confirmation;
// while an action runs it shows its share, speed, time left and sources, and says so while a download waits for its
// sources; it shows the maker's news. Every figure on the page comes from one observable and is shown once. The page
// follows observables; its controls arrive as event-bus events. With -demo_walk the walk-through (walk.nut) presses
// the buttons itself. The demo's services and game folder come from the command line: -demo_services URL (the
// services' base URL) and -demo_game DIR (the folder when the player chose none; default: the user's data folder).
let { Watched, Computed } = require("frp")
let { subscribe } = require("eventbus")
let dom = require("launcher.sciter")
let fs = require("korvo.fs")
let { get_arg_value_by_name } = require("korvo.system")
let { setInterval, setTimeout, clearTimer } = require("korvo.workcycle")
let { getenv } = require("system")
let { format } = require("string")
let { get_time_msec } = require("korvo.time")

const PROJECT = "demo"
// The project states of the page's logic.
const CHECKING = 1
const DOWNLOADING = 4
const GETTING_FILE_LIST = 7
const MIB = 1048576
// A cancel pauses first and stops at the first report this long after the pause, when what was on its way has
// come, so that the figures kept are those on disk; it stops at REPORT_WAIT_S at the latest.
const SETTLE_MS = 1000
const REPORT_WAIT_S = 3.0
// The game's program below the game folder, unpacked from the manifest's "ironvale.zip".
const PROGRAM = "bin/ironvale"

// The game's packs, in the page's order; the files outside them are always installed.
let PACKS = [{name = "hq", title = "High-quality textures"}, {name = "voice", title = "Voice-over"}]
// The project states in a player's words.
let STATES = {
  [0] = "Idle", [1] = "Checking files", [2] = "Preparing", [3] = "Copying files", [4] = "Downloading",
  [5] = "Finishing", [6] = "Seeding", [7] = "Getting the file list", [8] = "Updating resources",
  [9] = "Updating resources", [10] = "Updating resources", [11] = "Updating resources"
}
// The state shown while a download waits for its sources: the downloader reports the seconds without data.
const WAITING = "Waiting for download sources…"
// What went wrong, by the project's error codes, and what to do. The codes of PATH_ERRORS name the file behind
// them (getErrorDesc); the others carry no path.
let ERRORS = {
  [0] = ["Something unexpected stopped the action", "Try again; what was downloaded is kept."],
  [1] = ["A folder of the game cannot be written", "Make it writable, then try again: what was downloaded is kept."],
  [2] = ["There is not enough free disk space", "Free some space, then try again: what was downloaded is kept."],
  [3] = ["The game is running", "Close it, then try again."],
  [4] = ["The game's file list was damaged in transit and was refused", "Nothing was changed."],
  [5] = ["A disk error stopped the action", "Check the disk, then try again: what was downloaded is kept."],
  [6] = ["A packed game file could not be unpacked", "Repair fetches it again."],
  [7] = ["A game file is in use by another program", "Close that program, then try again."],
  [8] = ["The download stopped: its download sources could not be reached", "Check your connection, then try again: the download resumes with what was downloaded."],
  [9] = ["The game's file list could not be saved in the game folder", "Check that the folder is writable, then try again. Nothing was changed."],
  [10] = ["Could not reach the update server", "Check your connection and try again."]
}
let PATH_ERRORS = [1, 2, 5, 6, 7]
const ACCESS_ERROR = 1
const DISK_ERROR = 5

function argument(name) {
  let value = get_arg_value_by_name(name)
  return value == null || value == "" ? null : value
}

// A per-user base folder: the variable's value, else `fallback` below the home folder.
function userFolder(variable, fallback) {
  let value = getenv(variable)
  return value != null && value != "" ? value : $"{getenv("HOME")}/{fallback}"
}

// Where the folder the player chose last is kept, for the next start.
let folderChoice = $"{userFolder("XDG_CONFIG_HOME", ".config")}/korvo-demo/ironvale.folder"
function chosenFolder() {
  if (!fs.file_exists(folderChoice))
    return null
  try {
    let text = fs.read_text_from_file_on_disk(folderChoice).strip()
    return text == "" ? null : text
  } catch (_) {
    return null
  }
}
// The file the game's program writes its start into: one line a start.
let startLog = $"{userFolder("XDG_STATE_HOME", ".local/state")}/korvo-demo/ironvale.log"

let services = argument("demo_services")
let gameDir = Watched(chosenFolder() ?? argument("demo_game") ?? $"{userFolder("XDG_DATA_HOME", ".local/share")}/korvo-demo/ironvale")
// The manifests' signing key, a public PEM key in the UI pack.
let zepKey = ::getResource("zepsign.pem")

function inGame(name) {
  return $"{gameDir.get()}/{name}"
}
let zepPath = @() inGame($"{PROJECT}.zep")
let oldZepPath = @() inGame($"{PROJECT}_old.zep")
// The page's own records in the game folder: the unfinished action ("install", "update", either followed by
// " stopped" once the player cancelled it or it failed, or "fetched" for a file list fetched before an install),
// and the packs the player picked, one name a line.
let markerPath = @() inGame("install.pending")
let packsPath = @() inGame("install.packs")
// What the launcher and the page keep of the project beside the game files.
let RECORDS = [$"{PROJECT}.zep", $"{PROJECT}_old.zep", $"{PROJECT}.zep.resume", $"{PROJECT}.zep.update",
  $"content/{PROJECT}.blk", "install.pending", "install.packs"]

// An error the player can act on; the page shows its text.
function playerError(text) {
  return {player = text}
}

// The folder above `path` (the path itself when it has no slash past the first character).
function parentOf(path) {
  local slash = 0
  for (local i = 1; i < path.len(); i++)
    if (path[i] == '/')
      slash = i
  return slash == 0 ? "/" : path.slice(0, slash)
}
// The nearest folder on the path that exists.
function existingFolder(path) {
  local dir = path
  while (dir.len() > 1 && !fs.dir_exists(dir))
    dir = parentOf(dir)
  return dir
}
// Whether a file can be made in the folder: a probe file is written and removed.
function folderWritable(dir) {
  let probe = $"{dir}/.ironvale-write-probe"
  try {
    fs.write_text_to_file(probe, "")
  } catch (_) {
    return false
  }
  fs.remove_file(probe)
  return true
}
// The text of a folder that takes no file, with what to do.
function notWritableText(dir, todo) {
  return $"The folder {dir} cannot be written: it is on a read-only disk or you lack the permission. {todo}"
}
function notWritable() {
  return playerError(notWritableText(gameDir.get(), "Make it writable or choose another folder, then try again."))
}

// The page's state.
let busy = Watched("")              // the running action, "" when idle
let paused = Watched(false)
let cancelling = Watched(false)     // a cancel waits for the report after its pause
let phase = Watched(0)              // the running action's project state
let marker = Watched("")            // the marker's text
let hasManifest = Watched(false)
let installedVersion = Watched("")  // the manifest's version
let updateAvailable = Watched(false) // the services publish another version than the installed one
let stateText = Watched("Starting")
let message = Watched("")
let bar = Watched({share = -1, label = ""}) // share 0..100, -1 for an empty bar without a label
let figures = Watched({speed = "", eta = "", sources = ""})
let waiting = Watched(false)       // the running download's last report: no data came for a while
let picked = Watched({hq = true, voice = true})  // the packs the player picked
// The manifest's bytes of the picked packs (unpacked files included), of them those of whole files on disk, and
// each pack's bytes; known false without a manifest.
let gameBytes = Watched({known = false, total = 0, present = 0, packs = {}})
// The last report of a download of this folder in this run, in bytes: what it fetches in all and what is left.
let progress = Watched(null)
let freeBytes = Watched(-1)        // of the game folder's file system, -1 unknown
let limit = Watched(0)             // the download speed limit, bytes a second, 0 for none
// The broken files of the last check, in manifest order.
let lastBroken = Watched([])
// The packs given to the downloader project of a folder in this run: the project keeps them until its selection is
// emptied (enablePicked).
let enabledPacks = {}

let installed = Computed(@() hasManifest.get() && marker.get() == "")
// Game files may be on disk: an install or update began, or the game is installed.
let filesOnDisk = Computed(@() hasManifest.get() && marker.get() != "fetched")
let idle = Computed(@() busy.get() == "")
let downloading = Computed(@() ["install", "repair", "update", "pack"].indexof(busy.get()) != null)
let canInstall = Computed(@() idle.get() && !installed.get() && !marker.get().startswith("update"))
let canMaintain = Computed(@() idle.get() && installed.get())
// The installed version is complete and no check found damage since.
let canPlay = Computed(@() canMaintain.get() && lastBroken.get().len() == 0)
let canUpdate = Computed(@() idle.get() && ((installed.get() && updateAvailable.get()) || marker.get() == "update stopped"))
let canRemove = Computed(@() idle.get() && filesOnDisk.get())
let canPause = Computed(@() downloading.get() && !paused.get() && phase.get() == DOWNLOADING)
let canResume = Computed(@() downloading.get() && paused.get() && !cancelling.get())
let canCancel = Computed(@() downloading.get() && !cancelling.get())
let canChangeFolder = Computed(@() idle.get() && !filesOnDisk.get())
let versionText = Computed(function() {
  let version = installedVersion.get()
  let unfinished = marker.get()
  let kind = busy.get()
  if (kind == "install" && version != "")
    return $"Installing version {version}"
  if (kind == "repair")
    return $"Repairing version {version}"
  if (kind == "update")
    return phase.get() == GETTING_FILE_LIST ? $"Installed: version {version}  |  getting the update" : $"Updating to version {version}"
  if (kind == "pack")
    return $"Installed: version {version}  |  adding a pack"
  if (unfinished.startswith("update"))
    return $"Update to version {version} not finished"
  if (!installed.get())
    return unfinished.startswith("install") ? $"Install of version {version} not finished" : "Not installed"
  return updateAvailable.get() ? $"Installed: version {version}  |  an update is available" : $"Installed: version {version}"
})

function formatBytes(n) {
  if (n >= 1073741824)
    return format("%.1f GiB", n / 1073741824.0)
  if (n >= MIB)
    return format("%.1f MiB", n / 1048576.0)
  if (n >= 1024)
    return format("%.0f KiB", n / 1024.0)
  return $"{n} B"
}

function plural(n, word) {
  return n == 1 ? $"{n} {word}" : $"{n} {word}s"
}

// The Size row: what the game takes once installed, what is left to fetch of it, or what a repair fetches.
let sizeText = Computed(function() {
  let g = gameBytes.get(), p = progress.get(), kind = busy.get()
  if (!g.known)
    return "To download: known once the file list is fetched"
  if (kind == "repair")
    return p != null ? $"Repair fetches: {formatBytes(p.rest)}" : $"Repair checks every file of {formatBytes(g.total)}"
  if (installed.get() && kind != "pack")
    return $"Installed: {formatBytes(g.total)}"
  if (p != null)
    return $"To download: {formatBytes(p.rest)} of {formatBytes(g.total)}"
  if (kind == "update" || marker.get().startswith("update"))
    return $"To download: the changes of version {installedVersion.get()}, known once the update runs"
  // Without a report of this run only the whole files on disk are known: parts of the others may be kept too.
  let rest = g.total - g.present
  let bound = marker.get().startswith("install") && rest > 0 ? "at most " : ""
  return $"To download: {bound}{formatBytes(rest)} of {formatBytes(g.total)}"
})
// The state line: a download that waits for its sources says so in words.
let shownState = Computed(@() downloading.get() && !paused.get() && phase.get() == DOWNLOADING && waiting.get()
  ? WAITING : stateText.get())

// Whether a picked pack can be left out again: not once an install began, as its files may be on disk.
function canLeaveOut() {
  return !filesOnDisk.get()
}

// A file: URL of a local path, its bytes outside the unreserved ones and "/" written as %XX.
function fileUrl(path) {
  local out = "file://"
  foreach (c in path) {
    let keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || "/-._~".indexof(c.tochar()) != null
    out += keep ? c.tochar() : format("%%%02X", c & 0xFF)
  }
  return out
}

// The page, once it exists.
local pageReady = false
function showEnabled(id, on) {
  if (on)
    dom.enable(id)
  else
    dom.disable(id)
}
function render() {
  if (!pageReady)
    return
  dom.setText("version", versionText.get())
  dom.setText("folder", gameDir.get())
  dom.setAttribute("openFolder", "href", fileUrl(gameDir.get()))
  if (filesOnDisk.get())
    dom.show("openFolder")
  else
    dom.hide("openFolder")
  dom.setText("gameSize", sizeText.get())
  let free = freeBytes.get()
  dom.setText("free", free >= 0 ? $"Free space: {formatBytes(free)}" : "")
  let g = gameBytes.get()
  foreach (p in PACKS) {
    let size = g.packs?[p.name]
    dom.setText($"size_{p.name}", size != null ? $"({formatBytes(size)})" : "")
    if (picked.get()[p.name])
      dom.check($"pack_{p.name}")
    else
      dom.uncheck($"pack_{p.name}")
    showEnabled($"pack_{p.name}", idle.get() && (!picked.get()[p.name] || canLeaveOut()))
  }
  showEnabled("folderField", canChangeFolder.get())
  showEnabled("useFolder", canChangeFolder.get())
  dom.setText("state", shownState.get())
  let b = bar.get()
  dom.setStyleAttribute("barFill", "width", $"{b.share < 0 ? 0 : b.share}%")
  dom.setText("percent", b.label)
  let f = figures.get()
  dom.setText("speed", f.speed)
  dom.setText("eta", f.eta)
  dom.setText("sources", f.sources)
  dom.setText("message", message.get())
  showEnabled("install", canInstall.get())
  showEnabled("pause", canPause.get())
  showEnabled("resume", canResume.get())
  showEnabled("cancel", canCancel.get())
  showEnabled("check", canMaintain.get())
  showEnabled("repair", canMaintain.get())
  showEnabled("update", canUpdate.get())
  showEnabled("remove", canRemove.get())
  showEnabled("play", canPlay.get())
  dom.setValue("limit", limit.get().tostring())
}
foreach (w in [gameDir, busy, paused, cancelling, phase, marker, hasManifest, stateText, message, bar, figures, picked, gameBytes,
    progress, freeBytes, limit, lastBroken, versionText, sizeText, shownState])
  w.subscribe(@(_) render())

// The records of the game folder.
function readMarker() {
  if (!fs.file_exists(markerPath()))
    return ""
  try {
    return fs.read_text_from_file_on_disk(markerPath()).strip()
  } catch (_) {
    return ""
  }
}
// Writes the marker ("" removes it); a folder that takes no record is the player's error.
function setMarker(text) {
  if (text == "") {
    if (fs.file_exists(markerPath()) && !fs.remove_file(markerPath()))
      throw notWritable()
  } else {
    try {
      fs.write_text_to_file(markerPath(), text)
    } catch (_) {
      throw notWritable()
    }
  }
  marker.set(text)
}
function savePicked() {
  let names = PACKS.filter(@(p) picked.get()[p.name]).map(@(p) p.name)
  try {
    fs.write_text_to_file(packsPath(), "".join(names.map(@(n) $"{n}\n")))
  } catch (_) {
    throw notWritable()
  }
}
// The packs of the folder's record; both when the folder has none (an install before the choice existed).
function readPicked() {
  let out = {}
  foreach (p in PACKS)
    out[p.name] <- true
  if (!fs.file_exists(packsPath()))
    return out
  try {
    let names = fs.read_text_from_file_on_disk(packsPath()).split("\n").map(@(n) n.strip())
    foreach (p in PACKS)
      out[p.name] = names.indexof(p.name) != null
  } catch (_) {
  }
  return out
}

// The manifest's files and packs (getZepFiles), or null without a manifest.
function manifest() {
  return ::getZepFiles(gameDir.get(), PROJECT)
}
// The manifest's files of the picked packs and of no pack, as {path, size, status, zip_idx}.
function pickedFiles() {
  let m = manifest()
  if (m == null)
    return []
  let packed = {}, wanted = {}
  foreach (name, indexes in m.packs)
    foreach (i in indexes) {
      packed[i] <- true
      if (picked.get()?[name] ?? false)
        wanted[i] <- true
    }
  let out = []
  foreach (i, f in m.files)
    if (!(i in packed) || (i in wanted))
      out.append(f)
  return out
}
// The bytes of the manifest's files of the picked packs and of no pack, unpacked files included.
function pickedBytes() {
  let names = ["-"].extend(PACKS.filter(@(p) picked.get()[p.name]).map(@(p) p.name))
  return ::getPacksFilesSize(gameDir.get(), PROJECT, names)
}
// The bytes of the picked files that are on disk at their full size.
function bytesPresent() {
  local n = 0
  foreach (f in pickedFiles()) {
    let st = fs.stat(inGame(f.path))
    if (st != null && st.size == f.size)
      n += f.size
  }
  return n
}
// The bytes of every file of the manifest on disk: what removing the game frees.
function bytesOnDisk() {
  local n = 0
  let m = manifest()
  foreach (f in m?.files ?? []) {
    let st = fs.stat(inGame(f.path))
    if (st != null)
      n += st.size
  }
  return n
}
function refreshFree() {
  freeBytes.set(::getFreeDisk(existingFolder(gameDir.get())))
}
function refreshSizes() {
  refreshFree()
  if (!hasManifest.get())
    return gameBytes.set({known = false, total = 0, present = 0, packs = {}})
  let packs = {}
  foreach (p in PACKS)
    packs[p.name] <- ::getPacksFilesSize(gameDir.get(), PROJECT, [p.name])
  gameBytes.set({known = true, total = pickedBytes(), present = bytesPresent(), packs})
}

function refreshInstalled() {
  hasManifest.set(::zepExist(gameDir.get(), PROJECT))
  marker.set(hasManifest.get() ? readMarker() : "")
  installedVersion.set(hasManifest.get() ? ::getLocalGameVersion(gameDir.get(), PROJECT) : "")
}

// Whether the services publish another version than the installed one.
function checkPublished() {
  if (!installed.get())
    return updateAvailable.set(false)
  let dir = gameDir.get()
  ::checkGameVersion(dir, PROJECT, "", @(newer) dir == gameDir.get() && updateAvailable.set(newer), 0)
}

// Gives the picked packs to the folder's downloader project, before any of its actions. The project only adds packs
// one by one; when a pack it was given is no longer picked, its selection is emptied first by pointing it at the
// launcher's packs folder, which holds no pack requests (the page never writes one).
function enablePicked() {
  let dir = gameDir.get()
  if ((enabledPacks?[dir] ?? {}).keys().findindex(@(name) !picked.get()[name]) != null) {
    ::enableContentPacks(dir, PROJECT)
    println("demo: the packs given to the downloader were reset")
    enabledPacks.rawdelete(dir)
  }
  if (!(dir in enabledPacks))
    enabledPacks[dir] <- {}
  foreach (p in PACKS)
    if (picked.get()[p.name] && !(p.name in enabledPacks[dir])) {
      ::enableContentPack(dir, PROJECT, p.name)
      enabledPacks[dir][p.name] <- true
    }
}

// The running action: its serial tells its reports from those of an action before it.
local serial = 0
local onEnd = null
// Called once after the next report of the running download: a cancel's stop.
local onReport = null
function clearFigures() {
  bar.set({share = -1, label = ""})
  figures.set({speed = "", eta = "", sources = ""})
  waiting.set(false)
}
function begin(kind, text) {
  serial++
  onReport = null
  busy.set(kind)
  paused.set(false)
  cancelling.set(false)
  phase.set(0)
  clearFigures()
  message.set(text)
}
// The end of the running action ("ok", "failed" or "cancelled"): the page idle again, and the walk-through's
// continuation told.
function finish(outcome, text) {
  println($"demo: {busy.get()} ended {outcome}: {text}")
  serial++
  onReport = null
  busy.set("")
  paused.set(false)
  cancelling.set(false)
  phase.set(0)
  clearFigures()
  message.set(text)
  stateText.set({ok = "Ready", failed = "Failed", cancelled = "Cancelled"}[outcome])
  try {
    refreshInstalled()
    refreshSizes()
  } catch (e) {
    println($"demo: the page's figures: {e}")
  }
  let next = onEnd
  onEnd = null
  if (next != null)
    next(outcome == "ok", text)
}
// Runs a step of an action: an error ends the action as failed, so that the page never stays busy.
function attempt(step) {
  try {
    step()
  } catch (e) {
    let text = type(e) == "table" && "player" in e ? e.player : $"The page met an error ({e}). Try again."
    println($"demo: {busy.get() == "" ? "page" : busy.get()} error: {e?.player ?? e}")
    if (busy.get() != "")
      finish("failed", text)
    else
      message.set(text)
  }
}

// The path behind the last error of the folder's project: the first line of its text (an unpacking error lists the
// entries it could not write, one a line), "" for none.
function errorPath() {
  foreach (line in ::getErrorDesc(gameDir.get(), PROJECT).split("\n"))
    if (line.strip() != "")
      return line.strip()
  return ""
}

// The player's text of an error code, with the path behind it when the code names one. The access code names the
// folder that its check before the writes refused, or a file whose write would lead out of the game folder through
// a link. The disk code carries no cause: a folder that takes no file is told as such.
function errorText(code) {
  let [what, todo] = ERRORS?[code] ?? [$"Error {code} stopped the action", "Try again."]
  let path = PATH_ERRORS.indexof(code) != null ? errorPath() : ""
  if (path == "")
    return $"{what}. {todo}"
  if (code == ACCESS_ERROR && fs.dir_exists(path))
    return notWritableText(path, todo)
  if (code == ACCESS_ERROR)
    return $"The game's file {path} was not written: a link on its path leads out of the game folder, and the launcher writes only inside it. Remove the link, then try again: what was downloaded is kept."
  if (code == DISK_ERROR) {
    let dir = existingFolder(parentOf(path))
    if (!folderWritable(dir))
      return notWritableText(dir, $"The game's file {path} was not written. {ERRORS[ACCESS_ERROR][1]}")
  }
  return $"{what}: {path}. {todo}"
}

// Ends a download that did not complete: an install or an update stays unfinished but is no longer resumed at the
// next start; a repair or an added pack leaves the game installed.
function stopAction(outcome, text) {
  let kind = busy.get()
  if (kind == "install" || kind == "update")
    setMarker($"{kind} stopped")
  else
    setMarker("")
  finish(outcome, text)
}

// Reports of the running action; `mine` is its serial.
function reports(mine) {
  let current = @() mine == serial
  return {
    progress = function(p) {
      if (!current() || (downloading.get() && phase.get() == DOWNLOADING))
        return
      let what = {[1] = "Checking files", [3] = "Copying files"}?[phase.get()]
      let kind = busy.get()
      let label = kind == "check" || kind == "play" ? "Checking files" : kind == "remove" ? "Removing files" : what
      bar.set({share = p, label = label == null ? $"{p} %" : $"{label}: {p} %"})
    },
    state = function(s) {
      if (!current())
        return
      phase.set(s)
      stateText.set(paused.get() ? "Paused" : STATES?[s] ?? $"State {s}")
      // A new stage's progress starts again: no figure of the last one stays.
      clearFigures()
    },
    status = function(t) {
      if (!current() || phase.get() != DOWNLOADING)
        return
      let unit = [1, 1024, MIB, 1073741824]
      let total = (t.total * unit[t.total_m]).tointeger()
      let rest = (t.rest * unit[t.rest_m]).tointeger()
      progress.set({total, rest = rest < total ? rest : total})
      let share = total > 0 ? ((total - progress.get().rest) * 100 / total) : 0
      bar.set({share, label = $"{share} % downloaded"})
      let eta = t.eta
      // Not a guess from a speed of 0: a download that starts or pauses has none either.
      waiting.set(t.waiting > 0)
      figures.set({
        speed = paused.get() ? "paused" : t.speed > 0 ? format("%.1f %s/s", t.speed, ["B", "KiB", "MiB", "GiB"][t.speed_m]) : "0 B/s",
        eta = paused.get() || eta < 0 ? "" : eta < 60 ? $"{eta} s left" : eta < 3600 ? format("%d min %02d s left", eta / 60, eta % 60)
          : format("%d h %02d min left", eta / 3600, eta / 60 % 60),
        sources = $"{plural(t.p2p_seeds, "peer")}, {plural(t.http_seeds, "web seed")}"
      })
      if (onReport != null)
        onReport()
    }
  }
}

// Fetches the published manifest into the game folder; then() once it is there and its signature holds. A
// refused manifest leaves the manifest there was before and the marker `before`.
function fetchManifest(before, then) {
  let dir = gameDir.get()
  let hadManifest = fs.file_exists(zepPath())
  let update = hadManifest && before != "fetched"
  let r = reports(serial)
  stateText.set(STATES[GETTING_FILE_LIST])
  ::updateZep(dir, PROJECT, "", r.progress, r.state, @() attempt(function() {
    if (::checkZepSign(dir, PROJECT, zepKey)) {
      refreshInstalled()
      return then()
    }
    // The refused manifest goes; the one it replaced, kept as the old copy, comes back.
    if (hadManifest)
      fs.copy_file(oldZepPath(), zepPath())
    else
      fs.remove_file(zepPath())
    setMarker(hadManifest ? before : "")
    finish("failed", $"The {update ? "update's" : "game's"} file list is not signed by the game's maker and was refused. Nothing was changed.")
  }), @(code) attempt(function() {
    // A manifest that did not come, or was refused as it came, left the one there was in place.
    setMarker(hadManifest ? before : "")
    if (code == 4 && update)
      return finish("failed", "The update's file list was damaged in transit and was refused. Nothing was changed.")
    finish("failed", errorText(code))
  }))
}

// The ready message of a folder whose file list is known; its figures are the Size row's.
function readyText() {
  return $"Ready to install into {gameDir.get()}: press Install."
}

// Fetches the file list before an install, so that the page shows the sizes.
function prepare(then = null) {
  if (then == null)
    begin("prepare", "Getting the game's file list...")
  setMarker("fetched")
  fetchManifest("", function() {
    refreshInstalled()
    refreshSizes()
    if (then != null)
      return then()
    finish("ok", readyText())
  })
}

// Downloads what the manifest lists of the picked packs and the files do not hold yet; kind "install", "repair",
// "update" or "pack" (`added`, a pack added to an installed game).
function download(kind, added = null) {
  let dir = gameDir.get()
  let r = reports(serial)
  let mine = serial
  let callbacks = {
    progress = r.progress,
    state = r.state,
    status = r.status,
    done = @() mine == serial && attempt(function() {
      setMarker("")
      progress.set(null)
      lastBroken.set([])
      refreshInstalled()
      // The manifest just installed is the published one.
      updateAvailable.set(false)
      checkPublished()
      if (kind == "pack") {
        let count = manifest()?.packs?[added.name]?.len() ?? 0
        return finish("ok", $"Added the {added.title} pack: {plural(count, "file")}.")
      }
      let what = {install = "Installed", repair = "Repaired", update = "Updated to"}[kind]
      finish("ok", $"{what} version {installedVersion.get()}: {plural(pickedFiles().len(), "file")}.")
    }),
    error = @(code) mine == serial && attempt(function() {
      stopAction("failed", errorText(code))
    }),
    pack = @(_) null
  }
  if (kind == "update")
    ::updateGameVersion(dir, PROJECT, callbacks)
  else
    ::downloadFiles(dir, PROJECT, callbacks.progress, callbacks.state, callbacks.done, callbacks.error,
      callbacks.status, callbacks.pack)
}

// The state of the current folder: its records, packs and sizes.
function loadFolder() {
  progress.set(null)
  lastBroken.set([])
  refreshInstalled()
  picked.set(readPicked())
  refreshSizes()
  checkPublished()
}

// The buttons and controls.
// The install, once the file list is there: refused when the game cannot fit.
function installFitting() {
  refreshSizes()
  let g = gameBytes.get()
  if (g.total - g.present > freeBytes.get())
    return finish("failed", $"Not enough free space in {existingFolder(gameDir.get())} for what is to download. Free some space or choose another folder, then press Install. Nothing was written.")
  savePicked()
  setMarker("install")
  enablePicked()
  download("install")
}

function install() {
  if (!canInstall.get())
    return
  begin("install", "Installing the game...")
  if (!hasManifest.get())
    return prepare(installFitting)
  installFitting()
}
function pauseAction() {
  if (!canPause.get())
    return
  if (!::pauseDownload(gameDir.get(), PROJECT))
    return
  paused.set(true)
  stateText.set("Paused")
  figures.mutate(function(f) { f.speed = "paused"; f.eta = "" })
  message.set("Paused: nothing is downloaded until you resume.")
}

function resumeAction() {
  if (!canResume.get())
    return
  ::resumeDownload(gameDir.get(), PROJECT)
  paused.set(false)
  stateText.set(STATES?[phase.get()] ?? "")
  message.set({install = "Installing the game...", repair = "Repairing the game...", update = "Updating the game...",
    pack = "Adding the pack..."}[busy.get()])
}

function cancel() {
  if (!canCancel.get())
    return
  let kind = busy.get(), mine = serial
  function stop() {
    if (mine != serial)
      return
    ::stopDownload(gameDir.get(), PROJECT)
    stopAction("cancelled", {
      install = "The install was cancelled: what was downloaded is kept. Install resumes it.",
      update = "The update was cancelled: what was downloaded is kept. Update resumes it.",
      repair = "The repair was cancelled. Check finds what is still damaged.",
      pack = "Adding the pack was cancelled: what was downloaded is kept. Repair fetches the rest."
    }[kind])
  }
  if (paused.get() || phase.get() != DOWNLOADING || !::pauseDownload(gameDir.get(), PROJECT))
    return stop()
  // What was on its way still comes after the pause: a report after it counts it.
  paused.set(true)
  cancelling.set(true)
  stateText.set("Cancelling")
  message.set("Cancelling: what was downloaded is kept.")
  let settled = get_time_msec() + SETTLE_MS
  onReport = function() {
    if (get_time_msec() >= settled)
      attempt(stop)
  }
  setTimeout(REPORT_WAIT_S, @() attempt(stop))
}

// The fast check of the installed files; then(good) at its end, which it leaves to then().
function checkFiles(then) {
  stateText.set(STATES[CHECKING])
  enablePicked()
  let mine = serial
  ::checkFilesFast(gameDir.get(), PROJECT, reports(mine).progress, @(good) mine == serial && attempt(function() {
    lastBroken.set(good ? [] : pickedFiles().filter(@(f) f.status == 3).map(@(f) f.path))
    then(good)
  }), @() null)
}
// The damaged files of the last check, the first three named.
function damagedText() {
  let broken = lastBroken.get()
  let n = broken.len()
  let names = ", ".join(broken.slice(0, n < 3 ? n : 3))
  return $"{plural(n, "damaged file")}: {names}{n > 3 ? ", ..." : ""}"
}

function check() {
  if (!canMaintain.get())
    return
  begin("check", "Checking the installed files...")
  checkFiles(function(good) {
    if (good)
      return finish("ok", $"All {pickedFiles().len()} files are intact.")
    finish("ok", $"{damagedText()}. Repair fetches what is damaged.")
  })
}

// Play: a fast check, then the game's program, which writes its start into startLog.
function play() {
  if (!canPlay.get())
    return
  begin("play", "Checking the game's files before it starts...")
  checkFiles(function(good) {
    if (!good)
      return finish("failed", $"{damagedText()}. Repair fetches what is damaged; then press Play.")
    let program = inGame(PROGRAM)
    if (!::shellExecute(program, startLog, "", 0))
      return finish("failed", $"The game's program {program} could not be started. Repair fetches it again.")
    finish("ok", $"Ironvale version {installedVersion.get()} started; it writes its start into {startLog}.")
  })
}

// Every piece of the picked files is checked against the manifest, whatever their sizes and times say: without
// the resume record and the last fast check's result, the download checks every file before it fetches.
function repair() {
  if (!canMaintain.get())
    return
  begin("repair", "Repairing the game: every file is checked...")
  progress.set(null)
  setMarker("install")
  enablePicked()
  ::resetFastCheckResult(gameDir.get(), PROJECT)
  let record = inGame($"{PROJECT}.zep.resume")
  if (fs.file_exists(record) && !fs.remove_file(record))
    throw notWritable()
  download("repair")
}

function update() {
  if (!canUpdate.get())
    return
  begin("update", "Updating the game...")
  enablePicked()
  if (marker.get() == "update stopped") {
    setMarker("update")
    return download("update")
  }
  progress.set(null)
  let before = marker.get()
  setMarker("update")
  fetchManifest(before, @() download("update"))
}

// A pack the player picked: before an install it only changes the sizes; on an installed game it is fetched at
// once, and nothing else is.
function packs() {
  let now = clone picked.get()
  local added = null
  foreach (p in PACKS) {
    let on = dom.isChecked($"pack_{p.name}")
    if (on == now[p.name])
      continue
    if (!idle.get() || (!on && !canLeaveOut()))
      return render() // refused: the boxes show the packs in force again
    now[p.name] = on
    if (on)
      added = p
  }
  picked.set(now)
  // What this run fetched was of the packs picked before.
  progress.set(null)
  refreshSizes()
  if (!filesOnDisk.get() || added == null)
    return
  if (!installed.get()) {
    // An unfinished install or update takes the pack when it resumes.
    savePicked()
    let resumes = marker.get().startswith("update") ? "Update" : "Install"
    return message.set($"The {added.title} pack is added: {resumes} fetches it with the rest.")
  }
  begin("pack", $"Adding the {added.title} pack...")
  if (::getPacksFilesSize(gameDir.get(), PROJECT, [added.name]) > freeBytes.get()) {
    picked.mutate(@(t) t[added.name] = false)
    return finish("failed", $"Not enough free space in {gameDir.get()} for the {added.title} pack. Free some space, then tick it again. Nothing was written.")
  }
  savePicked()
  setMarker("install")
  enablePicked()
  download("pack", added)
}

// A speed limit the player chose, for every download from now on.
function limitChosen() {
  let value = dom.getValue("limit", "0")
  let bytes = type(value) == "string" ? value.tointeger() : value.tointeger()
  limit.set(bytes)
  ::setDownloadLimit(bytes)
  println($"demo: download limit {bytes}")
  message.set(bytes == 0 ? "Downloads are not limited." : $"Downloads are limited to {formatBytes(bytes)}/s.")
}

// Another install folder, typed into the field: only while nothing of the game is on disk in the current one.
function useFolder() {
  if (!canChangeFolder.get())
    return
  let typed = (dom.getValue("folderField", "") ?? "").strip()
  if (typed == "" || !::isFullPath(typed))
    return message.set("Type the full path of a folder, starting with /, then press Use this folder.")
  let folder = ::makeFullPath("", typed)
  dom.setValue("folderField", "")
  if (folder == gameDir.get())
    return
  // The file list fetched for the old folder goes with it.
  if (marker.get() == "fetched") {
    foreach (name in [$"{PROJECT}.zep", $"{PROJECT}_old.zep", "install.pending", "install.packs"])
      if (fs.file_exists(inGame(name)))
        fs.remove_file(inGame(name))
  }
  gameDir.set(folder)
  try {
    fs.write_text_to_file(folderChoice, folder)
  } catch (_) {
    println($"demo: the folder choice was not kept: {folderChoice}")
  }
  loadFolder()
  message.set($"The game goes to {folder}.")
  if (!hasManifest.get() && services != null)
    prepare()
}

// Asks before removing, with the space it frees; `ask` answers instead of the player (the walk-through's).
function remove(ask = null) {
  if (!canRemove.get())
    return
  let question = $"Remove Ironvale from {gameDir.get()}? This frees {formatBytes(bytesOnDisk())} of disk space."
  println($"demo: remove asks: {question}")
  let yes = ask != null ? ask(question) : ::questMessage(question, "Remove Ironvale")
  println($"demo: remove answered {yes ? "yes" : "no"}")
  if (!yes)
    return message.set("Nothing was removed.")
  begin("remove", "Removing the game...")
  stateText.set("Removing files")
  let dir = gameDir.get()
  let mine = serial
  ::uninstallGame(dir, PROJECT, reports(mine).progress, @() mine == serial && attempt(function() {
    foreach (name in RECORDS)
      if (fs.file_exists($"{dir}/{name}"))
        fs.remove_file($"{dir}/{name}")
    progress.set(null)
    lastBroken.set([])
    picked.set(readPicked())
    ::removeEmptySubfolders(dir, @(_ = null) mine == serial && attempt(function() {
      finish("ok", "The game was removed.")
    }))
  }), @(code) mine == serial && attempt(@() finish("failed", errorText(code))))
}

// A control path of the demo services (a fixture of the demo, no launcher service); then(ok, body) with the answer.
// The script's HTTP client answers through its poll, called here until the answer came.
function servicesControl(path, then) {
  if (services == null)
    return then(false, "")
  let http = require("korvo.http")
  let polling = {}
  setInterval(0.05, @() http.poll(), polling)
  http.httpRequest({url = $"{services}/__demo/{path}", method = "GET",
    callback = function(r) {
      clearTimer(polling)
      then(r.http_code == 200, r?.body != null ? r.body.as_string() : "")
    }})
}

// Publishes version 2 of the demo game on the demo services.
function publish(then = null) {
  servicesControl("publish?version=2", function(ok, _) {
    message.set(ok ? "The services publish version 2." : "The demo services did not answer.")
    checkPublished()
    if (then != null)
      then(ok)
  })
}

// The maker's news, into the news strip: its first item shows at once, and the strip's carousel turns to the
// next ones in their order.
function loadNews() {
  if (services == null)
    return
  ::getGameNews($"{services}/news/{PROJECT}.html", function(html) {
    if (html.strip() == "")
      return
    println("demo: news arrived")
    dom.setHtml("news", html)
    dom.setControlState("#news > div:first-child", dom.STATE_CURRENT, 0)
  })
}

let actions = {install, pause = pauseAction, ["resume"] = resumeAction, cancel, check, repair, update, remove = @() remove(), packs, publish = @() publish(),
  limit = limitChosen, folder = useFolder, play}
foreach (name, fn in actions) {
  let action = fn, text = $"demo: {name} clicked"
  subscribe($"demo.{name}", function(_) {
    println(text)
    attempt(action)
  }, "native")
}

function start() {
  if (services != null)
    ::overrideZepmaster(services)
  ::setDHT(false)
  ::setupCDN("demo", PROJECT, "", null)
  loadFolder()
  // A marker without a manifest has nothing to resume.
  if (!hasManifest.get() && fs.file_exists(markerPath()))
    fs.remove_file(markerPath())
  stateText.set(STATES[0])
  let unfinished = marker.get()
  loadNews()
  if (unfinished == "install") {
    message.set("The last install was interrupted: it resumes.")
    return install()
  }
  if (unfinished == "update") {
    begin("update", "The last update was interrupted: it resumes.")
    enablePicked()
    return download("update")
  }
  message.set({
    ["install stopped"] = "The install is not finished: Install resumes it.",
    ["update stopped"] = "The update is not finished: Update resumes it.",
    fetched = hasManifest.get() ? readyText() : ""
  }?[unfinished] ?? (installed.get() ? "The game is installed." : "The game is not installed yet."))
  // The demo's own services are asked at once; without them the list is fetched when the player installs.
  if (!hasManifest.get() && services != null)
    prepare()
}

let root = getroottable()
root.onWindowCreated <- function() {
  println("demo: window created")
  pageReady = true
  render()
}
// -demo_walk [FOLDER]: the walk-through, with a screenshot after each step into FOLDER when one is given.
let walk = get_arg_value_by_name("demo_walk")
subscribe("onInitComplete", function(_) {
  println("demo: init complete")
  attempt(start)
  if (walk != null)
    require("walk.nut").run({install, pauseAction, resumeAction, cancel, check, repair, update, remove, publish, play,
      servicesControl, manifestFiles = pickedFiles, startLog,
      gameDir = @() gameDir.get(), services, lastBroken, installedVersion, updateAvailable, busy, phase, paused,
      progress, marker, filesOnDisk, downloading, setOnEnd = function(f) { onEnd = f }, shots = walk == "" ? null : walk})
}, "native")

// Every tick (3 s) the free space is read again, also while an action fills the disk; every tenth, about twice a
// minute, the services are asked for a new version while nothing runs.
local ticks = 0
root.on3SecTick <- function() {
  attempt(function() {
    refreshFree()
    if (++ticks % 10 == 0 && busy.get() == "")
      checkPublished()
  })
}

root.onApplicationExit <- function() {
  println("demo: exit")
  return true
}
