// checkGameVersion looks for the manifest named after the project with ".zep" in place of the name's own
// extension: "game.v2" and "game" both mean game.zep. A missing manifest reports an update without a request;
// a present one asks the online session, which this host lacks (no update).
let fs = require("korvo.fs")
let { getenv } = require("system")
let { create_guid } = require("hash")
let dir = $"{getenv("TMPDIR") ?? "/tmp"}/versionPaths-{create_guid()}"
fs.mkpath($"{dir}/")
fs.write_text_to_file($"{dir}/game.zep", "{}")
local left = 4
function answer(what) {
  return function(update) {
    println($"{what}: update {update}")
    if (--left > 0)
      return
    fs.remove_dirtree(dir)
    ::exit()
  }
}
::checkGameVersion(dir, "game.v2", "tag", answer("game.v2 beside game.zep"), 0)
::checkGameVersion(dir, "game", "", answer("game beside game.zep"), 0)
::checkGameVersion("missing-folder", "game.v2", "", answer("game.v2 in a missing folder"), 0)
::checkGameVersion("missing-folder", "game", "tag", answer("game in a missing folder"), 0)
::checkGameVersion("", "game", "tag", answer("no folder"), 0)
