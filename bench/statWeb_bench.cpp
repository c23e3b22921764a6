// The status web server on loopback, in one run:
// - websocket answers per second for 10 downloading projects of 50 peers each, with 8 clients asking in a loop,
//   against the same document built and written by jsoncpp alone in a loop (no server, no lock). Goal: 0.7x.
// - "/" served from the file manager against nginx (worker_processes auto) serving the same file from a tmpfs,
//   both measured by wrk with 8 connections and "Connection: close". Goal: 0.5x nginx's requests per second.
// One client alone shows the cost of one answer: the records' copy, the lock and the frames. The server's answer
// has no "Connection: close" header, so wrk tries each closed connection once more and counts a read error.
#include "fakeZeProject.h"
#include "statWebServer.h"

#include <fileManager.h>

#include <civetweb.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace
{
constexpr double RUN_SECONDS = 3.0; // each measured run

double since(Clock::time_point start)
{
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int freePort()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Waits at most 20 s until 127.0.0.1:port accepts connections.
bool waitListening(int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto start = Clock::now(); since(start) < 20;)
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::unique_ptr<FakeZeProject>> makeProjects()
{
  std::vector<std::unique_ptr<FakeZeProject>> projects;
  for (int p = 0; p < 10; p++)
  {
    auto project = std::make_unique<FakeZeProject>();
    project->state = ZE2_STATE_DOWNLOADING;
    project->status.progress = 0.1f * float(p);
    project->status.torrentSize = 20000000000 + p;
    project->status.bytesLeft = 7000000000;
    project->status.peers = 50;
    for (int i = 0; i < 50; i++)
    {
      Zenmo2DownloaderPeer peer =
          fake_peer(("10.1." + std::to_string(p) + "." + std::to_string(i)).c_str(), uint32_t(6881 + i), i % 4);
      peer.downloadSpeed = 100000 + i;
      peer.downloaded = 3000000000 + i;
      peer.fromTracker = peer.fromDht = i % 2;
      peer.connectedByUs = i % 3 != 0;
      peer.engineCounters[2] = i;
      snprintf(peer.client, sizeof(peer.client), "libtorrent/2.0.%d", i % 10);
      project->peers.push_back(peer);
    }
    projects.push_back(std::move(project));
  }
  return projects;
}

// The document built and written by jsoncpp alone, in a loop, from the projects' records read once; documents
// per second.
double jsonAlone()
{
  std::vector<StatWebServer::ProjectStatus> projects;
  StatWebServer::readProjects(projects);
  size_t bytes = 0;
  long count = 0;
  auto start = Clock::now();
  for (; since(start) < RUN_SECONDS; count++) bytes += StatWebServer::statusJson(projects).size();
  double rate = double(count) / since(start);
  printf("  document: %zu bytes\n", bytes / size_t(count));
  return rate;
}

std::atomic<long> answers{0};
std::atomic<bool> asking{true};

// Asks once: a masked text frame "status" in one write, as browsers send a frame.
void ask(mg_connection *conn)
{
  static const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  const char text[] = "status";
  unsigned char frame[2 + 4 + sizeof(text) - 1] = {0x81, 0x80 | (sizeof(text) - 1)};
  memcpy(frame + 2, mask, 4);
  for (size_t i = 0; i + 1 < sizeof(text); i++) frame[6 + i] = (unsigned char)text[i] ^ mask[i % 4];
  mg_write(conn, frame, sizeof(frame));
}

// Counts an answer and asks again.
int onAnswer(mg_connection *conn, int bits, char *, size_t, void *)
{
  if ((bits & 0x0f) != MG_WEBSOCKET_OPCODE_TEXT) return 1;
  answers++;
  if (asking) ask(conn);
  return 1;
}

// Answers per second over the server, `count` connections each asking again as soon as an answer came.
double websocketAnswers(int port, int count)
{
  answers = 0;
  asking = true;
  std::vector<mg_connection *> clients;
  char error[256];
  for (int i = 0; i < count; i++)
  {
    mg_connection *c = mg_connect_websocket_client("127.0.0.1", port, 0, error, sizeof(error), "/ws", nullptr, onAnswer,
                                                   nullptr, nullptr);
    if (!c)
    {
      fprintf(stderr, "websocket client: %s\n", error);
      exit(1);
    }
    clients.push_back(c);
  }
  for (mg_connection *c : clients) ask(c);
  // A second of warm-up, then the measured run.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long first = answers;
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(RUN_SECONDS));
  double rate = double(answers - first) / since(start);
  asking = false;
  for (mg_connection *c : clients) mg_close_connection(c);
  return rate;
}

// wrk's requests per second for the URL with 8 connections, each request on a new connection.
double wrkRate(const std::string &url)
{
  std::string cmd = "wrk -t4 -c8 -d" + std::to_string(int(RUN_SECONDS)) + "s -H 'Connection: close' " + url;
  FILE *out = popen(cmd.c_str(), "r");
  if (!out) return 0;
  char line[512];
  double rate = 0;
  while (fgets(line, sizeof(line), out))
  {
    sscanf(line, "Requests/sec: %lf", &rate);
    if (strstr(line, "Non-2xx")) fprintf(stderr, "wrk, %s: %s", url.c_str(), line);
  }
  pclose(out);
  return rate;
}

pid_t startNginx(const std::string &dir, int port)
{
  std::string logs = dir + "/logs";
  mkdir(logs.c_str(), 0755);
  FILE *conf = fopen((dir + "/nginx.conf").c_str(), "w");
  fprintf(conf,
          "daemon off; worker_processes auto; pid %s/nginx.pid; error_log %s/error.log;\n"
          "events { worker_connections 1024; }\n"
          "http { access_log off; sendfile on; client_body_temp_path %s;\n"
          "  server { listen 127.0.0.1:%d; root %s/www; location = / { try_files /webui.html =404; } } }\n",
          logs.c_str(), logs.c_str(), logs.c_str(), port, dir.c_str());
  fclose(conf);
  pid_t pid = fork();
  if (pid == 0)
  {
    setpgid(0, 0);
    execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), (char *)nullptr);
    _exit(127);
  }
  return pid;
}
} // namespace

int main()
{
  signal(SIGPIPE, SIG_IGN);
  auto projects = makeProjects();
  std::vector<std::unique_ptr<FakeDownloaderProject>> entries;
  for (auto &p : projects)
  {
    entries.push_back(std::make_unique<FakeDownloaderProject>(p.get()));
    proj_mgr.add(entries.back().get());
  }

  // The page, on a tmpfs for nginx and mounted into the file manager for the server.
  char dirTemplate[] = "/dev/shm/statweb-bench-XXXXXX";
  std::string dir = mkdtemp(dirTemplate);
  chmod(dir.c_str(), 0755); // nginx's workers run as another user
  std::string www = dir + "/www";
  mkdir(www.c_str(), 0755);
  std::string page = "<!DOCTYPE html><html><head><title>Downloads</title></head><body>\n";
  while (page.size() < 16384) page += "<div class=\"project\"><span class=\"name\">project</span></div>\n";
  page += "</body></html>\n";
  FILE *f = fopen((www + "/webui.html").c_str(), "w");
  fwrite(page.data(), 1, page.size(), f);
  fclose(f);
  FileManager files(false, true);
  files.addFolder("", ZePath(www));

  printf("status web server on loopback, %.0f s each\n", RUN_SECONDS);
  double alone = jsonAlone();
  int port = freePort();
  StatWebServer::start(&files, port, true);
  if (!StatWebServer::pContext || !waitListening(port))
  {
    fprintf(stderr, "the server did not start\n");
    return 1;
  }
  double one = websocketAnswers(port, 1);
  double eight = websocketAnswers(port, 8);
  printf("websocket, 10 projects x 50 peers: jsoncpp alone %.0f documents/s; server with 8 clients %.0f answers/s "
         "(%.2fx, goal >= 0.7x); with 1 client %.0f answers/s (%.2fx)\n",
         alone, eight, eight / alone, one, one / alone);

  // Rounds alternate between the two servers, and each side's median is taken, so that a busy machine weighs on
  // both alike.
  int nginxPort = freePort();
  pid_t nginx = startNginx(dir, nginxPort);
  if (!waitListening(nginxPort))
  {
    fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  std::vector<double> ours, theirs;
  for (int round = 0; round < 3; round++)
  {
    ours.push_back(wrkRate("http://127.0.0.1:" + std::to_string(port) + "/"));
    theirs.push_back(wrkRate("http://127.0.0.1:" + std::to_string(nginxPort) + "/"));
  }
  kill(-nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  printf("\"/\" (%zu bytes), wrk with 8 connections, Connection: close, median of 3: nginx (worker_processes auto) "
         "from tmpfs %.0f requests/s; server %.0f requests/s (%.2fx, goal >= 0.5x)\n",
         page.size(), theirs[1], ours[1], theirs[1] > 0 ? ours[1] / theirs[1] : 0.0);

  StatWebServer::stop();
  for (auto &e : entries) proj_mgr.remove(e.get());
  return system(("rm -rf '" + dir + "'").c_str()) == 0 ? 0 : 1;
}
