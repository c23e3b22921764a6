return "leaf in sub"
