// Helpers of the session tests.
#include "sessionTestUtil.h"

#include <zenmo2/zeHttp.h>
#include <zenmo2/zeSession.h>
#include <zenmo2/zeSystem.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

// POSIX leaves it to the program to declare this. The constructor passes it to posix_spawnp, so
// the child gets the environment of the test.
extern char **environ;

namespace
{
// The stand-in's start: python3, its TLS listeners and its first line take well under a second, seconds on a
// loaded machine.
constexpr int START_MS = 20000;

// Reads the next line of `fd` within `ms` into `line`, without its end; "" when it came, else what cut it short.
std::string read_line(int fd, int ms, std::string &line)
{
  // Cleared first and filled byte by byte, so when the read is cut short the caller can still show
  // the part that came.
  line.clear();
  uint32_t since = ZeSystem::tickCount();
  for (;;)
  {
    // The time left is worked out anew on each round, so a slow trickle of bytes can't stretch the
    // limit.
    int left = ms - int(ZeSystem::ticksElapsed(since, ZeSystem::tickCount()));
    if (left <= 0) return "no whole line within " + std::to_string(ms / 1000) + " s";
    pollfd p = {fd, POLLIN, 0};
    // A time-out or an interrupting signal goes round again, and the check above ends the loop
    // once the time is up.
    if (poll(&p, 1, left) <= 0) continue;
    char c;
    // One byte at a time, so nothing behind the line end is taken out of the pipe.
    const ssize_t got = read(fd, &c, 1);
    if (got == 0) return "its output ended (it exited; its error output is the test's)";
    if (got < 0) return std::string("reading its output failed: ") + strerror(errno);
    if (c == '\n') return "";
    line += c;
  }
}

// Tries ms / 10 times, 10 ms apart: 5000 makes 500 tries. True means that the child is reaped, and
// its pid must not be waited for again.
bool wait_exit(pid_t pid, int ms)
{
  for (int i = 0; i < ms / 10; i++)
  {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    // poll ignores a negative descriptor, so this is a plain 10 ms sleep.
    pollfd none = {-1, 0, 0};
    poll(&none, 0, 10);
  }
  return false;
}
} // namespace

ServiceStandIn::ServiceStandIn(const std::string &listeners)
{
  int toChild[2], fromChild[2];
  // Close-on-exec keeps the original pipe ends out of the child, and the copies that adddup2 makes
  // at 0 and 1 stay open. Had the child inherited toChild[1], its own input would never end when
  // the destructor closes `in`.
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
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its pid. That is why kill(-pid)
  // in the destructor reaches the child and what it started, but not the test program.
  posix_spawnattr_setpgroup(&attr, 0);
  std::string conf = "{\"listeners\": " + listeners + "}";
  const char *argv[] = {"python3", SESSION_SERVER_PY, conf.c_str(), nullptr};
  // posix_spawnp returns the error instead of setting errno and may leave pid undefined on
  // failure. -1 tells the destructor that there is nothing to wait for or signal.
  if (posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char **>(argv), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here too: while the parent held fromChild[1], read_line would
  // never see the end of the output when the child exits.
  close(toChild[0]);
  close(fromChild[1]);
  in = toChild[1];
  out = fromChild[0];
  if (pid <= 0)
  {
    why = "python3 could not be started";
    return;
  }
  std::string line;
  const std::string cut = read_line(out, START_MS, line);
  if (!cut.empty())
    why = "waited for its line \"READY port controlPort\": " + cut + (line.empty() ? "" : ", after \"" + line + "\"");
  else if (sscanf(line.c_str(), "READY %d %d", &port, &controlPort) != 2)
    why = "its first line is \"" + line + "\", not \"READY port controlPort\"";
  // ok() looks at the port alone. A line "READY 5" would have set port to 5 before sscanf came up
  // one number short, so any failure puts it back to 0.
  if (!why.empty()) port = 0;
}

ServiceStandIn::~ServiceStandIn()
{
  // Ends the child's input and gives it 5 s to leave by itself, then SIGTERM and 5 s more, then
  // SIGKILL, which it can't ignore.
  if (in >= 0) close(in);
  // The test for pid > 0 matters for the signals too: with pid at -1, kill(-pid) would aim at
  // process 1.
  if (pid > 0 && !wait_exit(pid, 5000))
  {
    kill(-pid, SIGTERM);
    if (!wait_exit(pid, 5000))
    {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Whatever the server started ends with it.
  if (pid > 0) kill(-pid, SIGKILL);
  if (out >= 0) close(out);
}

std::string ServiceStandIn::url(const std::string &host, const std::string &path, bool tls) const
{
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + path;
}

// Orders go over plain HTTP to the control port, apart from the service listeners. A failed post
// fails the test but doesn't stop it, and the caller gets whatever is in `result`.
std::string ServiceStandIn::control(const std::string &path, const std::string &body)
{
  std::string result;
  ZeHttp::Bytes bytes(body.begin(), body.end());
  EXPECT_TRUE(ZeHttp::self()->postSync("http://127.0.0.1:" + std::to_string(controlPort) + path, bytes, result))
      << path;
  return result;
}

void ServiceStandIn::answer(const std::string &order)
{
  control("/__answer", order);
}
void ServiceStandIn::reset()
{
  control("/__reset", "{}");
}

void ServiceStandIn::log(ZeJson &json)
{
  json.root.clear();
  EXPECT_TRUE(json.decode(control("/__log", "{}")));
}

void CbRecorder::onMessage(int msg, void *handle, int status, const void *data)
{
  {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back({msg, handle, status, data});
  }
  // Set after the lock is released, so a woken waitCalls can take the lock at once.
  called.set();
}

bool CbRecorder::waitCalls(size_t count)
{
  uint32_t since = ZeSystem::tickCount();
  for (;;)
  {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (calls.size() >= count) return true;
      // Reset under the same lock as the count. A call recorded later sets the event after this
      // reset, so its wake-up can't be lost; a late set for a call already counted only costs one
      // more round.
      called.reset();
    }
    // The 30 s cover the whole wait, not each call.
    int left = 30000 - int(ZeSystem::ticksElapsed(since, ZeSystem::tickCount()));
    if (left <= 0) return false;
    called.wait(left);
  }
}

std::vector<CbRecorder::Call> CbRecorder::all()
{
  std::lock_guard<std::mutex> guard(lock);
  return calls;
}

// Binds to port 0, lets the system pick a free port and reads the number back; 0 means failure.
// The socket is closed before the return, so another process may take the port before the caller
// does.
int free_loopback_port(bool udp)
{
  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

SessionServices &SessionServices::get()
{
  // The static's initializer runs once per program, so a failed start is remembered too and later
  // tests report the same reason without trying again.
  static SessionServices *services = []
  {
    auto *made = new SessionServices;
    for (const char *program : {"python3", "openssl"})
      if (!have_program(program)) made->missing += std::string(made->missing.empty() ? "" : " and ") + program;
    if (!made->missing.empty()) return made;
    static TempDir dir;
    made->folder = dir.path();
    const char *script = R"(set -e
cd "$1"
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $key -keyout ca.key -out ca.crt -subj /CN=zenmo2-test-ca -days 3
printf 'subjectAltName=IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,IP:127.0.0.5,DNS:localhost\n' > srv.ext
openssl req $key -keyout srv.key -out srv.csr -subj /CN=services
openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 3 -extfile srv.ext
)";
    int status = -1;
    // With sh -c the word after the script becomes $0, so the folder arrives as $1. The script
    // leaves $key unquoted on purpose: it must split into separate options.
    const std::string cmd = "sh -c " + shell_quote(script) + " sh " + shell_quote(made->folder);
    const std::string output = run_command(cmd + " 2>&1", &status);
    if (status != 0)
    {
      made->why = "openssl did not make the test CA and certificate (status " + std::to_string(status) + "): " + output;
      return made;
    }
    made->caFile = made->folder + "/ca.crt";
    std::string tls = "{\"cert\": \"" + made->folder + "/srv.crt\", \"key\": \"" + made->folder + "/srv.key\"}";
    std::string listeners = "[";
    // Each TLS entry ends in a comma, which the plain listener added after the loop makes valid
    // JSON.
    for (int n = 2; n <= 5; n++)
      listeners += "{\"host\": \"127.0.0." + std::to_string(n) + "\", \"tls\": " + tls + "}, ";
    listeners += "{\"host\": \"127.0.0.6\"}]";
    made->server = new ServiceStandIn(listeners);
    // Ends with the program: the stand-in's process group goes with its destructor.
    static std::unique_ptr<ServiceStandIn> owner(made->server);
    made->why = made->server->why;
    return made;
  }();
  return *services;
}

SessionServices *SessionServices::require()
{
  SessionServices &services = get();
  if (!services.missing.empty())
  {
    // GTEST_SKIP and FAIL return from the function they stand in without a value, which one
    // returning a pointer can't do. The lambda takes that return, while the result still counts
    // for the running test.
    [&] { GTEST_SKIP() << services.missing << " missing: the service stand-in needs it"; }();
    return nullptr;
  }
  if (!services.why.empty())
  {
    [&] { FAIL() << "the service stand-in did not start: " << services.why; }();
    return nullptr;
  }
  return &services;
}

std::string SessionServices::url(int lastByte, const std::string &path) const
{
  return server->url("127.0.0." + std::to_string(lastByte), path);
}

void SessionServices::point(ZeSession *session)
{
  std::vector<const char *> pairs;
  const char *hosts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (const char *host : hosts)
  {
    pairs.push_back(host);
    pairs.push_back(caFile.c_str());
  }
  // The list alternates host and CA file, and the size counts strings, not pairs: 8 for the four
  // hosts.
  session->setOptionStringsSync(ZENMO2_OPT_CA_BUNDLES, pairs.data(), unsigned(pairs.size()));
  std::string port = ":" + std::to_string(server->port);
  session->setOptionStringSync(ZENMO2_OPT_AUTH_HOST, ("127.0.0.2" + port).c_str());
  session->setOptionStringSync(ZENMO2_OPT_SSO_HOST, ("127.0.0.3" + port).c_str());
  session->setOptionStringSync(ZENMO2_OPT_API_HOST, ("127.0.0.4" + port).c_str());
  session->setOptionStringSync(ZENMO2_OPT_VERSION_URL, url(5, "/zeitem/get_version.php").c_str());
  session->setOptionStringSync(ZENMO2_OPT_ZEP_URL, url(5, "/zeitem/get_zep.php").c_str());
  session->setOptionStringSync(ZENMO2_OPT_ZEP_VERSION_URL, url(5, "/zeitem/get_version_zep.php").c_str());
}

void ServiceTest::SetUp()
{
  services = SessionServices::require();
  // The skip or fatal failure is already recorded, so gtest doesn't run the test body, which may
  // therefore use `services` unchecked.
  if (!services) return;
  services->server->reset();
  services->point(s);
  SetUpSession();
}

void ServiceTest::TearDown()
{
  s->free();
}

void ServiceTest::answer(const std::string &path, const std::string &body, const std::string &listener,
                         const std::string &extra)
{
  ZeJsoner order;
  order.root.at("path").assign(path);
  order.root.at("body").assign(body);
  if (!listener.empty()) order.root.at("listener").assign(listener);
  std::string text;
  order.save(text);
  // Cuts the closing brace off and puts it back behind the extra members: {"path":"/a"} with
  // "code": 500 becomes {"path":"/a","code": 500}. The saved text must end in the brace.
  if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
  services->server->answer(text);
}
