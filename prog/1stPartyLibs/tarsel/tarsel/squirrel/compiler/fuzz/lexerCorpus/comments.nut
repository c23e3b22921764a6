/* multi
line */ @"verb
""atim" @@"doc" #strict
#pos:3:4 x