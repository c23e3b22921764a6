println("never printed")
local x = y
