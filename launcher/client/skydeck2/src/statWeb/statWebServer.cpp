// The status web server on civetweb: pages, the window's text, and the projects' state over a websocket.
#include "statWebServer.h"

#include "appWnd/appWindow.h"
#include "downloaderProject/projectMgr.h"

#include <fileManager.h>
#include <zeload/zenmo2Downloader.h>
#include <zenmo2/zeDebug.h>

#include <civetweb.h>
#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

bool StatWebServer::active = false;
mg_context *StatWebServer::pContext = nullptr;
FileManager *StatWebServer::pFileManager = nullptr;

namespace
{
// The handlers read the file manager and the projects one at a time; answers are built and sent after.
std::mutex handlerLock;

bool uriIs(const char *uri, const char *expected)
{
  return strcmp(uri, expected) == 0;
}

// A page answer's body and content type; a null type when the request is not handled.
struct Page
{
  std::string body;
  const char *type = nullptr;
};

// The mounted file as a page; not handled without a file manager or the file.
Page filePage(const char *name)
{
  Page page;
  MemGeneralLoadCB *file = StatWebServer::pFileManager ? StatWebServer::pFileManager->getFileHandle(name) : nullptr;
  if (!file) return page;
  page.body.assign(file->data(), size_t(file->size()));
  page.type = "text/html";
  return page;
}

// The page for a request of `uri`.
Page pageFor(const char *uri, const char *query)
{
  std::lock_guard<std::mutex> handlers(handlerLock);
  if (uriIs(uri, "/") && !query) return filePage("webui.html");
  if (uriIs(uri, "/launcher-status")) return filePage("launcher-status.html");
  if (!uriIs(uri, "/launcher-ui")) return Page();
  std::vector<char> html;
  AppWindow::getUiHtml(html);
  return Page{std::string(html.begin(), html.end()), "text/plain; charset=UTF-8"};
}

int logServerMessage(const mg_connection *, const char *message)
{
  ZeDebug::out("StatWebServer: %s", message);
  return 1;
}

// The words of the set flags, each followed by a space.
template <size_t N> std::string flagWords(const bool (&set)[N], const char *const (&words)[N])
{
  std::string text;
  for (size_t i = 0; i < N; i++)
    if (set[i]) text += words[i];
  return text;
}

Json::Value peerJson(const Zenmo2DownloaderPeer &peer)
{
  static const char *const sourceWords[] = {"TRACKER ", "DHT ", "PEX ", "LSD ", "RESUMED "};
  static const char *const stateWords[] = {"UNCHOKED ", "R-UNCHOKED ", "INCOMING ", "HANDSHAKE ", "CONNECTING ",
                                           "QUEUED ",   "ON-PAROLE ",  "SEED ",     "SNUBBED ",   "NAT "};
  static const char *const protocols[] = {"TCP", "UTP", "HTTP BEP19", "HTTP BEP17"};
  // The record's engine counters, in order: fail count; send quota, download rate peak, round-trip time.
  const int32_t failCount = peer.engineCounter;
  const int32_t sendQuota = peer.engineCounters[0];
  const int32_t ratePeak = peer.engineCounters[1];
  const int32_t roundTrip = peer.engineCounters[2];

  Json::Value v(Json::objectValue);
  v["peer_download_speed"] = peer.downloadSpeed;
  v["peer_upload_speed"] = peer.uploadSpeed;
  char ip[64];
  snprintf(ip, sizeof(ip), "%s:%d", peer.address, int(peer.port));
  v["peer_ip"] = ip;
  v["peer_downloaded"] = Json::UInt64(peer.downloaded);
  v["peer_uploaded"] = Json::UInt64(peer.uploaded);
  const bool sources[] = {peer.fromTracker, peer.fromDht, peer.fromPex, peer.fromLsd, peer.fromResumeData};
  v["peer_source"] = flagWords(sources, sourceWords);
  const bool states[] = {!peer.choked, !peer.peerChoked, !peer.connectedByUs, peer.handshake, peer.connecting,
                         peer.queued,  peer.onParole,    peer.seed,           peer.snubbed,   peer.holePunched};
  v["peer_state"] = flagWords(states, stateWords);
  v["peer_protocol"] = peer.kind >= 0 && peer.kind < 4 ? protocols[peer.kind] : "";
  v["peer_failcount"] = failCount;
  v["peer_send_quota"] = sendQuota;
  v["peer_download_rate_peak"] = ratePeak;
  v["peer_client"] = peer.client;
  if (peer.connectedByUs && !peer.connecting)
    v["peer_round_trip_time"] = roundTrip;
  else if (!peer.connectedByUs && roundTrip == 0)
    v["peer_round_trip_time"] = "N/A";
  return v;
}

void addNetStatus(Json::Value &entry, const StatWebServer::ProjectStatus &project)
{
  const Zenmo2DownloaderNetStatus &st = project.net;
  entry["progress"] = st.progress;
  entry["project_size"] = Json::UInt64(st.torrentSize);
  entry["wanted"] = Json::UInt64(st.bytesWanted);
  entry["downloaded"] = Json::UInt64(st.bytesDownloaded);
  entry["to_download"] = Json::UInt64(st.bytesLeft);
  entry["uploaded"] = Json::UInt64(st.bytesUploaded);
  entry["upload_speed"] = Json::UInt64(st.uploadSpeed);
  entry["p2p_download_speed"] = Json::UInt64(st.peerDownloadSpeed);
  entry["http_download_speed"] = Json::UInt64(st.httpDownloadSpeed);
  entry["p2p_peers_available"] = Json::UInt(st.btPeers);
  entry["http_peers_available"] = Json::UInt(st.httpSeeds);
  entry["total_peers"] = project.listedPeers;
  entry["total_peers_used"] = Json::UInt(st.peers);
  entry["active_time"] = Json::UInt64(st.activeTime);
  entry["finished_time"] = Json::UInt64(st.finishedTime);
  entry["eta"] = Json::UInt64(st.secondsLeft);
  Json::Value &list = entry["peers"] = Json::Value(Json::arrayValue);
  for (const Zenmo2DownloaderPeer &peer : project.peers) list.append(peerJson(peer));
}
} // namespace

void StatWebServer::start(FileManager *fileManager, int port, bool localOnly)
{
  if (active) return;
  if (!fileManager) ZeDebug::out("StatWebServer warning: FileManager was not provided");
  pFileManager = fileManager;
  char ports[32];
  snprintf(ports, sizeof(ports), localOnly ? "127.0.0.1:%d" : "%d", port);
  // No document root: a request that the handlers leave gets 404, so no file of the working folder is served.
  // civetweb sends a frame's header and payload apart, so without tcp_nodelay the payload would wait for the
  // client's delayed acknowledgement.
  const char *options[] = {"listening_ports", ports, "request_timeout_ms", "10000", "tcp_nodelay", "1", nullptr};
  mg_callbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.begin_request = onRequestBegin;
  callbacks.log_message = logServerMessage;
  pContext = mg_start(&callbacks, nullptr, options);
  if (pContext) mg_set_websocket_handler(pContext, "**", nullptr, nullptr, onWebsocketGetsData, nullptr, nullptr);
  active = true;
}

void StatWebServer::stop()
{
  if (!active) return;
  if (pContext) mg_stop(pContext);
  pContext = nullptr;
  active = false;
}

void StatWebServer::okAnswerHtml(mg_connection *conn, const char *data, size_t size, const char *contentType)
{
  char header[256];
  int length = snprintf(header, sizeof(header), "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zd\r\n\r\n",
                        contentType, ssize_t(size));
  if (length < 0 || size_t(length) >= sizeof(header)) return;
  // One write, so that a small page goes out in one packet.
  std::string answer;
  answer.reserve(size_t(length) + size);
  answer.append(header, size_t(length)).append(data, size);
  mg_write(conn, answer.data(), answer.size());
}

void StatWebServer::zeloadStateToString(int state, char *buffer, size_t size)
{
  static const char *const names[] = {"Idle",        "Checking", "Preparing", "Copying",
                                      "Downloading", "Finished", "Seeding",   "Other"};
  if (size == 0) return;
  const char *name = state >= 0 && state < 8 ? names[state] : "";
  const size_t length = std::min(strlen(name), size - 1);
  memcpy(buffer, name, length);
  buffer[length] = '\0';
}

bool StatWebServer::readProjects(std::vector<ProjectStatus> &out)
{
  out.clear();
  out.reserve(proj_mgr.list().size());
  for (PolledProject *p : proj_mgr.list())
  {
    IZenmo2DownloaderProject *project = p->project;
    if (!project) return false;
    ProjectStatus &status = out.emplace_back();
    status.state = project->getState();
    if (status.state == ZE2_STATE_CHECKING) continue;
    project->getNetStatus(&status.net);
    IZenmo2DownloaderPeers *peers = project->getPeersInfo();
    if (!peers) continue;
    status.listedPeers = peers->count();
    status.peers.reserve(status.listedPeers);
    for (unsigned i = 0; i < status.listedPeers; i++)
      if (const Zenmo2DownloaderPeer *peer = peers->at(i)) status.peers.push_back(*peer);
    peers->free();
  }
  return true;
}

std::string StatWebServer::statusJson(const std::vector<ProjectStatus> &projects)
{
  static const Json::StreamWriterBuilder compact = []
  {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return builder;
  }();
  // An array even without projects: a null document would be no list to a page.
  Json::Value root(Json::arrayValue);
  for (const ProjectStatus &project : projects)
  {
    Json::Value &entry = root.append(Json::Value(Json::objectValue));
    char name[64];
    zeloadStateToString(project.state, name, sizeof(name));
    entry["state"] = name;
    if (project.state != ZE2_STATE_CHECKING) addNetStatus(entry, project);
  }
  std::string text = Json::writeString(compact, root);
  text += '\n';
  return text;
}

int StatWebServer::onRequestBegin(mg_connection *conn)
{
  const mg_request_info *info = mg_get_request_info(conn);
  if (!info || !info->local_uri_raw) return 0;
  const Page page = pageFor(info->local_uri_raw, info->query_string);
  if (!page.type) return 0;
  // Sent outside the handlers' lock: a slow client holds up no other request.
  okAnswerHtml(conn, page.body.data(), page.body.size(), page.type);
  return 1;
}

int StatWebServer::onWebsocketGetsData(mg_connection *conn, int bits, char *, size_t, void *)
{
  // One answer per message: control frames and unfinished fragments get none.
  const int opcode = bits & 0x0f;
  if ((opcode & 0x08) || !(bits & 0x80)) return 1;
  // The records are copied under the locks; the document is built and sent after, so neither the main thread
  // nor the other connections wait for it.
  std::vector<ProjectStatus> projects;
  {
    std::lock_guard<std::mutex> handlers(handlerLock);
    std::lock_guard<std::mutex> registry(proj_mgr.lock());
    if (!readProjects(projects))
    {
      ZeDebug::out("StatWebServer: Couldn't get project info");
      return 1;
    }
  }
  const std::string text = statusJson(projects);
  const int sent = mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
  if (sent == 0)
    ZeDebug::out("StatWebServer: mg_websocket_write: Connection was closed");
  else if (sent < 0)
    ZeDebug::out("StatWebServer: mg_websocket_write error");
  return 1;
}
