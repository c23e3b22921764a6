// Path helpers: case conversion of names and paths.
#pragma once

// Lower-case and upper-case a text in place (ASCII letters only); a null text is returned unchanged.
char *kd_strlwr(char *s);
char *kd_strupr(char *s);
