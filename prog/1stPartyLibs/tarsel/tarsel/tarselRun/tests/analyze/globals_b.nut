// Declares the same global again, and reads a field the module name string does not have.
::counter <- 1
return __name__.lenn
