let s = $"a{b}c{$"{d}"}e\{f\}"
