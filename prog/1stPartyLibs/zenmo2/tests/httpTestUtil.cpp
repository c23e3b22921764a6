// Helpers of the HTTP client tests.
#include "httpTestUtil.h"

#include <kor_testSupport.h>
#include <zenmo2/zeJson.h>
#include <zenmo2/zeSystem.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts helper programs over pipes, builds a local HTTP server on top of one, makes certificates
// with a shell script and records HTTP callbacks. LoopbackServer runs its Python script as a
// ChildProcess and turns the ports printed on the first line into base URLs. Recorder methods
// share one mutex, since callbacks may write while a test reads; waitEnds() joins the two sides
// through a counter and an event. Waits for a child's output and for request ends are bounded, so
// a hung program fails a test instead of blocking it.
extern char **environ;

ChildProcess::ChildProcess(const std::vector<std::string> &argv)
{
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps the parent's pipe ends out of spawned programs. A child that inherited the
  // write end of its own input would never see end of file there. The dup2 copies on 0 and 1 lose
  // the flag and stay open.
  if (pipe2(toChild, O_CLOEXEC) != 0) return;
  if (pipe2(fromChild, O_CLOEXEC) != 0)
  {
    close(toChild[0]);
    close(toChild[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawnp returns an error number rather than setting errno. After a failure pid is -1, so
  // running() is false and stop() does nothing.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held fromChild[1], reading `out` would never
  // report the end of the program's output.
  close(toChild[0]);
  close(fromChild[1]);
  in = toChild[1];
  out = fromChild[0];
}

ChildProcess::~ChildProcess()
{
  if (in >= 0) close(in);
  in = -1;
  if (pid > 0)
  {
    // Programs that end with their input get 10 s; the others get SIGTERM from stop().
    for (int i = 0; i < 1000; i++)
    {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid)
      {
        pid = -1;
        break;
      }
      // With no descriptors to watch, poll is a plain 10 ms sleep; 1000 rounds make about 10 s.
      pollfd none = {-1, 0, 0};
      poll(&none, 0, 10);
    }
  }
  stop();
  if (out >= 0) close(out);
}

int ChildProcess::stop()
{
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 1000; i++)
  {
    if (waitpid(pid, &status, WNOHANG) == pid)
    {
      pid = -1;
      // A program that dies from the signal has no exit status and gives -1, so only one that
      // handles SIGTERM and exits by itself reports a value.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pollfd none = {-1, 0, 0};
    poll(&none, 0, 10);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
  return -1;
}

// Bytes after the line end stay in `pending` for the next call. An empty result can mean a blank
// line, a timeout or the end of output.
std::string ChildProcess::readLine(int timeoutMs)
{
  uint32_t since = ZeSystem::tickCount();
  for (;;)
  {
    size_t eol = pending.find('\n');
    if (eol != std::string::npos)
    {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      return line;
    }
    // The time left is recomputed each round, so output arriving in small pieces can't stretch the
    // total wait past timeoutMs.
    int left = timeoutMs - int(ZeSystem::ticksElapsed(since, ZeSystem::tickCount()));
    pollfd p = {out, POLLIN, 0};
    if (out < 0 || left <= 0 || poll(&p, 1, left) <= 0) return "";
    char buf[256];
    ssize_t n = read(out, buf, sizeof(buf));
    if (n <= 0) return "";
    pending.append(buf, size_t(n));
  }
}

LoopbackServer::LoopbackServer(const std::string &listeners) : child({"python3", HTTP_SERVER_PY, listeners})
{
  std::string line = child.readLine();
  EXPECT_EQ(line.rfind("PORTS ", 0), 0u) << "the loopback server did not start: " << line;
  // EXPECT_EQ doesn't leave the function, so this return does; `ports` stays empty and ok() is
  // false.
  if (line.rfind("PORTS ", 0) != 0) return;
  ZeJson conf;
  EXPECT_TRUE(conf.decode(listeners));
  std::vector<int> found;
  // For "PORTS 8001 8002" the scan starts at 6, takes 8001 up to the space at 10, then 8002 from
  // 11 to the end.
  for (size_t at = 6; at < line.size();)
  {
    size_t end = line.find(' ', at);
    found.push_back(std::stoi(line.substr(at, end - at)));
    at = end == std::string::npos ? line.size() : end + 1;
  }
  // Ports and listeners are matched by position.
  for (size_t i = 0; i < found.size() && i < conf.root.a().size(); i++)
  {
    const ZeParserVal &l = conf.root.a()[i];
    std::string scheme = l.in("tls") ? "https" : "http";
    bases.push_back(scheme + "://" + l.at("host").s() + ":" + std::to_string(found[i]));
  }
  ports = found;
}

std::string LoopbackServer::url(size_t index, const std::string &path) const
{
  // An index without a listener, as after a failed start, still gives a well-formed URL, on port
  // 1.
  return index < bases.size() ? bases[index] + path : std::string("http://127.0.0.1:1") + path;
}

std::string makeTestCertificates(const std::string &dir)
{
  // `set -e` ends the script at the first failing command, which gives the nonzero status checked
  // below. $key is unquoted on purpose, so that the shell splits it into separate options.
  const char *script = R"(set -e
cd "$1"
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
for ca in caA caB; do
  openssl req -x509 $key -keyout $ca.key -out $ca.crt -subj /CN=$ca -days 3 2>/dev/null
done
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2\n' > srv.ext
openssl req $key -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null
openssl x509 -req -in srv.csr -CA caA.crt -CAkey caA.key -CAcreateserial -out srv.crt -days 3 -extfile srv.ext 2>/dev/null
openssl req -x509 $key -keyout self.key -out self.crt -subj /CN=localhost -days 3 \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
printf 'extendedKeyUsage=clientAuth\n' > cli.ext
openssl req $key -keyout cli.key -out cli.csr -subj /CN=client 2>/dev/null
openssl x509 -req -in cli.csr -CA caB.crt -CAkey caB.key -CAcreateserial -out cli.crt -days 3 -extfile cli.ext 2>/dev/null
echo made
)";
  int status = -1;
  // The extra "sh" becomes $0, which makes `dir` the $1 of the script.
  std::string out = run_command("sh -c " + shell_quote(script) + " sh " + shell_quote(dir), &status);
  EXPECT_EQ(status, 0) << out;
  return status == 0 ? dir : std::string();
}

bool Recorder::onHttpStart(const std::string &url)
{
  std::lock_guard<std::mutex> guard(lock);
  log.push_back("start");
  lastUrl = url;
  return startAnswer;
}

void Recorder::onHttpResponse(const std::string &url, const std::vector<char> &b)
{
  std::lock_guard<std::mutex> guard(lock);
  log.push_back("response");
  lastUrl = outcomeUrl = url;
  body = b;
}

void Recorder::onHttpError(const std::string &url, int code)
{
  std::lock_guard<std::mutex> guard(lock);
  log.push_back("error " + std::to_string(code));
  lastUrl = outcomeUrl = url;
}

void Recorder::onHttpEnd(const std::string &url)
{
  {
    std::lock_guard<std::mutex> guard(lock);
    log.push_back("end");
    lastUrl = url;
    endCount++;
  }
  // Set after the count is raised and the lock released, so a woken waitEnds() finds the new
  // count.
  ended.set();
}

void Recorder::onHttpProgress(const std::string &, int percent)
{
  std::lock_guard<std::mutex> guard(lock);
  progress.push_back(percent);
}

bool Recorder::onHttpHeaders(const std::string &, const std::map<std::string, std::string> &h)
{
  std::lock_guard<std::mutex> guard(lock);
  log.push_back("headers");
  headers = h;
  return headersAnswer;
}

// `count` is a total since the Recorder was made: to await a second request, pass 2.
bool Recorder::waitEnds(int count)
{
  uint32_t since = ZeSystem::tickCount();
  for (;;)
  {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (endCount >= count) return true;
      // Resetting under the lock loses no wakeup: an end not yet counted must take the lock first,
      // so its set() comes after this reset.
      ended.reset();
    }
    int left = 30000 - int(ZeSystem::ticksElapsed(since, ZeSystem::tickCount()));
    if (left <= 0) return false;
    ended.wait(left);
  }
}

std::vector<std::string> Recorder::events()
{
  std::lock_guard<std::mutex> guard(lock);
  return log;
}

std::string Recorder::bodyText()
{
  std::lock_guard<std::mutex> guard(lock);
  return std::string(body.begin(), body.end());
}

int Recorder::ends()
{
  std::lock_guard<std::mutex> guard(lock);
  return endCount;
}

std::string echoedHeader(const std::string &echoJson, const std::string &name)
{
  ZeJson echo;
  if (!echo.decode(echoJson)) return "(no echo)";
  // Headers come as [name, value] pairs; entries of another size are skipped.
  for (const ZeParserVal &header : echo.root.at("headers").a())
    if (header.a().size() == 2 && strcasecmp(header.a()[0].s().c_str(), name.c_str()) == 0) return header.a()[1].s();
  return "(none)";
}
