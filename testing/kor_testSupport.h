// Helpers shared by the tests: scratch folders, whole-file reads and writes, and outside tools under a time limit.
#pragma once

#include <functional>
#include <stdint.h>
#include <string>
#include <string_view>
#include <vector>

// A fresh folder under parent (default: TMPDIR, else /tmp), removed with everything in it at the end of the scope.
class TempDir
{
public:
  explicit TempDir(const char *parent = nullptr);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return dir; }
  std::string file(const std::string &name) const { return dir + "/" + name; }
  std::string operator/(const std::string &name) const { return file(name); }
  // Writes the bytes to the named file in the folder (making its folders) and returns its path.
  std::string write(const std::string &name, std::string_view bytes) const;

private:
  std::string dir;
};

// The whole file, or nothing when it can't be read.
std::string read_file(const std::string &path);
std::vector<uint8_t> read_bytes(const std::string &path);
// Writes a new or truncated file, making its folders first.
void write_file(const std::string &path, std::string_view bytes);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
bool file_exists(const std::string &path);

// A single-quoted shell word.
std::string shell_quote(const std::string &s);
// Runs a shell command line (sh -c) for at most 60 seconds; returns its standard output, its exit status through status
// (-1 when it did not exit normally).
std::string run_command(const std::string &cmd, int *status = nullptr);
// The same with input as its standard input.
std::string run_with_input(const std::string &cmd, std::string_view input, int *status = nullptr);
// What `ldd` lists for this process's own executable: the shared libraries it loads at start.
std::string libraries_loaded_at_start();
// Whether a file whose name contains `part` is mapped into this process now.
bool library_mapped(const char *part);
// Where a program is found on PATH, or an empty text.
std::string find_program(const char *name);
bool have_program(const char *name);
// The system's python3 (not one found first on PATH), used for every outside check written in Python.
constexpr const char *SYSTEM_PYTHON = "/usr/bin/python3";

// Whether the debug assertions that NDEBUG compiles out (the script VM's SQ_ASSERT) are in this build, as in the
// Debug build and not in Release; KOR_ASSERT and KOR_VERIFY report in every build.
#ifdef NDEBUG
constexpr bool DEBUG_ASSERTS = false;
#else
constexpr bool DEBUG_ASSERTS = true;
#endif

// The home folder of the process's user in the user database ("" without an entry): what programs take as their
// home, whatever HOME says.
std::string user_home_folder();
// The start of a command line that runs the command after it with `home` mounted over user_home_folder()
// (testing/inOwnHome.sh), the source and build trees, the scratch folders' parent (TMPDIR, else /tmp) and the
// `keep` folders kept at their own paths; each word shell-quoted. For a mount namespace the command owns: after
// "unshare -m " (the superuser) or "unshare -rm ".
std::string in_own_home_command(const std::string &home, const std::vector<std::string> &keep = {});
// The same as the words of an argument vector.
std::vector<std::string> in_own_home_argv(const std::string &home, const std::vector<std::string> &keep = {});

// A test's bounded wait: polls `done` every `pollMs` until it holds, for at most `seconds` and never past the test's
// own limit (KOR_TEST_TIMEOUT seconds, which ctest runs each test program's test under, counted from the program's
// start, less TEST_CLEANUP_SECONDS for what the test does after), so that a hang ends in a failure that says what it
// waited for, not in a test killed without a word. On time-out it adds that failure: "waited N s for WHAT; last
// state: STATE", STATE being what `state` answers then (the last state the awaited action reported). Whether `done`
// held.
bool wait_until(const std::string &what, double seconds, const std::function<bool()> &done,
                const std::function<std::string()> &state, int pollMs = 20);
// The time a test keeps after its last bounded wait for its checks and its clean-up (stopping sessions and servers).
constexpr int TEST_CLEANUP_SECONDS = 15;

// Why this process could reach a network: its network interfaces besides loopback, named, with how to run it
// inside a network namespace of its own; empty where loopback is the only one (testing/inNetns.sh).
std::string network_beyond_loopback();

// The user id steps that need missing permissions run as when the tests run as the superuser ("nobody").
constexpr unsigned UNPRIVILEGED_ID = 65534;
// Makes the tree at path belong to UNPRIVILEGED_ID when the tests run as the superuser, so that a step run by
// run_unprivileged can work in it; does nothing otherwise. The folders above it must let everyone through.
void give_to_unprivileged(const std::string &path);
// The start of a shell command that runs the program after it as UNPRIVILEGED_ID (user, group, no extra groups).
constexpr const char *UNPRIVILEGED_SETPRIV = "setpriv --reuid=65534 --regid=65534 --clear-groups";
// Copies of the programs and scripts that a command run as UNPRIVILEGED_ID starts, which it can reach wherever the
// originals lie (a checkout below a folder only its owner may enter): in a scratch folder that everyone may enter,
// removed at the end of the scope. A program that reads files beside itself or below the checkout needs them
// copied too.
class UnprivilegedCopies
{
public:
  UnprivilegedCopies();
  // The copy of the file at `path`, under its own name, readable and runnable by everyone; made on first use.
  std::string of(const std::string &path);
  // The copy of this process's own program.
  std::string self();
  // The folder of the copies, also a working folder the command can enter.
  const std::string &folder() const { return dir.path(); }

private:
  TempDir dir;
};
// Runs step in a forked child that first drops to UNPRIVILEGED_ID (user, group, no extra groups) when the tests run
// as the superuser, so that permissions hold for it; returns the text the step returned. The step reports through
// that text, not through test assertions. The child gets 60 seconds; a child that fails, crashes or runs out of time
// fails the test and gives an empty text.
std::string run_unprivileged(const std::function<std::string()> &step);

// Runs a python3 script with input as its standard input; returns its standard output. Without status, a failed
// run fails the test.
std::string run_python(const std::string &script, const std::string &input = "", int *status = nullptr);

// Runs the `.zep` manifest writer script (a python3 program) with the JSON description as its standard input,
// writing the manifest to outPath (and the described files below gameDir when it is not empty); returns the JSON
// model it prints. A failed run fails the test and gives an empty text.
std::string run_zep_writer(const std::string &script, const std::string &description, const std::string &outPath,
                           const std::string &gameDir = std::string());
