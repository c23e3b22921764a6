// Downloads project "game" into the folder G (set by the test) with both its packs and seeding on, prints a "T:"
// line for every state, progress, pack and done that its closures see, and the network tables in short; once done,
// seeding and the three packs (with "-", the files of no pack) are in, it stops the download and exits when the project is idle again.
let seen = {done = 0, packs = 0, seeding = false, nets = 0, seeded = false}

function stopWhenComplete() {
  if (seen.done == 1 && seen.packs == 3 && seen.seeding)
    ::stopDownload(G, "game")
}

function onState(s) {
  print($"T: state {s}")
  if (s == 6)
    seen.seeding = true
  stopWhenComplete()
  if (s == 0 && seen.seeding) {
    print($"T: net tables {seen.nets > 0} seed seen {seen.seeded}")
    ::exit(0)
  }
}

function onNet(t) {
  if (seen.nets++ == 0)
    print($"T: net keys {t.keys().len()}")
  if (t.p2p_seeds > 0)
    seen.seeded = true
}

::enableContentPack(G, "game", "hq")
::enableContentPack(G, "game", "voice")
::downloadFiles(G, "game", @(p) print($"T: progress {p}"), onState, function() {
    print("T: done")
    seen.done++
    stopWhenComplete()
  }, @(e) print($"T: error {e}"), onNet, function(pack) {
    print($"T: pack {pack}")
    seen.packs++
    stopWhenComplete()
  })
::setSeedingOn(true)
