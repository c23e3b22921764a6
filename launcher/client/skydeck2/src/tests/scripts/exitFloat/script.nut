// A float code is truncated toward zero.
::exit(3.7)
