// The demo UI's script: the demo game's page, driving the launcher's native API as a maker's page does. Before an
// install it shows the download size of the picked packs, the free space and the install folder (which the player
// may change), and refuses an install that cannot fit; it installs, pauses, resumes and cancels (what was fetched
// is kept), limits the download speed, checks, repairs with a full piece check, updates, adds a pack to an installed
// game and removes the game after a confirmation; while an action runs it shows its bytes, speed, time left and
// sources; it shows the maker's news. The page follows observables; its controls arrive as event-bus events. With
// -demo_walk the walk-through (walk.nut) presses the buttons itself. The demo's services and game folder come from
// the command line: -demo_services URL (the services' base URL) and -demo_game DIR (default: the folder the player
// chose last, else the user's data folder).
let { Watched, Computed } = require("frp")
let { subscribe } = require("eventbus")
let dom = require("launcher.sciter")
let fs = require("korvo.fs")
let { get_arg_value_by_name } = require("korvo.system")
let { setInterval, clearTimer } = require("korvo.workcycle")
let { getenv } = require("system")
let { format } = require("string")

const PROJECT = "demo"
// The project state in which a download can be paused.
const DOWNLOADING = 4
const MIB = 1048576

// The game's packs, in the page's order; the files outside them are always installed.
let PACKS = [{name = "hq", title = "High-quality textures"}, {name = "voice", title = "Voice-over"}]
// The project states in a player's words.
let STATES = {
  [0] = "Idle", [1] = "Checking files", [2] = "Preparing", [3] = "Copying files", [4] = "Downloading",
  [5] = "Finishing", [6] = "Seeding", [7] = "Getting the file list", [8] = "Updating resources",
  [9] = "Updating resources", [10] = "Updating resources", [11] = "Updating resources"
}
// What went wrong, by the project's error codes, and what to do; the file an error names follows what went wrong.
let ERRORS = {
  [0] = ["Something unexpected stopped the action", "Try again; what was downloaded is kept."],
  [1] = ["The game folder is not writable", "Check its permissions or choose another folder, then try again."],
  [2] = ["There is not enough free disk space", "Free some space, then try again: what was downloaded is kept."],
  [3] = ["The game is running", "Close it, then try again."],
  [4] = ["The game's file list was damaged in transit and was refused", "Nothing was changed."],
  [5] = ["A disk error stopped the action", "Check the disk, then try again: what was downloaded is kept."],
  [6] = ["A packed game file could not be unpacked", "Repair fetches it again."],
  [7] = ["A game file is in use by another program", "Close that program, then try again."],
  [8] = ["The download stopped: no download source answered", "Check your connection and try again: what was downloaded is kept."],
  [9] = ["The game's file list could not be saved in the game folder", "Check that the folder is writable, then try again. Nothing was changed."],
  [10] = ["Could not reach the update server", "Check your connection and try again."]
}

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

let services = argument("demo_services")
let gameDir = Watched(argument("demo_game") ?? chosenFolder() ?? $"{userFolder("XDG_DATA_HOME", ".local/share")}/korvo-demo/ironvale")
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

// The page's state.
let busy = Watched("")              // the running action, "" when idle
let paused = Watched(false)
let phase = Watched(0)              // the running action's project state
let marker = Watched("")            // the marker's text
let hasManifest = Watched(false)
let installedVersion = Watched("")  // the manifest's version
let updateAvailable = Watched(false) // the services publish another version than the installed one
let stateText = Watched("Starting")
let message = Watched("")
let bar = Watched({share = -1, label = ""}) // share 0..100, -1 for an empty bar without a label
let figures = Watched({done = "", speed = "", eta = "", sources = ""})
let picked = Watched({hq = true, voice = true})  // the packs the player picked
let sizes = Watched({toFetch = -1, installed = -1, free = -1, packs = {}}) // bytes, -1 unknown
let limit = Watched(0)             // the download speed limit, bytes a second, 0 for none
// The packs given to the downloader project of a folder in this run: the project keeps them until the launcher
// exits, so they can no longer be left out there.
let enabledPacks = {}

let installed = Computed(@() hasManifest.get() && marker.get() == "")
// Game files may be on disk: an install or update began, or the game is installed.
let filesOnDisk = Computed(@() hasManifest.get() && marker.get() != "fetched")
let idle = Computed(@() busy.get() == "")
let downloading = Computed(@() ["install", "repair", "update", "pack"].indexof(busy.get()) != null)
let canInstall = Computed(@() idle.get() && !installed.get() && !marker.get().startswith("update"))
let canMaintain = Computed(@() idle.get() && installed.get())
let canUpdate = Computed(@() idle.get() && ((installed.get() && updateAvailable.get()) || marker.get() == "update stopped"))
let canRemove = Computed(@() idle.get() && filesOnDisk.get())
let canPause = Computed(@() downloading.get() && !paused.get() && phase.get() == DOWNLOADING)
let canChangeFolder = Computed(@() idle.get() && !filesOnDisk.get())
let versionText = Computed(function() {
  let version = installedVersion.get()
  let unfinished = marker.get()
  if (busy.get() == "install" && version != "")
    return $"Installing version {version}"
  if (busy.get() == "update")
    return phase.get() == 7 ? $"Installed: version {version}  |  getting the update" : $"Updating to version {version}"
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

// Whether a picked pack can be left out again: the downloader offers no way to leave out a pack that its project
// of the folder was given in this run, and the files of a pack may be on disk once an install began.
function canLeaveOut(pack) {
  return !filesOnDisk.get() && !(pack in (enabledPacks?[gameDir.get()] ?? {}))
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
  let s = sizes.get()
  if (installed.get())
    dom.setText("gameSize", s.installed >= 0 ? $"Installed: {formatBytes(s.installed)}" : "")
  else
    dom.setText("gameSize", s.toFetch >= 0 ? $"To download: {formatBytes(s.toFetch)}" : "To download: known once the file list is fetched")
  dom.setText("free", s.free >= 0 ? $"Free space: {formatBytes(s.free)}" : "")
  foreach (p in PACKS) {
    let size = s.packs?[p.name]
    dom.setText($"size_{p.name}", size != null ? $"({formatBytes(size)})" : "")
    if (picked.get()[p.name])
      dom.check($"pack_{p.name}")
    else
      dom.uncheck($"pack_{p.name}")
    showEnabled($"pack_{p.name}", idle.get() && (!picked.get()[p.name] || canLeaveOut(p.name)))
  }
  showEnabled("folderField", canChangeFolder.get())
  showEnabled("useFolder", canChangeFolder.get())
  dom.setText("state", stateText.get())
  let b = bar.get()
  dom.setStyleAttribute("barFill", "width", $"{b.share < 0 ? 0 : b.share}%")
  dom.setText("percent", b.label)
  let f = figures.get()
  dom.setText("done", f.done)
  dom.setText("speed", f.speed)
  dom.setText("eta", f.eta)
  dom.setText("sources", f.sources)
  dom.setText("message", message.get())
  showEnabled("install", canInstall.get())
  showEnabled("pause", canPause.get())
  showEnabled("resume", downloading.get() && paused.get())
  showEnabled("cancel", downloading.get())
  showEnabled("check", canMaintain.get())
  showEnabled("repair", canMaintain.get())
  showEnabled("update", canUpdate.get())
  showEnabled("remove", canRemove.get())
  dom.setValue("limit", limit.get().tostring())
}
foreach (w in [gameDir, busy, paused, phase, marker, hasManifest, stateText, message, bar, figures, picked, sizes,
    limit, versionText])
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
function notWritable() {
  return playerError($"The game folder {gameDir.get()} is not writable. Check its permissions or choose another folder, then try again.")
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
    if ("zip_idx" in f)
      continue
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
// The free bytes of the game folder's file system: of the nearest folder on its path that exists.
function freeSpace() {
  local dir = gameDir.get()
  while (dir.len() > 1 && !fs.dir_exists(dir)) {
    local slash = 0
    for (local i = 1; i < dir.len(); i++)
      if (dir[i] == '/')
        slash = i
    dir = slash == 0 ? "/" : dir.slice(0, slash)
  }
  return ::getFreeDisk(dir)
}

function refreshSizes() {
  let packs = {}
  let known = hasManifest.get()
  if (known)
    foreach (p in PACKS)
      packs[p.name] <- ::getPacksFilesSize(gameDir.get(), PROJECT, [p.name])
  let total = known ? pickedBytes() : -1
  sizes.set({toFetch = known ? total - bytesPresent() : -1, installed = total, free = freeSpace(), packs})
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

// Gives the picked packs to the folder's downloader project, before any of its actions.
function enablePicked() {
  let dir = gameDir.get()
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
function clearFigures() {
  bar.set({share = -1, label = ""})
  figures.set({done = "", speed = "", eta = "", sources = ""})
}
function begin(kind, text) {
  serial++
  busy.set(kind)
  paused.set(false)
  phase.set(0)
  clearFigures()
  message.set(text)
}
// The end of the running action ("ok", "failed" or "cancelled"): the page idle again, and the walk-through's
// continuation told.
function finish(outcome, text) {
  println($"demo: {busy.get()} ended {outcome}: {text}")
  serial++
  busy.set("")
  paused.set(false)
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

function errorText(code) {
  let [what, todo] = ERRORS?[code] ?? [$"Error {code} stopped the action", "Try again."]
  let file = ::getErrorDesc(gameDir.get(), PROJECT)
  return file == "" ? $"{what}. {todo}" : $"{what}: {file}. {todo}"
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
      let label = busy.get() == "check" ? "Checking files" : busy.get() == "remove" ? "Removing files" : what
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
      let done = total > rest ? total - rest : 0
      let share = total > 0 ? (done * 100 / total) : 0
      bar.set({share, label = $"{share} % downloaded"})
      let eta = t.eta
      figures.set({
        done = $"{formatBytes(done)} of {formatBytes(total)}",
        speed = paused.get() ? "paused" : t.speed > 0 ? format("%.1f %s/s", t.speed, ["B", "KiB", "MiB", "GiB"][t.speed_m]) : "0 B/s",
        eta = paused.get() || eta < 0 ? "" : eta < 60 ? $"{eta} s left" : eta < 3600 ? format("%d min %02d s left", eta / 60, eta % 60)
          : format("%d h %02d min left", eta / 3600, eta / 60 % 60),
        sources = $"{plural(t.p2p_seeds, "peer")}, {plural(t.http_seeds, "web seed")}"
      })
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
  stateText.set(STATES[7])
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

// The ready message of a folder whose file list is known.
function readyText() {
  let s = sizes.get()
  return $"Ready to install: {formatBytes(s.toFetch)} to download, {formatBytes(s.free)} free in {gameDir.get()}."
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
      refreshInstalled()
      // The manifest just installed is the published one.
      updateAvailable.set(false)
      checkPublished()
      if (kind == "pack") {
        let count = manifest()?.packs?[added.name]?.len() ?? 0
        let bytes = ::getPacksFilesSize(dir, PROJECT, [added.name])
        return finish("ok", format("Added the %s pack: %d files, %.1f MiB.", added.title, count, bytes / 1048576.0))
      }
      let what = {install = "Installed", repair = "Repaired", update = "Updated to"}[kind]
      finish("ok", format("%s version %s: %d files, %.1f MiB.", what, installedVersion.get(), pickedFiles().len(),
        pickedBytes() / 1048576.0))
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
  refreshInstalled()
  picked.set(readPicked())
  refreshSizes()
  checkPublished()
}

// The buttons and controls.
// The install, once the file list is there: refused when the game cannot fit.
function installFitting() {
  refreshSizes()
  let s = sizes.get()
  if (s.toFetch > s.free)
    return finish("failed", $"Not enough free space: the game needs {formatBytes(s.toFetch)} more and {formatBytes(s.free)} is free in {gameDir.get()}. Free some space or choose another folder. Nothing was written.")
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
  if (!downloading.get() || !paused.get())
    return
  ::resumeDownload(gameDir.get(), PROJECT)
  paused.set(false)
  stateText.set(STATES?[phase.get()] ?? "")
  message.set({install = "Installing the game...", repair = "Repairing the game...", update = "Updating the game...",
    pack = "Adding the pack..."}[busy.get()])
}

function cancel() {
  if (!downloading.get())
    return
  let kind = busy.get()
  let done = figures.get().done
  ::stopDownload(gameDir.get(), PROJECT)
  let kept = done == "" ? "" : $" What was downloaded is kept ({done})."
  stopAction("cancelled", {
    install = $"The install was cancelled.{kept} Install resumes it.",
    update = $"The update was cancelled.{kept} Update resumes it.",
    repair = "The repair was cancelled. Check finds what is still damaged.",
    pack = $"Adding the pack was cancelled.{kept} Repair fetches the rest."
  }[kind])
}

// The broken files of the last check, in manifest order.
local lastBroken = []
function check() {
  if (!canMaintain.get())
    return
  begin("check", "Checking the installed files...")
  stateText.set(STATES[1])
  enablePicked()
  let mine = serial
  ::checkFilesFast(gameDir.get(), PROJECT, reports(mine).progress, @(good) mine == serial && attempt(function() {
    let files = pickedFiles()
    lastBroken = good ? [] : files.filter(@(f) f.status == 3).map(@(f) f.path)
    if (good)
      return finish("ok", $"All {files.len()} files are intact.")
    let n = lastBroken.len()
    let names = ", ".join(lastBroken.slice(0, n < 3 ? n : 3))
    finish("ok", $"{n} damaged file{n == 1 ? "" : "s"}: {names}{n > 3 ? ", ..." : ""}. Repair fetches what is damaged.")
  }), @() null)
}

// Every piece of the picked files is checked against the manifest, whatever their sizes and times say: without
// the resume record and the last fast check's result, the download checks every file before it fetches.
function repair() {
  if (!canMaintain.get())
    return
  begin("repair", "Repairing the game: every file is checked...")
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
    if (!idle.get() || (!on && !canLeaveOut(p.name)))
      return render() // refused: the boxes show the packs in force again
    now[p.name] = on
    if (on)
      added = p
  }
  picked.set(now)
  refreshSizes()
  if (!filesOnDisk.get() || added == null)
    return
  if (!installed.get()) {
    // An unfinished install or update takes the pack when it resumes.
    savePicked()
    let resumes = marker.get().startswith("update") ? "Update" : "Install"
    return message.set($"The {added.title} pack is added: {resumes} fetches it with the rest.")
  }
  let need = ::getPacksFilesSize(gameDir.get(), PROJECT, [added.name])
  let free = sizes.get().free
  begin("pack", $"Adding the {added.title} pack ({formatBytes(need)})...")
  if (need > free) {
    picked.mutate(@(t) t[added.name] = false)
    return finish("failed", $"Not enough free space: the {added.title} pack needs {formatBytes(need)} and {formatBytes(free)} is free in {gameDir.get()}. Free some space, then try again. Nothing was written.")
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
    ::removeEmptySubfolders(dir, @(_ = null) mine == serial && attempt(@() finish("ok", "The game was removed.")))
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

// The maker's news, into the news strip's carousel, which shows them from its next turn on.
function loadNews() {
  if (services == null)
    return
  ::getGameNews($"{services}/news/{PROJECT}.html", function(html) {
    if (html.strip() == "")
      return
    println("demo: news arrived")
    ::updateCarousel(html)
  })
}

let actions = {install, pause = pauseAction, ["resume"] = resumeAction, cancel, check, repair, update, remove = @() remove(), packs, publish = @() publish(),
  limit = limitChosen, folder = useFolder}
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
    require("walk.nut").run({install, pauseAction, resumeAction, cancel, check, repair, update, remove, publish, servicesControl,
      manifestFiles = pickedFiles,
      gameDir = @() gameDir.get(), services, lastBroken = @() lastBroken, installedVersion, updateAvailable, busy, phase, paused,
      figures, marker, setOnEnd = function(f) { onEnd = f }, shots = walk == "" ? null : walk})
}, "native")

// Every tick (3 s) the free space is read again while nothing runs; every tenth, about twice a minute, the
// services are asked for a new version.
local ticks = 0
root.on3SecTick <- function() {
  if (busy.get() != "")
    return
  attempt(function() {
    sizes.mutate(@(s) s.free = freeSpace())
    if (++ticks % 10 == 0)
      checkPublished()
  })
}

root.onApplicationExit <- function() {
  println("demo: exit")
  return true
}
