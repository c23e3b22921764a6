// Scratch folders, file helpers and outside tools for the tests.
#include "kor_testSupport.h"
#include "kor_netns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

// mkdtemp fills in the X's of tmpl in place, so dir takes the final name only after success. On
// failure the test fails and dir stays empty, which makes the destructor do nothing. An empty
// TMPDIR counts as unset.
TempDir::TempDir(const char *parent)
{
  const char *tmp = getenv("TMPDIR");
  std::string base = parent ? parent : tmp && *tmp ? tmp : "/tmp";
  std::string tmpl = base + "/kortest-XXXXXX";
  if (mkdtemp(tmpl.data())) dir = tmpl;
  EXPECT_FALSE(dir.empty()) << "mkdtemp in " << base;
}

TempDir::~TempDir()
{
  if (dir.empty()) return;
  std::error_code ec;
  // The error value is uintmax_t(-1); any other result is the number of entries removed.
  if (fs::remove_all(dir, ec) != uintmax_t(-1)) return;
  // A test took permissions away: give the folders back to their owner and try again.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  // The iterator opens a folder only when it is advanced past that folder's entry, so the
  // permissions added in the body are in place before the descent. Symbolic links are skipped
  // because changing permissions through one would alter its target, which may lie outside this
  // tree.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir, ec);
}

std::string TempDir::write(const std::string &name, std::string_view bytes) const
{
  std::string path = file(name);
  write_file(path, bytes);
  return path;
}

std::string read_file(const std::string &path)
{
  // A stream that failed to open yields no characters, so a missing file and an empty one give the
  // same result.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> read_bytes(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, std::string_view bytes)
{
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  // The error code is not examined: if the folder is missing afterwards, opening the file fails
  // and the check below reports it.
  if (!parent.empty()) fs::create_directories(parent, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  EXPECT_TRUE(out.good()) << "writing " << path;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
  write_file(path, std::string_view((const char *)bytes.data(), bytes.size()));
}

bool file_exists(const std::string &path)
{
  return access(path.c_str(), F_OK) == 0;
}

std::string shell_quote(const std::string &s)
{
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the word, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string run_command(const std::string &cmd, int *status)
{
  std::string out;
  if (status) *status = -1;
  // The whole command line is quoted as one argument of the inner sh, so the time limit covers all
  // of a pipeline or list and not just its first program.
  FILE *p = popen(("timeout 60 sh -c " + shell_quote(cmd)).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string libraries_loaded_at_start()
{
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return "";
  // readlink does not terminate the text; the size passed above leaves room for this byte.
  exe[n] = 0;
  return run_command("ldd " + shell_quote(exe));
}

bool library_mapped(const char *part)
{
  // The kernel lists the path of each mapped file here, so libraries opened while running are
  // found too, unlike in libraries_loaded_at_start.
  return read_file("/proc/self/maps").find(part) != std::string::npos;
}

std::string find_program(const char *name)
{
  const char *path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
  {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool have_program(const char *name)
{
  return !find_program(name).empty();
}

std::string run_with_input(const std::string &cmd, std::string_view input, int *status)
{
  TempDir dir;
  std::string inputPath = dir.write("input", input);
  // The redirection is appended as text, so in a pipeline it belongs to the last command.
  // run_command returns only after the command has ended, so the input file outlives its use.
  return run_command(cmd + " < " + shell_quote(inputPath), status);
}

std::string run_python(const std::string &script, const std::string &input, int *status)
{
  TempDir dir;
  std::string scriptPath = dir.write("script.py", script);
  int rc = -1;
  std::string out = run_with_input(std::string(SYSTEM_PYTHON) + " " + shell_quote(scriptPath), input, &rc);
  if (status)
    *status = rc;
  else
    EXPECT_EQ(rc, 0) << "python3 failed";
  return out;
}

std::string user_home_folder()
{
  const passwd *entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

std::vector<std::string> in_own_home_argv(const std::string &home, const std::vector<std::string> &keep)
{
  const char *tmp = getenv("TMPDIR");
  // The order matters to the script's command line: the home folder, then the folders to keep,
  // then "--", after which the caller adds the command to run.
  std::vector<std::string> argv{"/bin/sh",      KOR_SOURCE_DIR "/testing/inOwnHome.sh",
                                home,           KOR_SOURCE_DIR,
                                KOR_BINARY_DIR, tmp && *tmp ? tmp : "/tmp"};
  argv.insert(argv.end(), keep.begin(), keep.end());
  argv.push_back("--");
  return argv;
}

std::string in_own_home_command(const std::string &home, const std::vector<std::string> &keep)
{
  std::string command;
  // Each word is followed by a blank, so a caller can append its command directly.
  for (const std::string &word : in_own_home_argv(home, keep)) command += shell_quote(word) + " ";
  return command;
}

namespace
{
// The program's start, the start of its test under ctest, which runs each test in a program of its own.
const std::chrono::steady_clock::time_point programStart = std::chrono::steady_clock::now();
} // namespace

bool wait_until(const std::string &what, double seconds, const std::function<bool()> &done,
                const std::function<std::string()> &state, int pollMs)
{
  const auto start = std::chrono::steady_clock::now();
  auto deadline =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  // The limit counts from the program's start, not from this wait. With a limit of 120 the
  // deadline is at most 105 s after the start, so a 20 s wait begun at 95 s gets 10 s. An unset
  // limit, or one of 15 or less, leaves only `seconds` in force.
  if (const char *limit = getenv("KOR_TEST_TIMEOUT"); limit && atoi(limit) > TEST_CLEANUP_SECONDS)
    deadline = std::min(deadline, programStart + std::chrono::seconds(atoi(limit) - TEST_CLEANUP_SECONDS));
  for (;;)
  {
    // Tested before the deadline, so even a wait that starts too late checks once, and a condition
    // met during the last sleep still counts.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs)); // polls, bounded by the deadline
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char took[32];
  snprintf(took, sizeof(took), "%.1f", waited);
  ADD_FAILURE() << "waited " << took << " s for " << what << "; last state: " << state();
  return false;
}

std::string network_beyond_loopback()
{
  const std::set<std::string> names = interfaces_beyond_loopback();
  if (names.empty()) return "";
  std::string text = "the network has interfaces besides loopback (";
  // The opening bracket is the last character only before the first name, so the later names get a
  // comma: "(eth0, eth1".
  for (const std::string &name : names) text += (text.back() == '(' ? "" : ", ") + name;
  return text + "): run the test program through testing/inNetns.sh";
}

void give_to_unprivileged(const std::string &path)
{
  if (geteuid() != 0) return;
  std::error_code ec;
  // The iterator below does not visit the root folder itself, so it is handed over here. lchown
  // changes a symbolic link and not its target.
  EXPECT_EQ(lchown(path.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0) << path;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    EXPECT_EQ(lchown(it->path().c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0) << it->path();
  EXPECT_FALSE(ec) << ec.message();
}

UnprivilegedCopies::UnprivilegedCopies()
{
  // mkdtemp makes the folder with mode 0700, which would keep the unprivileged user out.
  EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0) << dir.path();
}

std::string UnprivilegedCopies::of(const std::string &path)
{
  // Only the file name identifies a copy, so the paths given to one object need distinct file
  // names.
  const std::string copy = dir / fs::path(path).filename().string();
  std::error_code ec;
  if (fs::exists(copy, ec)) return copy;
  // A hard link shares the original's bytes and mode; a copy is made where linking fails or the mode shuts others
  // out.
  struct stat st;
  // 0005 is read and execute for others: mode 0755 passes, 0750 does not.
  const bool open = stat(path.c_str(), &st) == 0 && (st.st_mode & 0005) == 0005;
  if (!open || link(path.c_str(), copy.c_str()) != 0)
  {
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << "copying " << path << ": " << ec.message();
    // Done only for a real copy; on a hard link it would change the original's mode as well.
    EXPECT_EQ(chmod(copy.c_str(), 0755), 0) << copy;
  }
  return copy;
}

std::string UnprivilegedCopies::self()
{
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  EXPECT_FALSE(ec) << ec.message();
  return of(exe.string());
}

// In the child: drops the superuser's rights for good, then runs the step and sends its text.
[[noreturn]] static void unprivileged_child(int fd, const std::function<std::string()> &step)
{
  // The order is essential: once the user id is dropped, the process may no longer change its
  // groups. Setting the real, effective and saved ids together leaves none to switch back to.
  if (geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setresgid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0 ||
       setresuid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0))
    _exit(3);
  if (geteuid() == 0) _exit(4);
  std::string text = step();
  // A pipe may take only part of the text at once, so the rest is sent in further rounds.
  for (size_t done = 0; done < text.size();)
  {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) _exit(5);
    done += size_t(n);
  }
  // _exit skips the exit handlers and stream buffers inherited from the test program, which belong
  // to the parent.
  _exit(0);
}

// The child sends its text through a pipe, and the parent collects it until end of file, an error
// or the time limit, then reaps the child and judges its status.
std::string run_unprivileged(const std::function<std::string()> &step)
{
  int fds[2];
  if (pipe(fds) != 0)
  {
    ADD_FAILURE() << "pipe";
    return "";
  }
  // Output still buffered at the fork would exist in both processes and could appear twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0)
  {
    close(fds[0]);
    unprivileged_child(fds[1], step);
  }
  // While the parent held this end open, its read would never see end of file.
  close(fds[1]);
  if (pid < 0)
  {
    close(fds[0]);
    ADD_FAILURE() << "fork";
    return "";
  }

  std::string text;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool timed_out = false;
  for (;;)
  {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and still adds up: from 10.9 s to 13.4 s is 3000 -
    // 500 = 2500 ms, leaving 57500.
    long left_ms = 60000 - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
    if (left_ms <= 0)
    {
      timed_out = true;
      break;
    }
    pollfd p = {fds[0], POLLIN, 0};
    int ready = poll(&p, 1, int(left_ms));
    if (ready < 0 && errno != EINTR) break;
    // A time-out or an interrupted poll goes back to the clock check, which decides whether to
    // stop.
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(fds[0]);
  // Must precede waitpid, which would otherwise block for as long as the step hangs.
  if (timed_out) kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_FALSE(timed_out) << "the unprivileged step ran out of time";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the unprivileged step ended with status " << st;
  // Text received before a failure is dropped, so a caller does not mistake a partial answer for a
  // whole one.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 && !timed_out ? text : "";
}

std::string run_zep_writer(const std::string &script, const std::string &description, const std::string &outPath,
                           const std::string &gameDir)
{
  std::string cmd = std::string(SYSTEM_PYTHON) + " " + shell_quote(script) + " " + shell_quote(outPath);
  if (!gameDir.empty()) cmd += " --game " + shell_quote(gameDir);
  // Stays -1 unless the writer exits normally, so a crash also counts as a failed run.
  int rc = -1;
  std::string out = run_with_input(cmd, description, &rc);
  EXPECT_EQ(rc, 0) << "the manifest writer failed on " << description;
  return rc == 0 ? out : std::string();
}
