// korvo.localize over korvoLocalize.csv (run from this folder): lookups, parameters, plural forms by language,
// argument walks and their errors, languages, loading and re-initialisation, and the line-break filters.
let L = require("korvo.localize")
let DataBlock = require("DataBlock")
let tryCall = function(f) {
  try
    return f()
  catch (e)
    return $"error: {e}"
}
let show = @(v) typeof v == "string" ? $"'{v}'" : $"{v}"

let settingsFor = function(files) {
  let s = DataBlock()
  let table = s.addBlock("locTable")
  foreach (f in files)
    table.addStr("file", f)
  s.addBlock("locTableFull").addStr("file", "korvoLocalize.csv")
  let langs = s.addBlock("text_translation")
  foreach (l in ["English", "Russian", "Japanese", "Chinese"])
    langs.addStr("lang", l)
  return s
}

println("-- before any table")
println(show(L.loc("greeting")), show(L.loc(null)), L.doesLocTextExist("greeting"), L.getLangId("English"))

println("-- plural forms by language")
foreach (lang in ["English", "Russian", "Japanese", "Chinese"]) {
  L.initLocalization(settingsFor(["korvoLocalize.csv"]), lang)
  println(lang, L.loc("greeting", {name = "Ann"}))
  foreach (n in [0, 1, 2, 5, 11, 21])
    println("  " + " | ".join(["apples", "letters", "two", "items"].map(@(k) L.loc(k, {n = n}))))
}

println("-- parameters (Russian)")
L.initLocalization(settingsFor(["korvoLocalize.csv"]), "Russian")
let rows = [
  @() L.loc("apples", {n = 5.9}),
  @() L.loc("apples", {n = true}),
  @() L.loc("apples", {n = "five"}),
  @() L.loc("apples", {n = null}),
  @() L.loc("apples", {[1] = 5}),
  @() L.loc("greeting", {name = 1.5}),
  @() L.loc("greeting", {name = null}),
  @() L.loc("greeting", {name = false}),
  @() L.loc("no.such.key"),
  @() L.loc("no.such.key {x} {x=a/b}", {x = 2}),
  @() L.loc("no.such.key", "default {x}", {x = 2}),
  @() L.loc("no.such.key", "first", "last", {x = 1}, null, {x = 2}),
  @() L.loc("no.such.key {x=", {x = 1}),
  @() L.loc("no.such.key {x}=a/b}", {x = 1}),
  @() L.loc("GREETING", true, {name = "Bo"}),
  @() L.loc("GREETING", true, false, {name = "Bo"}),
  @() L.loc("greeting", class { name = "class" }),
  @() L.loc("greeting", 1),
  @() L.loc("greeting", {}, 1.5),
  @() L.loc("greeting", [1]),
  @() L.loc(1),
  @() L.loc(),
]
foreach (i, f in rows)
  println(i, show(tryCall(f)))

println("-- getLocTextForLang")
let langRows = [
  @() L.getLocTextForLang("greeting", "English", {name = "Ann"}),
  @() L.getLocTextForLang("apples", "Russian", {n = 21}),
  @() L.getLocTextForLang("apples", "Japanese", {n = 21}),
  @() L.getLocTextForLang("greeting", null),
  @() L.getLocTextForLang("greeting", "Klingon"),
  @() L.getLocTextForLang("no.such.key {x}", "English", {x = 1}),
  @() L.getLocTextForLang("no.such.key", "English", "default {x}", {x = 1}),
  @() L.getLocTextForLang("greeting", "English", true),
  @() L.getLocTextForLang("greeting", "English", null, 3),
  @() L.getLocTextForLang(null, "English"),
  @() L.getLocTextForLang("greeting"),
]
foreach (i, f in langRows)
  println(i, show(tryCall(f)))

println("-- languages and loading")
println(L.doesLocTextExist("MixedCase"), L.doesLocTextExist("mixedcase"), L.doesLocTextExist("extra"))
println(L.getLangId("English"), L.getLangId("Chinese"), L.getLangId("Klingon"), L.getLangId(""))
println(tryCall(@() L.getLangId(1)), tryCall(@() L.getLangId()))
println(show(L.getForceLanguage()), L.getCurrentLanguage())
println(L.setLanguageToSettings("Russian"), L.getCurrentLanguage())
println(L.loadLocalizationFromFile("korvoLocalizeExtra.csv", "Russian"), L.loc("extra", {n = 3}))
println(L.loadLocalizationFromFile("missing.csv", "Russian"), L.loc("extra", {n = 5}))
println(tryCall(@() L.loadLocalizationFromFile("korvoLocalizeExtra.csv")))

println("-- initLocalization")
println(tryCall(@() L.initLocalization({}, "English")), L.loc("greeting", {name = "still"}))
println(tryCall(@() L.initLocalization(settingsFor(["korvoLocalize.csv"]), 1)))
println(tryCall(@() L.initLocalization()))
println(tryCall(@() L.initLocalization(settingsFor(["korvoLocalize.csv", "missing.csv"]), "English")))
println(L.loc("greeting", {name = "partly"}))
L.initLocalization(settingsFor(["korvoLocalize.csv"]))
println(L.loc("greeting", {name = "default"}))

println("-- filters")
let cn = L.processHypenationsCN, jp = L.processHypenationsJP
foreach (t in ["中文", "ab", "中。", "中", "", "中\t\t\u200B文"])
  println(show(cn(t)), show(jp(t)))
println(tryCall(@() cn(1)), tryCall(@() jp()))
