// tarselRun --analyze: the static analyzer over script files.
#pragma once

// Runs the analysis with the arguments after "--analyze"; exit status 0 without findings, 1 with findings,
// 2 when a file could not be read or compiled, or the arguments or the configuration are wrong.
int analyzeMain(int argc, char **argv);
