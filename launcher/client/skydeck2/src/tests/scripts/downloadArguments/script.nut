// The download functions' refusals, without a downloader: empty folders or names stop an action after its log
// line, purify's masks must be a text or an array of texts (its ignore masks may also be null), and the queries
// answer their empty results without creating a project.
::downloadFiles("", "game", null, null, null, null, null, null)
::updateGameVersion("games/g", "", {})
::checkFilesFast("", "", null, null, null)
::uninstallGame("", "game", null, null, null)
::forceSeeding("", "", null)
::updateZep("", "game", "", null, null, null, null)
::forceFileTimeInFastCheck("", "")
::ignoreFileTimeInFastCheck("", "game")
foreach (i, args in [["", []], ["games/g", []], ["games/g", ["a", 5]], ["games/g", null], ["games/g", "a", 5],
                     ["games/g", 5, null]]) {
  println($"purify {i}")
  ::purifyGame(args[0], "game", args[1], args.len() > 2 ? args[2] : null, null)
}
println($"sign {::checkZepSign("", "game", "key")} {::checkZepSign("games/g", "game", "")}")
println($"sizes {::getPacksFilesSize("games/g", "game", "hq")} {::getPacksFilesSize("", "game", ["hq"])}")
println($"peer {::forceAddPeer("", 1)} {::forceAddPeer("127.0.0.1", 0)}")
println($"version '{::getLocalGameVersion("", "game")}' '{::getLocalGameVersion("games/g", "")}'")
println($"step {::getRespatchStep()[0]} {::getRespatchStep()[1]}")
::exit()
