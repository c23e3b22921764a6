// platform: the fixed facts of this platform, the revisions and the constants.
let p = require("platform")
let tryCall = function(f) {
  try
    return f()
  catch (e)
    return $"error: {e}"
}

println(p.get_locale_lang(), " ", p.get_locale_country(), " ", p.get_platform_string_id(), " ",
        p.get_host_platform(), " ", p.get_host_arch())
println(p.get_console_model(), " '", p.get_console_model_revision(p.get_console_model()), "' ", p.get_default_lang(),
        " ", p.is_gdk_used())
foreach (m in [-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 42])
  println(m, " '", p.get_console_model_revision(m), "'")
println(p.get_console_model_revision(6.9))
println(tryCall(@() p.get_console_model_revision("x")))
println(tryCall(@() p.get_locale_lang(1)))
println(" ".join(["UNKNOWN", "PS4", "PS4_PRO", "XBOXONE", "XBOXONE_S", "XBOXONE_X", "XBOX_LOCKHART", "XBOX_ANACONDA",
                  "PS5", "PS5_PRO", "NINTENDO_SWITCH"].map(@(k) $"{k}={p[k]}")))
println(typeof p.NINTENDO_SWITCH)
