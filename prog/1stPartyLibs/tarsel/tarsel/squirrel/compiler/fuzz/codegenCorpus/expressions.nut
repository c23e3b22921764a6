x = a ?? b || c && d | e ^ f & g == h < i << j + k * -l
y = a?.b?[0]?(1).$len() not in t ? ::root.x : typeof clone c
z = $"a{b}c{$"{d}"}e\{f\}" + [1 2, 3,] + static [] + const x
#allow-compiler-internals
w = $${ return 1 }
v = a++ + ++b - c-- * ~5 / !d % (e = 1)
