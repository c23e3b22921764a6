::exit()
