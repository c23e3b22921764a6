// The mounted files as resources: a text ends at its first zero byte, an empty or missing file is "" and does not
// exist; localization tables come from mounted files only.
foreach (name in ["zero.txt", "empty.txt", "missing.txt"])
  println($"{name}: '{::getResource(name)}' len {::getResource(name).len()} localized len {::getResourceLocalized(name).len()} exists {::doesResourceExist(name)}")
println($"localization: no name {::addLocalizationWithLang("", "en")}")
println($"localization: missing {::addLocalizationWithLang("missing.csv", "en")}")
println($"localization: mounted {::addLocalizationWithLang("texts.csv", "de")}")
println($"lang {::getSystemLang()} sublang '{::getSystemSubLang()}' gpu {::getGpuNameUnderscore()} first time diff {::getTimeDiff(true)}")
::exit()
