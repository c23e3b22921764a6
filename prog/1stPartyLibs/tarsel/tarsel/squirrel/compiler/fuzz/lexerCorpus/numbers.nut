local x = 0x1F + 1_000 * 2.5e3 // c
