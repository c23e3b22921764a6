// A code that is no number is refused by the type mask before anything happens.
try
  ::exit("x")
catch (e)
  println(e)
::exit(4)
