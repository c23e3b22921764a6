// Helpers of the asynchronous HTTP client tests.
#include "asyncTestUtil.h"

#include <debug/kor_log.h>
#include <debug/kor_logSys.h>
#include <util/kor_delayedAction.h>
#include <util/kor_safeArg.h>

#include <kor_testProcesses.h>
#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Gives the tests real servers to talk to, a record of what each request reported, and the
// client's log lines. A Recorder fills an Outcome that the test shares, while poll_until plays the
// main loop and drives the client until that Outcome is complete. The servers run as child
// processes in their own process groups, which their destructors stop. Log capture goes through
// one global list guarded by a mutex, so only one HttpLog should be alive at a time.
extern char **environ;

// Fills in the result first and raises doneCalls last, so a test that sees the counter change
// finds the rest written. Names and values are copied into strings of their own, to outlast the
// call.
void Recorder::onRequestDone(httprequests::RequestStatus status, int code, kor::Span<const char> body,
                             const httprequests::HttpHeaders &headers)
{
  std::lock_guard<std::mutex> g(out->lock);
  out->status = status;
  out->code = code;
  out->body.assign(body.data(), body.size());
  for (const auto &h : headers) out->headers[std::string(h.first)] = std::string(h.second);
  out->doneCalls++;
}

// False declines the piece, which leaves it to be collected into the body given to onRequestDone;
// true means the Recorder has kept it.
bool Recorder::onResponseData(kor::Span<const char> data)
{
  if (!stream) return false;
  std::lock_guard<std::mutex> g(out->lock);
  out->streamed.append(data.data(), data.size());
  return true;
}

void Recorder::release()
{
  // True only when exactly one report came before the release.
  out->releasedAfterDone = out->doneCalls.load() == 1;
  // Raised after the flag above, because waiting tests go on as soon as they see it. The Outcome
  // outlives the Recorder through the test's own pointer.
  out->releaseCalls++;
  delete this;
}

// The condition is tested before the clock, so one that already holds returns true without
// polling. Delayed actions are performed too, since answers meant for the main thread wait there.
bool poll_until(const std::function<bool()> &done, int seconds)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done())
  {
    if (std::chrono::steady_clock::now() > end) return false;
    httprequests::poll();
    perform_delayed_actions();
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // a frame of the main loop
  }
  return true;
}

// Waits for the release, the last event of a request, so the Outcome is no longer being written
// when it is returned. After a timeout the test is marked failed and the Outcome is returned as it
// stands. params is a copy, so the caller's callback field is left alone.
std::shared_ptr<Outcome> fetch(httprequests::AsyncRequestParams params)
{
  auto out = std::make_shared<Outcome>();
  params.callback = new Recorder(out);
  httprequests::async_request(params);
  EXPECT_TRUE(poll_until([&] { return out->releaseCalls.load() > 0; })) << params.url;
  return out;
}

std::shared_ptr<Outcome> fetch(const std::string &url)
{
  httprequests::AsyncRequestParams p;
  p.url = url.c_str();
  return fetch(p);
}

namespace
{
// Starts argv with a pipe on its standard input and output, in its own process group; the pid.
int spawn(const std::vector<std::string> &argv, int *in, int *out)
{
  // Close-on-exec keeps these descriptors out of the children, except the copies made as 0 and 1.
  // A child that inherited the write end of its own input would not see it end.
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group numbered by its pid, so stop_group can reach
  // the processes it starts as well.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends are closed here, so that reading its output ends when the child exits instead
  // of waiting on our own copy.
  close(toChild[0]);
  close(fromChild[1]);
  *in = toChild[1];
  *out = fromChild[0];
  return pid;
}

// Reads one byte at a time, so nothing after the line is consumed. Waiting in slices of 100 ms
// lets the deadline be checked even when no data comes. At the deadline or the end of the stream,
// the part read so far is returned.
std::string readLine(int fd, int timeoutMs)
{
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end)
  {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

std::mutex logLock;
std::vector<std::string> logged;
log_callback_t prevLog;

// Keeps only lines of the HTTP tag. The client may log from its poll thread, hence the lock; the
// text is formatted into a local buffer before it is taken.
int onLog(int level, const char *fmt, const void *args, int count, const char *, int)
{
  if (level != KOR_LOG_TAG('H', 'T', 'T', 'P')) return 0;
  char buf[8192];
  KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), fmt, args, count);
  std::lock_guard<std::mutex> g(logLock);
  logged.push_back(buf);
  return 0;
}
} // namespace

int free_port()
{
  return free_tcp_port();
}

StandIn::StandIn()
{
  int out = -1;
  pid = spawn({SYSTEM_PYTHON, ASYNC_SERVER_PY}, &in, &out);
  // The server prints its port once it is ready: "PORT 8080" gives 8080 from offset 5. Without
  // such a line the test is marked failed and port stays 0.
  std::string line = readLine(out, 20000);
  close(out);
  EXPECT_EQ(line.rfind("PORT ", 0), 0u) << "the stand-in did not start: " << line;
  if (line.rfind("PORT ", 0) == 0) port = std::stoi(line.substr(5));
}

StandIn::~StandIn()
{
  // Closing the pipe first ends the server's standard input; stopping the group then covers the
  // case where it stays up.
  if (in >= 0) close(in);
  stop_group(pid);
}

Nginx::Nginx(const std::string &dir, const std::string &httpTarget)
{
  std::string script = "set -e; cd " + shell_quote(dir) +
                       "\n"
                       "key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
                       "openssl req -x509 $key -keyout ca.key -out ca.crt -subj /CN=testCA -days 3 2>/dev/null\n"
                       "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > srv.ext\n"
                       "openssl req $key -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null\n"
                       "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 3 "
                       "-extfile srv.ext 2>/dev/null\n"
                       "openssl req -x509 $key -keyout self.key -out self.crt -subj /CN=localhost -days 3 "
                       "-addext subjectAltName=IP:127.0.0.1 2>/dev/null\n"
                       "mkdir -p logs tmp\n";
  int status = 0;
  run_command(script, &status);
  EXPECT_EQ(status, 0) << "openssl failed";
  caFile = dir + "/ca.crt";
  port = free_port();
  selfPort = free_port();
  // With daemon and master process off, nginx stays one foreground process, so the pid from spawn
  // is the server itself. All its temporary paths lie under dir, so no system directory has to be
  // writable.
  std::string conf = "daemon off; master_process off; worker_processes 1; pid " + dir + "/nginx.pid; error_log " + dir +
                     "/logs/error.log;\n"
                     "events { worker_connections 64; }\n"
                     "http { access_log off; client_body_temp_path " +
                     dir + "/tmp; proxy_temp_path " + dir + "/tmp; fastcgi_temp_path " + dir +
                     "/tmp; uwsgi_temp_path " + dir + "/tmp; scgi_temp_path " + dir +
                     "/tmp;\n"
                     "  server { listen 127.0.0.1:" +
                     std::to_string(port) + " ssl; ssl_certificate " + dir + "/srv.crt; ssl_certificate_key " + dir +
                     "/srv.key; root " + dir +
                     "/www;\n"
                     "    location = /final { return 200 'tls final'; }\n"
                     "    location = /to-http { return 302 " +
                     httpTarget +
                     "; } }\n"
                     "  server { listen 127.0.0.1:" +
                     std::to_string(selfPort) + " ssl; ssl_certificate " + dir + "/self.crt; ssl_certificate_key " +
                     dir + "/self.key; location / { return 200 'self'; } } }\n";
  write_file(dir + "/nginx.conf", conf);
  int in = -1, out = -1;
  pid = spawn({"nginx", "-p", dir, "-c", dir + "/nginx.conf"}, &in, &out);
  close(in);
  close(out);
  // Ready once it accepts connections.
  for (int i = 0; i < 1000; i++)
  {
    // A plain TCP connection is enough to tell, without TLS. With 20 ms between tries, 1000 of
    // them allow about 20 s.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(selfPort));
    bool up = connect(s, (sockaddr *)&a, sizeof(a)) == 0;
    close(s);
    if (up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "nginx did not start: " << read_file(dir + "/logs/error.log");
}

Nginx::~Nginx()
{
  stop_group(pid);
}

HttpLog::HttpLog()
{
  std::lock_guard<std::mutex> g(logLock);
  // Starts from an empty list, so counts cover only what is logged during this object's life. The
  // callback found here is put back by the destructor.
  logged.clear();
  prevLog = debug_set_log_callback(&onLog);
}

HttpLog::~HttpLog()
{
  debug_set_log_callback(prevLog);
}

std::vector<std::string> HttpLog::lines() const
{
  // Returns a copy made under the lock, so count and all can walk it while other threads go on
  // logging.
  std::lock_guard<std::mutex> g(logLock);
  return logged;
}

// Counts lines that hold the text, so two matches within one line count once.
size_t HttpLog::count(const std::string &part) const
{
  size_t n = 0;
  for (const std::string &l : lines())
    if (l.find(part) != std::string::npos) n++;
  return n;
}

std::string HttpLog::all() const
{
  std::string s;
  for (const std::string &l : lines()) s += l + "\n";
  return s;
}
