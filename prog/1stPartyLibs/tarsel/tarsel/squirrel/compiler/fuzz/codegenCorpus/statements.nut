#allow-switch-statement
local a = 1, b = 2
let {x, y = 3} = t
if (a) { b() } else if (c) d(); else e()
while (a) a--
do { x++ } while (x < 10)
for (local i = 0; i < 3; i++, j++) continue
foreach (k, v in t) { if (v) break }
switch (a) { case 1: b; default: c }
try { throw "x" } catch (e) { print(e) }
