// The program's command-line arguments, as main was given them.
#pragma once

// kgs_argc entries followed by a null entry; entry 0 is the program's path. Null before kgs_init_argv.
extern char **kgs_argv;
extern int kgs_argc;

// Keeps owned copies of main's arguments; a second call does nothing.
void kgs_init_argv(int argc, char **argv);
