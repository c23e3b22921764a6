// The demo UI's script: it logs the launcher's events.
let eventbus = require_optional("eventbus")

let root = getroottable()

root.onWindowCreated <- function() {
  print("demo: window created\n")
}

// Start-up raises onInitComplete on the event bus once a script can listen there, else as a root function.
if (eventbus != null)
  eventbus.subscribe("onInitComplete", function(_payload) { print("demo: init complete\n") })
else
  root.onInitComplete <- function() { print("demo: init complete\n") }

// The page's button names this function in its onClick attribute.
root.onPlayClick <- function() {
  print("demo: play clicked\n")
}

root.on3SecTick <- function() {
  print("demo: tick\n")
}

root.onApplicationExit <- function() {
  print("demo: exit\n")
  return true
}
