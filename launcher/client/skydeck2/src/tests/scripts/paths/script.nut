// makeFullPath and isFullPath: a leading "~" is the home folder, the parts join with one "/", ".." steps back.
let home = ::makeFullPath("~", "")
println($"home is absolute {::isFullPath(home)}, without a doubled slash {home.indexof("//") == null}")
let rows = [
  ["", ""], ["", "a/./b/../c"], ["~/docs", "f"], ["~", "docs/f"], ["~/", "f"], ["/a/", "/c"], ["/a", "\\c"],
  ["a", "../../b"], ["/a/b", ".."], ["/a/b", "../../.."]
]
foreach (r in rows)
  println($"makeFullPath(\"{r[0]}\", \"{r[1]}\") = {::makeFullPath(r[0], r[1]).replace(home, "HOME")}")
foreach (p in ["/a", "a", "", "~/x", "\\x", "./a"])
  println($"isFullPath(\"{p}\") = {::isFullPath(p)}")
::exit()
