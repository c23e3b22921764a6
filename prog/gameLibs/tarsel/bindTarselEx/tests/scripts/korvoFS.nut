// korvo.fs as the launcher's scripts see it, in a scratch folder under the working folder: a tree written, listed,
// copied, read and removed again, and the argument checks.
let fs = require("korvo.fs")
let tryCall = function(f) {
  try
    return f()
  catch (e)
    return $"error: {e}"
}
let show = @(v) typeof v == "array" ? "[" + ", ".join(v) + "]" : $"{v}"

fs.remove_dirtree("scratch")
println(fs.write_text_to_file("scratch/tree/a.txt", "alpha"), fs.write_text_to_file("scratch/tree/sub/b.nut", "b"))
println(fs.write_text_to_file("scratch/tree/sub/deep/c.txt", ""), fs.mkdir("scratch/tree/empty"))
println(show(fs.scan_folder({root = "scratch/tree"}).sort()))
println(show(fs.scan_folder({root = "scratch/tree", files_suffix = ".nut", vromfs = false})))
println(show(fs.scan_folder({root = "scratch/tree", directories_only = true}).sort()))
println(show(fs.scan_folder({root = "scratch/tree", directories_only = true, realfs = false})))
let entries = fs.find_files("scratch/tree/*").sort(@(a, b) a.name <=> b.name)
foreach (e in entries)
  println(e.name, e.isDirectory, e.isReadOnly, e.isHidden, e.isSystem, e?.size, typeof e?.modifyTime)
println(fs.find_files("scratch/tree/*", {maxCount = 1}).len(), fs.find_files("scratch/tree/*", {maxCount = 0}).len())
println(fs.read_text_from_file("scratch/tree/a.txt"), fs.read_text_from_file_on_disk("scratch/tree/a.txt"),
        $"'{fs.read_text_from_file("scratch/tree/sub/deep/c.txt")}'", fs.stat("scratch/tree/a.txt").size,
        fs.stat("scratch/missing"))
println(fs.copy_folder("scratch/tree", "scratch/copy"), fs.copy_file("scratch/tree/a.txt", "scratch/one/a.txt"),
        fs.move_folder("scratch/copy", "scratch/moved"), fs.dir_exists("scratch/copy"),
        fs.file_exists("scratch/moved/sub/b.nut"), fs.remove_file("scratch/one/a.txt"),
        fs.file_exists("scratch/one/a.txt"))
println(fs.is_path_absolute("/x"), fs.is_path_absolute("%a/x"), fs.resolve_mountpoint("scratch/x"))
println(fs.remove_dirtree("scratch"), fs.dir_exists("scratch"), fs.remove_dirtree("scratch"))
foreach (f in [@() fs.read_text_from_file("scratch/none"), @() fs.file_exists(1), @() fs.mkdir(),
               @() fs.copy_file("a"), @() fs.scan_folder("root"), @() fs.find_files("*", 2), @() fs.stat(null),
               @() fs.write_text_to_file("x"), @() fs.write_text_to_file("x", 1)])
  println(tryCall(f))
println(tryCall(@() require("korvo.fs.vrom")))
