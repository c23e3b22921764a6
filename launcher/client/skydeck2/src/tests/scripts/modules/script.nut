// Every native module the machine registers, the event bus's root functions, and no "korvo.fs.vrom".
foreach (name in ["korvo.memtrace", "korvo.debug", "korvo.perf", "korvo.time", "korvo.math", "korvo.iso8601", "korvo.workcycle", "platform", "korvo.fs", "korvo.localize", "korvo.random", "hash", "regexp2", "utf8", "DataBlock", "korvo.system", "korvo.shell", "json", "zepfile_parse", "base64", "korvo.http", "launcher.sciter", "eventbus", "frp", "math", "debug", "string", "system", "iostream", "io", "datetime"])
  println($"{name}: {typeof require(name)}")
let root = getroottable()
foreach (name in ["eventbus_subscribe", "eventbus_subscribe_onehit", "eventbus_unsubscribe", "eventbus_send",
                  "eventbus_send_foreign", "eventbus_has_listeners", "eventbus_has_foreign_listeners"])
  println($"{name}: {typeof root?[name]}")
println($"korvo.fs.vrom: {require_optional("korvo.fs.vrom")}")
::exit()
