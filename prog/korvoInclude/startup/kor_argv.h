// The program's command-line arguments as the argument table holds them.
#pragma once

extern char **kgs_argv;
extern int kgs_argc;
