// The argument rules: counts, kinds (with _typeof honoured), the declaration of getRespatchStep.
class Named {
  function _typeof() { return "named" }
}
let calls = [
  @() ::getGameDir(1),
  @() ::isFullPath(null),
  @() ::isFullPath(5),
  @() ::isFullPath(Named()),
  @() ::sleep(true),
  @() ::sleep("1"),
  @() ::statsdTime("a", "b"),
  @() ::getRespatchStep(1),
  @() ::shellExecute("a", "b", "c", null),
]
foreach (i, call in calls) {
  try {
    call()
    println($"{i}: no error")
  }
  catch (e)
    println($"{i}: {e}")
}
println($"step {::getRespatchStep()[0]} {::getRespatchStep()[1]}")
println($"isFullPath {::isFullPath("/a/b")} haveSSE41 {::haveSSE41()} lang {::getSystemLang()}")
::exit()
