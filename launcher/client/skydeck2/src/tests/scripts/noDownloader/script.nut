// Without a downloader every project wrapper is made once per (folder, project) and does nothing: no callback
// is kept or called, and the queries answer their defaults.
let calls = []
::downloadFiles("games/g", "game", @(p) calls.append("progress"), @(s) calls.append("state"), @() calls.append("done"),
                @(e) calls.append("error"), @(t) calls.append("net"), @(p) calls.append("pack"))
::checkFilesFast("games/g/", "game", @(p) calls.append("progress"), @(ok) calls.append("checked"), null)
::uninstallGame("games/g", "game", null, @() calls.append("done"), null)
::forceSeeding("games/g", "game", null)
::setSeedingOn(true)
print($"zep {::zepExist("games/g", "game")} pause {::pauseDownload("games/g", "game")}")
print($"files {::getZepFiles("games/g", "game")} pack {::getPackFilesSize("games/g", "game", "hq")}")
print($"calls {calls.len()}")
::exit()
