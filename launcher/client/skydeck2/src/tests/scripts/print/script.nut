// A lone line feed is dropped; a text with one is one line.
print("\n")
print("a\n")
print("b")
::exit()
