// c-ares lookups of URL hosts on the client's DNS servers, driven by poll on the calling thread.
#include <zenmo2/zeCares.h>
#include <zenmo2/zeDebug.h>
#include <zenmo2/zeHttp.h>
#include <zenmo2/zeStr.h>
#include <zenmo2/zeSystem.h>
#include <zenmo2/zeUrl.h>

#include <ares.h>
#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <vector>

namespace
{
// ares_library_init and ares_library_cleanup are not safe to run concurrently.
std::mutex libraryLock;

struct DNSQuery
{
  const std::string *url;
  curl_slist **list;
};

template <size_t N> void copyCut(char (&out)[N], const std::string &text)
{
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  memcpy(out, text.data(), n);
  out[n] = 0;
}

// The TCP port of a service name from the system's database (getservbyname_r, safe on any thread); 0 if unknown.
int servicePort(const char *service)
{
  servent entry, *found = nullptr;
  char buf[1024];
  if (getservbyname_r(service, "tcp", &entry, buf, sizeof(buf), &found) != 0 || !found) return 0;
  return ntohs(uint16_t(found->s_port));
}

void ze_cares_dns_callback(void *arg, int status, int, hostent *answer)
{
  DNSQuery *query = static_cast<DNSQuery *>(arg);
  if (status != ARES_SUCCESS || !answer)
  {
    ZeDebug::out("%s: %s", ZeHttp::shownUrl(*query->url).c_str(), ares_strerror(status));
    return;
  }
  char host[256];
  char service[16] = "https";
  urlparse(query->url->c_str(), host, service);
  int port = int(ZeUrl(*query->url).port(0));
  if (port <= 0 || port > 65535) port = servicePort(service);
  if (port <= 0) port = 443;
  // One entry lists every address: libcurl keeps only the last of several entries for one host and port.
  std::string entry = std::string(host) + ":" + std::to_string(port) + ":";
  size_t bare = entry.size();
  for (char **address = answer->h_addr_list; address && *address; address++)
  {
    char text[64];
    if (!ares_inet_ntop(answer->h_addrtype, *address, text, sizeof(text))) continue;
    if (entry.size() > bare) entry += ',';
    entry += text;
  }
  if (entry.size() == bare) return;
  if (curl_slist *longer = curl_slist_append(*query->list, entry.c_str())) *query->list = longer;
}

// How often a lookup that waits looks at its cancel check.
constexpr int CANCEL_CHECK_MS = 50;

// Runs the channel until no lookup waits on a socket, the time limit (ms, 0: none) has passed or cancelled says
// so; then the lookups left are cancelled in c-ares. The reason of an early end goes to stop.
void runChannel(ares_channel channel, uint32_t limitMs, const std::function<bool()> &cancelled, ZeDnsStop &stop)
{
  const uint32_t start = ZeSystem::tickCount();
  for (;;)
  {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++)
    {
      short events =
          short((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) | (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
      if (events) fds[count++] = {sockets[i], events, 0};
    }
    if (count == 0) return;
    if (cancelled && cancelled())
      stop = ZeDnsStop::CANCELLED;
    else if (limitMs && ZeSystem::ticksElapsed(start, ZeSystem::tickCount()) >= limitMs)
      stop = ZeDnsStop::TIMED_OUT;
    if (stop != ZeDnsStop::NONE)
    {
      ares_cancel(channel);
      return;
    }

    timeval limit, *next = ares_timeout(channel, nullptr, &limit);
    int ms = next ? int(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000) : -1;
    if (limitMs)
    {
      uint64_t left = limitMs - std::min<uint64_t>(ZeSystem::ticksElapsed(start, ZeSystem::tickCount()), limitMs);
      if (ms < 0 || uint64_t(ms) > left) ms = int(left);
    }
    if (cancelled && (ms < 0 || ms > CANCEL_CHECK_MS)) ms = CANCEL_CHECK_MS;
    int ready = poll(fds, count, ms);
    if (ready < 0 && errno != EINTR) return; // the channel's destruction ends the lookups left
    if (ready <= 0)
    {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // time-outs only
      continue;
    }
    for (nfds_t i = 0; i < count; i++)
    {
      if (!fds[i].revents) continue;
      bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool writable = fds[i].revents & (POLLOUT | POLLERR);
      ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}
} // namespace

const char *urlparse(const char *url, char (&host)[256], char (&service)[16])
{
  std::string text(url);
  size_t scheme = text.find("://");
  if (scheme != std::string::npos) copyCut(service, text.substr(0, scheme));
  copyCut(host, ZeUrl(text).host());
  return host;
}

curl_slist *dns_resolve_cares(const std::set<std::string> &urls, const std::set<std::string> &servers, uint32_t limitMs,
                              const std::function<bool()> &cancelled, ZeDnsStop *stop)
{
  ZeDnsStop ended = ZeDnsStop::NONE;
  if (stop) *stop = ended;
  if (urls.empty() || servers.empty()) return nullptr;
  {
    std::lock_guard<std::mutex> guard(libraryLock);
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return nullptr;
  }
  curl_slist *list = nullptr;
  ares_channel channel = nullptr;
  std::string serverList = ZeStr::implode(servers, ',');
  if (ares_init(&channel) == ARES_SUCCESS && ares_set_servers_csv(channel, serverList.c_str()) == ARES_SUCCESS)
  {
    std::vector<DNSQuery> queries;
    queries.reserve(urls.size());
    for (const std::string &url : urls)
    {
      char host[256], service[16] = "";
      urlparse(url.c_str(), host, service);
      if (host[0] == '[') continue; // an IPv6 literal needs no lookup
      queries.push_back({&url, &list});
      ares_gethostbyname(channel, host, AF_INET, ze_cares_dns_callback, &queries.back());
    }
    runChannel(channel, limitMs, cancelled, ended);
    ares_destroy(channel); // ends any lookup left, while its record still exists
  }
  else if (channel)
    ares_destroy(channel);
  std::lock_guard<std::mutex> guard(libraryLock);
  ares_library_cleanup();
  if (stop) *stop = ended;
  if (ended != ZeDnsStop::NONE)
  {
    curl_slist_free_all(list);
    return nullptr;
  }
  return list;
}
