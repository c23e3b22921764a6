// Declares a global, and reads one nobody declares.
::counter <- 0
return ::missingName
