// resolves against its own folder
return require("leaf.nut")
