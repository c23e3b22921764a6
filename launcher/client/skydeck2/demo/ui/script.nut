// The demo UI's script: installs, checks, repairs, updates and removes the demo game through the launcher's native
// API. The page follows observables; its buttons arrive as event-bus events. With -demo_walk the walk-through
// (walk.nut) presses the buttons itself. The demo's services and game folder come from the command line:
// -demo_services URL (the services' base URL) and -demo_game DIR (default: the user's data folder).
let { Watched, Computed } = require("frp")
let { subscribe } = require("eventbus")
let dom = require("launcher.sciter")
let fs = require("korvo.fs")
let { get_arg_value_by_name } = require("korvo.system")
let { setInterval, clearTimer } = require("korvo.workcycle")
let { getenv } = require("system")
let { format } = require("string")

const PROJECT = "demo"

function argument(name) {
  let value = get_arg_value_by_name(name)
  return value == null || value == "" ? null : value
}

function defaultGameDir() {
  local data = getenv("XDG_DATA_HOME")
  if (data == null || data == "")
    data = $"{getenv("HOME")}/.local/share"
  return $"{data}/korvo-demo/ironvale"
}

let services = argument("demo_services")
let gameDir = argument("demo_game") ?? defaultGameDir()
let zepPath = $"{gameDir}/{PROJECT}.zep"
// The action an install or update left unfinished: "install" or "update" in this file while one runs.
let markerPath = $"{gameDir}/install.pending"
// The manifests' signing key, a public PEM key in the UI pack.
let zepKey = ::getResource("zepsign.pem")

let STATES = ["Idle", "Checking files", "Preparing", "Copying files", "Downloading", "Done", "Seeding",
  "Fetching the manifest", "Patching: preparing", "Patching resources", "Patching textures", "Patching: finishing"]
// The messages of the project's error codes; the file an error names, when there is one, follows after a colon.
let ERRORS = {
  [0] = "An unknown error stopped the action",
  [1] = "The game folder is not writable",
  [2] = "There is not enough free disk space for the game",
  [3] = "A program from the game folder is running",
  [4] = "The manifest could not be read: it was refused and nothing was changed",
  [5] = "A disk error stopped the action",
  [6] = "A packed file could not be unpacked",
  [7] = "A game file is locked by another program",
  [8] = "No download source answers",
  [9] = "The manifest could not be saved: nothing was changed",
  [10] = "The services sent no manifest: nothing was changed"
}

// The page's state.
let busy = Watched("")              // the running action, "" when idle
let installedVersion = Watched("")  // "" when the game is not installed
let updateAvailable = Watched(false) // the services publish another version than the installed one
let stateText = Watched("Starting")
let message = Watched("")
let percent = Watched(0)
let speed = Watched("")

let canInstall = Computed(@() busy.get() == "" && installedVersion.get() == "")
let canMaintain = Computed(@() busy.get() == "" && installedVersion.get() != "")
let canUpdate = Computed(@() canMaintain.get() && updateAvailable.get())
let versionText = Computed(function() {
  let installed = installedVersion.get()
  if (installed == "")
    return "Not installed"
  return updateAvailable.get() ? $"Installed: version {installed}  |  an update is available" : $"Installed: version {installed}"
})

// The page, once it exists.
local pageReady = false
function showEnabled(id, on) {
  if (!pageReady)
    return
  if (on)
    dom.enable(id)
  else
    dom.disable(id)
}
function render() {
  if (!pageReady)
    return
  dom.setText("state", stateText.get())
  dom.setText("message", message.get())
  dom.setStyleAttribute("barFill", "width", $"{percent.get()}%")
  dom.setText("percent", $"{percent.get()} %")
  dom.setText("speed", speed.get())
  dom.setText("version", versionText.get())
  showEnabled("install", canInstall.get())
  foreach (id in ["check", "repair", "remove"])
    showEnabled(id, canMaintain.get())
  showEnabled("update", canUpdate.get())
}
foreach (w in [stateText, message, percent, speed, versionText, canInstall, canMaintain, canUpdate])
  w.subscribe(@(_) render())

// The end of the running action: the page idle again, and the walk-through's continuation told.
local onEnd = null
function finish(ok, text) {
  println($"demo: {busy.get()} ended {ok ? "ok" : "failed"}: {text}")
  busy.set("")
  speed.set("")
  message.set(text)
  stateText.set(ok ? "Ready" : "Failed")
  let next = onEnd
  onEnd = null
  if (next != null)
    next(ok, text)
}

function errorText(code) {
  let text = ERRORS?[code] ?? $"Error {code} stopped the action"
  let file = ::getErrorDesc(gameDir, PROJECT)
  return file == "" ? $"{text}." : $"{text}: {file}."
}

function writeMarker(action) {
  fs.mkpath($"{gameDir}/")
  fs.write_text_to_file(markerPath, action)
}
function readMarker() {
  return fs.file_exists(markerPath) ? fs.read_text_from_file_on_disk(markerPath) : ""
}

// The manifest's files as {path, hash, size, status}; an empty list without a manifest.
function manifestFiles() {
  return ::getZepFiles(gameDir, PROJECT)?.files ?? []
}

function refreshInstalled() {
  installedVersion.set(readMarker() == "" && ::zepExist(gameDir, PROJECT) ? ::getLocalGameVersion(gameDir, PROJECT) : "")
}

// Whether the services publish another version than the installed one.
function checkPublished() {
  if (installedVersion.get() == "")
    return updateAvailable.set(false)
  ::checkGameVersion(gameDir, PROJECT, "", @(newer) updateAvailable.set(newer), 0)
}

// Progress, state and network reports of the running action.
function onProgress(p) {
  percent.set(p)
}
function onState(s) {
  // Between actions only seeding shows: the states a download reports after its end say nothing else.
  if (busy.get() == "") {
    if (s == 6 || stateText.get() == STATES[6])
      stateText.set(s == 6 ? STATES[6] : "Ready")
    return
  }
  if (s < STATES.len())
    stateText.set(STATES[s])
}
// A download that receives nothing for a while ends in the downloader's network error, which the error callback
// shows; what is downloaded is kept for the next try.
function onNet(t) {
  speed.set(t.speed > 0 ? format("%.1f %s/s", t.speed, ["B", "KiB", "MiB", "GiB"][t.speed_m]) : "")
}

// Without a manifest an interrupted install has nothing to resume: its marker goes.
function forgetIfNothingToResume() {
  if (!fs.file_exists(zepPath) && fs.file_exists(markerPath))
    fs.remove_file(markerPath)
}

// Fetches the published manifest; then() once it is installed and its signature holds.
function fetchManifest(then) {
  let hadManifest = fs.file_exists(zepPath)
  stateText.set(STATES[7])
  ::updateZep(gameDir, PROJECT, "", onProgress, onState, function() {
    if (::checkZepSign(gameDir, PROJECT, zepKey))
      return then()
    // The refused manifest goes; the one before it (kept as the old copy) comes back.
    if (hadManifest)
      fs.copy_file($"{gameDir}/{PROJECT}_old.zep", zepPath)
    else
      fs.remove_file(zepPath)
    forgetIfNothingToResume()
    finish(false, "The manifest's signature is not valid: it was refused and nothing was changed.")
  }, function(code) {
    forgetIfNothingToResume()
    finish(false, errorText(code))
  })
}


// Downloads what the installed manifest lists and the files do not hold yet; an update with kind "update".
function download(kind) {
  percent.set(0)
  let callbacks = {
    progress = onProgress,
    state = onState,
    done = function() {
      fs.remove_file(markerPath)
      refreshInstalled()
      // The manifest just installed is the published one.
      updateAvailable.set(false)
      checkPublished()
      let files = manifestFiles()
      local bytes = 0
      foreach (f in files)
        bytes += f.size
      let what = {install = "Installed", repair = "Repaired", update = "Updated to"}[kind]
      finish(true, format("%s version %s: %d files, %.1f MiB.", what, installedVersion.get(), files.len(), bytes / 1048576.0))
    },
    error = function(code) {
      finish(false, errorText(code))
    },
    status = onNet,
    pack = @(_) null
  }
  if (kind == "update")
    ::updateGameVersion(gameDir, PROJECT, callbacks)
  else
    ::downloadFiles(gameDir, PROJECT, callbacks.progress, callbacks.state, callbacks.done, callbacks.error,
      callbacks.status, callbacks.pack)
}

// The buttons.
function install() {
  if (busy.get() != "")
    return
  busy.set("install")
  message.set("Installing the game...")
  let resuming = readMarker() == "install" && fs.file_exists(zepPath)
  writeMarker("install")
  if (resuming)
    download("install")
  else
    fetchManifest(@() download("install"))
}

// The broken files of the last check, in manifest order.
local lastBroken = []
function check() {
  if (!canMaintain.get())
    return
  busy.set("check")
  message.set("Checking the installed files...")
  stateText.set(STATES[1])
  ::checkFilesFast(gameDir, PROJECT, onProgress, function(good) {
    let files = manifestFiles()
    lastBroken = good ? [] : files.filter(@(f) f.status == 3).map(@(f) f.path)
    if (good)
      return finish(true, $"All {files.len()} files are intact.")
    let n = lastBroken.len()
    let names = ", ".join(lastBroken.slice(0, n < 3 ? n : 3))
    finish(true, $"{n} damaged file{n == 1 ? "" : "s"}: {names}{n > 3 ? ", ..." : ""}. Repair fetches what is damaged.")
  }, @() null)
}

function repair() {
  if (!canMaintain.get())
    return
  busy.set("repair")
  message.set("Repairing the game...")
  writeMarker("install")
  download("repair")
}

function update() {
  if (!canMaintain.get())
    return
  busy.set("update")
  message.set("Updating the game...")
  writeMarker("update")
  fetchManifest(@() download("update"))
}

// What the launcher keeps of the project beside the game files.
let RECORDS = [$"{PROJECT}.zep", $"{PROJECT}_old.zep", $"{PROJECT}.zep.resume", $"{PROJECT}.zep.update",
  $"content/{PROJECT}.blk", "install.pending"]

function remove() {
  if (!canMaintain.get())
    return
  busy.set("remove")
  message.set("Removing the game...")
  stateText.set("Removing files")
  ::uninstallGame(gameDir, PROJECT, onProgress, function() {
    foreach (name in RECORDS)
      if (fs.file_exists($"{gameDir}/{name}"))
        fs.remove_file($"{gameDir}/{name}")
    ::removeEmptySubfolders(gameDir, function(_ = null) {
      refreshInstalled()
      finish(true, "The game was removed.")
    })
  }, @(code) finish(false, errorText(code)))
}

// The demo services' control: publishes version 2 (a fixture of the demo, no launcher service). The script's HTTP
// client answers through its poll, called here until the answer came.
function publish(then = null) {
  if (services == null)
    return
  let http = require("korvo.http")
  let polling = {}
  setInterval(0.05, @() http.poll(), polling)
  http.httpRequest({url = $"{services}/__demo/publish?version=2", method = "GET",
    callback = function(r) {
      clearTimer(polling)
      message.set(r.http_code == 200 ? "The services publish version 2." : "The demo services did not answer.")
      checkPublished()
      if (then != null)
        then(r.http_code == 200)
    }})
}

let actions = {install, check, repair, update, remove, publish = @() publish()}
foreach (name, fn in actions) {
  let action = fn, text = $"demo: {name} clicked"
  subscribe($"demo.{name}", function(_) {
    println(text)
    action()
  }, "native")
}

function start() {
  // Both packs before any action: the manifest comparison of an update moves the renamed files of enabled packs only.
  ::enableContentPack(gameDir, PROJECT, "hq")
  ::enableContentPack(gameDir, PROJECT, "voice")
  if (services != null)
    ::overrideZepmaster(services)
  ::setDHT(false)
  ::setupCDN("demo", PROJECT, "", null)
  refreshInstalled()
  let pending = readMarker()
  if (pending == "install")
    message.set("The last install was interrupted: it resumes.")
  else if (pending == "update")
    message.set("The last update was interrupted: it resumes.")
  else
    message.set(installedVersion.get() == "" ? "The game is not installed yet." : "The game is installed.")
  stateText.set(STATES[0])
  checkPublished()
  if (pending == "install")
    install()
  else if (pending == "update") {
    busy.set("update")
    download("update")
  }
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
  start()
  if (walk != null)
    require("walk.nut").run({install, check, repair, update, remove, publish, manifestFiles, gameDir,
      lastBroken = @() lastBroken, installedVersion, busy, setOnEnd = function(f) { onEnd = f },
      shots = walk == "" ? null : walk})
}, "native")

// Every tenth tick, about twice a minute, the services are asked for a new version.
local ticks = 0
root.on3SecTick <- function() {
  if (++ticks % 10 == 0 && busy.get() == "")
    checkPublished()
}

root.onApplicationExit <- function() {
  println("demo: exit")
  return true
}
