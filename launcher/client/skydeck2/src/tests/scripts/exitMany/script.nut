// Arguments after the first are ignored.
::exit(1, 2, 3)
