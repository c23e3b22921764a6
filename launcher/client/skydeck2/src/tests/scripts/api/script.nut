// The root-table API in the first machine and, after a reload, in the second: every constant with its value,
// every function with its parameter check, its one free variable, no type mask and no doc string; exit with its
// mask ".n" and getRespatchStep from its declaration.
let constants = {
  SW_SHOWNORMAL = 0
  SW_SHOWMAXIMIZED = 0
  SW_SHOWMINIMIZED = 0
  platformWindows = 0
  platformMac = 0
  platformLinux = 1
  MOUNT_FAIL = 0
  MOUNT_LOCAL = 1
  MOUNT_UPDATE = 2
  ZE2_STATE_UNKNOWN = 0
  ZE2_STATE_CHECKING = 1
  ZE2_STATE_PREPARING = 2
  ZE2_STATE_COPYING = 3
  ZE2_STATE_DOWNLOADING = 4
  ZE2_STATE_DONE = 5
  ZE2_STATE_SEEDING = 6
  ZE2_STATE_DOWNLOADING_ZEP = 7
  ZE2_STATE_PATCH_PREPARING = 8
  ZE2_STATE_PATCH_GAMERES = 9
  ZE2_STATE_PATCH_TEX = 10
  ZE2_STATE_PATCH_FINISHING = 11
  ZE2_ERROR_UNKNOWN = 0
  ZE2_ERROR_ACCESS_RIGHTS = 1
  ZE2_ERROR_SPACE = 2
  ZE2_ERROR_DISK = 5
  ZE2_ERROR_UNPACKING_ARCHIVE = 6
  ZE2_ERROR_FILE_LOCKED = 7
  ZE2_ERROR_ZEP = 4
  ZE2_ERROR_ZEP_ACCESS = 9
  ZE2_ERROR_NO_ZEP_DOWNLOADED = 10
}
let functions = {
  getUninstallGameFlag = 1
  isLauncherRestartNeeded = 1
  launcherHasUpdate = 1
  setRunMinimizedToTray = 2
  zipFolder = 4
  exit = -1
  exitToUpdateLauncher = 1
  debug = 2
  sleep = 2
  setCaption = 2
  minimize = 1
  minimizeToTray = 1
  setTrayIconTooltip = 2
  displayTrayBalloon = 3
  pingHostAsync = 3
  getGameNews = 3
  httpPostJson = 4
  httpPostJsonSync = 4
  makeFullPath = 3
  isFullPath = 2
  getGameDir = 1
  getFreeDisk = 2
  removeTree = 3
  removeEmptySubfolders = 3
  flushDebugFile = 1
  shellExecute = 5
  shellExecuteAdministrator = 5
  shellExecuteAsync = 5
  executeProcess = 5
  executeProcessAndWait = 4
  executeProcessAndWaitAsync = 6
  getDefaultLanguage = 1
  getSystemLang = 1
  getSystemSubLang = 1
  getSystemLocation = 1
  addLocalizationWithLang = 3
  getResolutions = 3
  infoMessage = 3
  errorMessage = 3
  questMessage = 3
  haveSSE41 = 1
  isNvidia = 1
  getGpuNameUnderscore = 1
  getGpuInfo = 2
  getLauncherId = 1
  getReleaseSuffix = 1
  isBackground = 1
  setupCDN = 5
  updateCarousel = 2
  cleanupLogs = 2
  getLauncherLogPath = 1
  restartLauncher = 1
  checkGameVersion = 6
  checkLauncherUpdates = 2
  updateLauncher = 5
  selfUpdateFallback = 1
  getLauncherVersion = 1
  enableContentPack = 4
  enableContentPacks = 3
  setPackPriority = 5
  getPackFilesSize = 4
  getPacksFilesSize = 4
  getZepFiles = 3
  checkFilesFast = 6
  updateZep = 8
  checkZepSign = 4
  updateGameVersion = 4
  getLocalGameVersion = 3
  pauseDownload = 3
  resumeDownload = 3
  stopDownload = 3
  ignoreFileTimeInFastCheck = 3
  forceFileTimeInFastCheck = 3
  downloadFiles = 9
  overrideZepmaster = 2
  zepmasterFallbackHosts = 2
  zepExist = 3
  getRespatchStep = 1
  resetFastCheckResult = 3
  uninstallGame = 6
  forceSeeding = 4
  setSeedingOn = 2
  addCleanupMask = 4
  addCleanupIgnoreMask = 4
  purifyGame = 6
  zepSectionZipHandler = 7
  zepHandleZipSection = 3
  mountDir = 3
  mountPlugin = 5
  getResource = 2
  doesResourceExist = 2
  getResourceLocalized = 2
  forceHttpSeed = 2
  forceAddPeer = 3
  setForeignCdnTimeout = 2
  setDownloadLimit = 2
  setUploadLimit = 2
  setDHT = 2
  setPeerExchange = 2
  setUTP = 2
  enableBgUpdate = 7
  bgUpdateWasUsed = 1
  uninstallBgUpdate = 2
  is_launched_from_steam = 1
  get_steam_appid = 1
  isLaunchedFromEpic = 1
  isEpicLoggedIn = 1
  setEpicApi = 7
  getEpicToken = 1
  setAutoexecution = 2
  getTimeDiff = 2
  getErrorDesc = 3
  backgroundComplete = 1
  statsdCount = 2
  statsdTime = 3
  dllExportExist = 3
}

let ct = getconsttable()
local bad = 0
foreach (name, value in constants) {
  if (!(name in ct) || ct[name] != value) {
    println($"constant {name}: {ct?[name]}")
    bad++
  }
}
let root = getroottable()
foreach (name, params in functions) {
  let f = root?[name]
  if (typeof f != "function") {
    println($"function {name} missing")
    bad++
    continue
  }
  let i = f.getfuncinfos()
  let freevars = name == "exit" || name == "getRespatchStep" ? 0 : 1
  let mask = name == "exit" ? 2 : name == "getRespatchStep" ? 1 : 0
  if (!i.native || i.name != name || i.paramscheck != params || i.freevars != freevars || i.typecheck.len() != mask
      || (name != "getRespatchStep" && i.doc != null)) {
    println($"function {name}: {i.name} {i.paramscheck} {i.freevars} {i.typecheck.len()} {i.doc}")
    bad++
  }
}
println($"{constants.len()} constants, {functions.len()} functions, {bad} wrong")
local errorConstants = 0
foreach (name, _ in ct)
  if (name.indexof("ZE2_ERROR_") == 0)
    errorConstants++
println($"error constants {errorConstants}")
println($"getRespatchStep pure {root.getRespatchStep.getfuncinfos().pure}")
println($"bare constants {ZE2_STATE_DONE} {ZE2_ERROR_SPACE} {platformLinux}")
// The reload sends onInitComplete to the second machine, which ends the run.
::onInitComplete <- @() ::exit(0)
