// korvo.system in a host that installs no exit hook: constants, exit only logs, the refused screen query, checks
let s = require("korvo.system")
let tryCall = function(f) {
  try
    return f()
  catch (e)
    return $"error: {e}"
}

println(s.DBGLEVEL, s.SANITIZER, s.ARCH_BITS, typeof s.argv)
println(" ".join(["MB_OK", "MB_OK_CANCEL", "MB_YES_NO", "MB_RETRY_CANCEL", "MB_ABORT_RETRY_IGNORE", "MB_YES_NO_CANCEL",
  "MB_CANCEL_TRY_CONTINUE", "MB_DEF_BUTTON_1", "MB_DEF_BUTTON_2", "MB_DEF_BUTTON_3", "MB_ICON_ERROR", "MB_ICON_WARNING",
  "MB_ICON_QUESTION", "MB_ICON_INFORMATION", "MB_TOPMOST", "MB_FOREGROUND", "MB_NATIVE_DLG", "MB_FAIL", "MB_CLOSE",
  "MB_BUTTON_1", "MB_BUTTON_2", "MB_BUTTON_3"].map(@(k) s[k])))

println(s.exit(3), "after exit")
println(tryCall(@() s.exit("3")))
println(tryCall(@() s.get_primary_screen_info()))
println(s.set_app_window_title("x"), typeof s.get_log_directory())
println(tryCall(@() s.argv.append("x")))
println(tryCall(@() s.get_arg_value_by_name(1)))
println(tryCall(@() s.get_all_arg_values_by_name(1)))
println(tryCall(@() s.message_box("t")))
println(tryCall(@() s.message_box("t", "c", "0")))
println(tryCall(@() s.set_app_window_title(null)))
// Without a display the box answers as if closed: OK alone gives OK, Yes/No gives No.
println(s.message_box("t", "c"), s.message_box("t", "c", s.MB_YES_NO | s.MB_ICON_QUESTION),
        s.message_box("t", "c", s.MB_ABORT_RETRY_IGNORE, "ignored"))
