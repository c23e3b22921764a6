// The command-line argument table: owned copies of main's arguments, option lookup, used bits and the process title.
#pragma once

// kgs_argc entries followed by a null entry; entry 0 is the program's path. Null before kgs_init_argv.
extern char **kgs_argv;
extern int kgs_argc;

// Copies the arguments and the environment (environ then refers to the copies) and takes the memory the system
// passed them in as the title area. A second call does nothing.
void kgs_init_argv(int argc, char **argv);

// The value of the next option `name` at or after index `iterator`: "-name", "--name" or "/name", followed by the
// end of the argument (the value is then the next argument unless that is an option; else the empty text), ':' or
// '=' (the value is the rest). Moves `iterator` past what was read; without a match returns `def` and sets
// `iterator` to kgs_argc.
const char *kgs_get_argv(const char *name, int &iterator, const char *def = nullptr);

// Whether the option at `index` has been found by a lookup; true for index 0, false outside the table.
bool kgs_is_arg_used(int index);
void kgs_set_arg_used(int index, bool used);

// Writes a new title into the title area (cut to fit), which is what ps shows as the process's arguments.
void kgs_setproctitle(const char *title);
// The title area; null before kgs_init_argv.
const char *kgs_getproctitle();
