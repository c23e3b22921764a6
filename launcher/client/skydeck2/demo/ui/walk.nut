// The demo's walk-through: presses the page's buttons in order (install, check, corrupt one byte, check, repair,
// check, update, check, remove), checks each step's outcome, prints one line per step with its result and the
// seconds it took, and exits 0 only when every step held. With a screenshot folder it prints "demo screenshot
// FILE" after each step and goes on once FILE exists (whoever runs the walk-through writes it), 15 s at most.
let fs = require("korvo.fs")
let { sha1 } = require("hash")
let { get_time_msec } = require("korvo.time")
let { setTimeout } = require("korvo.workcycle")
let { format } = require("string")

// The first file of the manifest whose SHA-1 differs from the manifest's, or null.
function firstMismatch(demo) {
  foreach (f in demo.manifestFiles()) {
    if ("zip_idx" in f)
      continue
    let path = $"{demo.gameDir}/{f.path}"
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
  let file = ::file($"{demo.gameDir}/{target.path}", "rb+")
  let at = target.size / 2
  file.seek(at)
  let b = file.readn('b')
  file.seek(at)
  file.writen(b ^ 0x5A, 'b')
  file.close()
  return target.path
}

function run(demo) {
  local corrupted = null
  local before = []
  // Each step: its name and a function that starts it and calls done(held, detail) once.
  function action(start, expect) {
    return function(done) {
      demo.setOnEnd(function(ok, text) {
        let failure = ok ? expect() : text
        done(failure == null, failure ?? text)
      })
      start()
    }
  }
  let intact = function() {
    let broken = demo.lastBroken()
    return broken.len() == 0 ? null : $"damaged: {", ".join(broken)}"
  }
  let steps = [
    ["install", action(demo.install, function() {
      return demo.installedVersion.get() != "1" ? $"version {demo.installedVersion.get()} installed" : firstMismatch(demo)
    })],
    ["check", action(demo.check, intact)],
    ["corrupt", function(done) {
      corrupted = corruptOneByte(demo)
      done(corrupted != null, corrupted == null ? "no file to corrupt" : $"one byte of {corrupted} flipped")
    }],
    ["check", action(demo.check, function() {
      let broken = demo.lastBroken()
      return broken.len() == 1 && broken[0] == corrupted ? null : $"damaged: [{", ".join(broken)}]"
    })],
    ["repair", action(demo.repair, @() firstMismatch(demo))],
    ["check", action(demo.check, intact)],
    ["update", function(done) {
      demo.publish(function(published) {
        if (!published)
          return done(false, "the demo services did not publish version 2")
        action(demo.update, function() {
          return demo.installedVersion.get() != "2" ? $"version {demo.installedVersion.get()} installed" : firstMismatch(demo)
        })(done)
      })
    }],
    ["check", action(demo.check, intact)],
    ["remove", function(done) {
      before = demo.manifestFiles().map(@(f) f.path)
      action(demo.remove, function() {
        let left = before.filter(@(p) fs.file_exists($"{demo.gameDir}/{p}"))
        if (left.len() > 0)
          return $"{left.len()} files left, {left[0]} first"
        return fs.file_exists($"{demo.gameDir}/demo.zep") ? "the manifest is left" : null
      })(done)
    }]
  ]

  local failures = 0
  local index = 0
  local next = null
  // After a step: its line, its screenshot, then the next step.
  function after(name, started, held, detail) {
    if (!held)
      failures++
    let seconds = (get_time_msec() - started) / 1000.0
    println(format("demo step %d/%d %s: %s in %.1f s (%s)", index, steps.len(), name, held ? "ok" : "FAILED", seconds, detail))
    if (demo.shots == null)
      return next()
    // The page shows the step's end before its picture is taken.
    require("frp").update_deferred()
    let shot = format("%s/%02d-%s.png", demo.shots, index, name)
    println($"demo screenshot {shot}")
    let waitUntil = get_time_msec() + 15000
    function poll() {
      if (fs.file_exists(shot) || get_time_msec() > waitUntil)
        return next()
      setTimeout(0.1, poll)
    }
    poll()
  }
  next = function() {
    if (index == steps.len()) {
      println(format("demo walk-through: %s", failures == 0 ? "every step held" : $"{failures} steps failed"))
      return ::exit(failures == 0 ? 0 : 1)
    }
    let [name, step] = steps[index++]
    let started = get_time_msec()
    // Each step starts on a pass of its own, after the page showed the last one's end.
    setTimeout(0, @() step(@(held, detail) after(name, started, held, detail)))
  }
  next()
}

return {run}
