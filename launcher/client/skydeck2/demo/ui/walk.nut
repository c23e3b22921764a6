// The demo's walk-through: starts from a game folder without the game (it cancels what runs and removes what it
// finds, and says so), then presses the page's buttons in order (install, pause, resume, cancel, install again to
// resume after the cancel, play, check, corrupt one byte, check, repair, check, update, check, play, remove), checks
// each step's outcome, prints one line per step with its result and the seconds it took, and exits 0 only when
// every step held. Every step has a time limit and fails when it runs out. The seeds are slowed during the first
// steps, so that pause, resume and cancel meet bytes in flight. With a screenshot folder it prints "demo
// screenshot FILE" after each step and once while the first download runs, and goes on once FILE exists (whoever
// runs the walk-through writes it), 15 s at most.
let fs = require("korvo.fs")
let { sha1 } = require("hash")
let { get_time_msec } = require("korvo.time")
let { setTimeout } = require("korvo.workcycle")
let { format } = require("string")

// The seeds' pace while pause, resume and cancel are shown: bytes a second of each seed.
const SLOW_RATE = 262144
// The longest a step waits for something it watches.
const WATCH_MS = 60000
// The longest a step takes, its waits included: a step still running then has failed.
const STEP_MS = 300000
// The longest the game's program takes to write its start.
const START_MS = 20000

// The first file of the manifest whose SHA-1 differs from the manifest's, or null.
function firstMismatch(demo) {
  foreach (f in demo.manifestFiles()) {
    if ("zip_idx" in f)
      continue
    let path = $"{demo.gameDir()}/{f.path}"
    if (!fs.file_exists(path))
      return $"{f.path} is missing"
    let file = ::file(path, "rb")
    let bytes = file.len() > 0 ? file.readblob(file.len()).as_string() : ""
    file.close()
    if (sha1(bytes) != f.hash)
      return $"{f.path} differs from the manifest"
  }
  return null
}

// Flips the middle byte of the largest file under "content/" in place; its path, or null.
function corruptOneByte(demo) {
  local target = null
  foreach (f in demo.manifestFiles())
    if (!("zip_idx" in f) && f.path.indexof("content/") == 0 && (target == null || f.size > target.size))
      target = f
  if (target == null)
    return null
  let file = ::file($"{demo.gameDir()}/{target.path}", "rb+")
  let at = target.size / 2
  file.seek(at)
  let b = file.readn('b')
  file.seek(at)
  file.writen(b ^ 0x5A, 'b')
  file.close()
  return target.path
}

// The lines of the game's start log so far.
function startLines(demo) {
  if (!fs.file_exists(demo.startLog))
    return []
  return fs.read_text_from_file_on_disk(demo.startLog).split("\n").filter(@(l) l != "")
}

// Calls then(true) once test() holds, polled every 0.1 s, or then(false) after `limitMs` (WATCH_MS).
function waitFor(test, then, limitMs = WATCH_MS) {
  let until = get_time_msec() + limitMs
  function poll() {
    if (test())
      return then(true)
    if (get_time_msec() > until)
      return then(false)
    setTimeout(0.1, poll)
  }
  poll()
}

function run(demo) {
  local corrupted = null
  local before = []
  local shotIndex = 0
  local next = null
  // Prints a screenshot request and calls then() once the picture is there (15 s at most).
  function screenshot(name, then) {
    if (demo.shots == null)
      return then()
    // The page shows what it has before its picture is taken.
    require("frp").update_deferred()
    let shot = format("%s/%02d-%s.png", demo.shots, ++shotIndex, name)
    println($"demo screenshot {shot}")
    let waitUntil = get_time_msec() + 15000
    function poll() {
      if (fs.file_exists(shot) || get_time_msec() > waitUntil)
        return then()
      setTimeout(0.1, poll)
    }
    poll()
  }
  // Each step: its name and a function that starts it and calls done(held, detail) once. A button the page
  // refuses (the action did not start) fails the step at once.
  function action(start, expect) {
    return function(done) {
      local ended = false
      demo.setOnEnd(function(ok, text) {
        ended = true
        let failure = ok ? expect() : text
        done(failure == null, failure ?? text)
      })
      start()
      if (!ended && demo.busy.get() == "") {
        demo.setOnEnd(null)
        done(false, "the page did not start it")
      }
    }
  }
  let intact = function() {
    let broken = demo.lastBroken.get()
    return broken.len() == 0 ? null : $"damaged: {", ".join(broken)}"
  }
  let installedIntact = function() {
    return demo.installedVersion.get() != "1" ? $"version {demo.installedVersion.get()} installed" : firstMismatch(demo)
  }
  // Play, and the line the game's program writes once it started.
  let play = function(done) {
    let known = startLines(demo).len()
    let expected = $"Ironvale version {demo.installedVersion.get()} started in {demo.gameDir()}"
    action(demo.play, @() null)(function(held, detail) {
      if (!held)
        return done(false, detail)
      waitFor(@() startLines(demo).len() > known, function(wrote) {
        let lines = startLines(demo)
        if (!wrote)
          return done(false, $"no line in {demo.startLog}")
        done(lines.top() == expected, $"the game wrote \"{lines.top()}\"")
      }, START_MS)
    })
  }
  let downloadedShare = function() {
    let p = demo.progress.get()
    return p == null || p.total == 0 ? -1 : (p.total - p.rest) * 1000 / p.total
  }
  let steps = [
    // A known start: nothing runs and nothing of the game is in its folder.
    ["start", function(done) {
      let found = []
      function removeFound() {
        if (!demo.filesOnDisk.get())
          return done(true, found.len() == 0 ? "the folder holds no game" : "; ".join(found))
        found.append(demo.marker.get() == "" ? $"version {demo.installedVersion.get()} installed: removed"
          : $"an unfinished {demo.marker.get()}: removed")
        action(@() demo.remove(@(_) true), @() demo.filesOnDisk.get() ? "game files are left" : null)(
          @(held, detail) held ? done(true, "; ".join(found)) : done(false, detail))
      }
      waitFor(@() !demo.busy.get().startswith("prepare"), function(_) {
        if (!demo.downloading.get())
          return removeFound()
        found.append($"a running {demo.busy.get()}: cancelled")
        demo.setOnEnd(@(_, __) removeFound())
        demo.cancel()
      })
    }],
    ["install", function(done) {
      demo.servicesControl($"seeds?rate={SLOW_RATE}", function(ok, _) {
        if (!ok)
          return done(false, "the demo services did not slow the seeds")
        demo.install()
        waitFor(@() demo.busy.get() == "install" && demo.phase.get() == 4 && demo.progress.get() != null,
          @(held) !held ? done(false, $"no download running: {demo.busy.get()}") : screenshot("downloading",
            @() done(true, $"downloading, {downloadedShare() / 10.0} %")))
      })
    }],
    ["pause", function(done) {
      demo.pauseAction()
      if (!demo.paused.get())
        return done(false, "the download did not pause")
      // Paused: once what was on its way has come, what the page counts stays the same.
      setTimeout(1.0, function() {
        let at = downloadedShare()
        setTimeout(2.0, @() done(downloadedShare() == at, $"paused at {at / 10.0} %, {downloadedShare() / 10.0} % two seconds later"))
      })
    }],
    ["resume", function(done) {
      let at = downloadedShare()
      demo.resumeAction()
      waitFor(@() downloadedShare() != at, @(held) done(held, held ? $"from {at / 10.0} % to {downloadedShare() / 10.0} %" : $"still {at / 10.0} %"))
    }],
    ["cancel", function(done) {
      if (!demo.downloading.get())
        return done(false, "no download to cancel")
      demo.setOnEnd(function(_, text) {
        let kept = demo.marker.get() == "install stopped"
        done(kept && demo.busy.get() == "", kept ? text : $"marker {demo.marker.get()}: {text}")
      })
      demo.cancel()
    }],
    ["install", function(done) {
      demo.servicesControl("seeds?rate=0", function(ok, _) {
        if (!ok)
          return done(false, "the demo services did not free the seeds")
        action(demo.install, installedIntact)(done)
      })
    }],
    ["play", play],
    ["check", action(demo.check, intact)],
    ["corrupt", function(done) {
      corrupted = corruptOneByte(demo)
      done(corrupted != null, corrupted == null ? "no file to corrupt" : $"one byte of {corrupted} flipped")
    }],
    ["check", action(demo.check, function() {
      let broken = demo.lastBroken.get()
      return broken.len() == 1 && broken[0] == corrupted ? null : $"damaged: [{", ".join(broken)}]"
    })],
    ["repair", action(demo.repair, @() firstMismatch(demo))],
    ["check", action(demo.check, intact)],
    ["update", function(done) {
      demo.publish(function(published) {
        if (!published)
          return done(false, "the demo services did not publish version 2")
        // The page offers the update once the services told it of the new version.
        waitFor(@() demo.updateAvailable.get(), @(offered) !offered ? done(false, "the page offers no update")
          : action(demo.update, function() {
              return demo.installedVersion.get() != "2" ? $"version {demo.installedVersion.get()} installed" : firstMismatch(demo)
            })(done))
      })
    }],
    ["check", action(demo.check, intact)],
    ["play", play],
    ["remove", function(done) {
      before = demo.manifestFiles().map(@(f) f.path)
      // The walk-through answers the confirmation itself, as the player would: yes.
      action(@() demo.remove(@(_) true), function() {
        let left = before.filter(@(p) fs.file_exists($"{demo.gameDir()}/{p}"))
        if (left.len() > 0)
          return $"{left.len()} files left, {left[0]} first"
        return fs.file_exists($"{demo.gameDir()}/demo.zep") ? "the manifest is left" : null
      })(done)
    }]
  ]

  local failures = 0
  local index = 0
  // After a step: its line, its screenshot, then the next step.
  function after(name, started, held, detail) {
    if (!held)
      failures++
    let seconds = (get_time_msec() - started) / 1000.0
    println(format("demo step %d/%d %s: %s in %.1f s (%s)", index, steps.len(), name, held ? "ok" : "FAILED", seconds, detail))
    screenshot(name, next)
  }
  next = function() {
    if (index == steps.len()) {
      println(format("demo walk-through: %s", failures == 0 ? "every step held" : $"{failures} steps failed"))
      return ::exit(failures == 0 ? 0 : 1)
    }
    let [name, step] = steps[index++]
    let started = get_time_msec()
    let mine = index
    local over = false
    // The step's end, once: its own or its time limit's, whichever comes first.
    let end = function(held, detail) {
      if (over || mine != index)
        return
      over = true
      after(name, started, held, detail)
    }
    setTimeout(STEP_MS / 1000.0, function() {
      if (over)
        return
      demo.setOnEnd(null)
      end(false, $"no end within {STEP_MS / 1000} s")
    })
    // Each step starts on a pass of its own, after the page showed the last one's end.
    setTimeout(0, @() step(end))
  }
  next()
}

return {run}
