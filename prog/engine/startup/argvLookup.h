// Option lookup over any argument list, behind kgs_get_argv.
#pragma once

class Bitarray;

// kgs_get_argv over `count` arguments; sets the used bit of a matched option's index in `used` when it has one.
const char *argv_find_option(char *const *args, int count, Bitarray &used, const char *name, int &iterator,
                             const char *def);
