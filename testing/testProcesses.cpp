// Helpers of the tests that run outside programs.
#include "kor_testProcesses.h"
#include "kor_testSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// Starts and ends outside programs for the tests and finds out when their listeners accept
// connections. spawn_group makes the child the leader of a group whose id is its own pid, and
// stop_group depends on that when it signals the negated pid. The port from free_tcp_port can be
// given to a started program, which wait_listening then polls through wait_until.
extern char **environ;

int spawn_group(const std::vector<std::string> &argv, const std::string &out)
{
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char *> args;
  // The pointers borrow argv's strings, so argv must hold at least the program name and stay alive
  // until the spawn returns.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

void stop_group(int pid)
{
  // Negating the -1 of a failed spawn_group would signal process 1, and 0 would signal the
  // caller's own group.
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 500; i++)
  {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int free_tcp_port()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  // The port stays 0 here, which lets the kernel choose one; getsockname reads the choice back.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool wait_listening(const std::string &address, int port)
{
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  int refused = 0;
  return wait_until(
      "a listener on " + address + ":" + std::to_string(port), 20,
      [&]
      {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        const bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        // Saved before close can change errno, for the failure message.
        if (!up) refused = errno;
        close(fd);
        return up;
      },
      [&] { return std::string("connecting fails: ") + strerror(refused); });
}
