// StatWebServer: a small embedded web server with two status pages from the file manager, the window's page
// text, and the download projects' state as JSON over a websocket. Nothing in the launcher starts it.
#pragma once

#include <zeload/zenmo2Downloader.h>

#include <cstddef>
#include <string>
#include <vector>

class FileManager;
struct mg_connection;
struct mg_context;

// Static operations only. The handlers run on the server's threads; they read the file manager and the projects
// one at a time, and build and send their answers in parallel.
class StatWebServer
{
public:
  // Serves on `port` (only on 127.0.0.1 with localOnly) with the pages of `fileManager`, which may be null
  // (warned). Nothing when already active; active afterwards even when the server could not start.
  static void start(FileManager *fileManager, int port, bool localOnly);
  // Stops the server when active.
  static void stop();

  // Writes a 200 answer with the content type, the length and the body.
  static void okAnswerHtml(mg_connection *conn, const char *data, size_t size, const char *contentType);
  // The state's name ("" for an unknown one) into buffer, cut to size bytes with its terminating NUL.
  static void zeloadStateToString(int state, char *buffer, size_t size);
  // What the status answer reports of one download project.
  struct ProjectStatus
  {
    int32_t state = 0;
    Zenmo2DownloaderNetStatus net; // zero while checking
    unsigned listedPeers = 0;      // the peer list's count
    std::vector<Zenmo2DownloaderPeer> peers;
  };
  // Copies every registered project's state, network status and peers, in the registry's order; false when a
  // project has no downloader object. The caller holds proj_mgr.lock().
  static bool readProjects(std::vector<ProjectStatus> &out);
  // The projects as one compact JSON array, with a line feed.
  static std::string statusJson(const std::vector<ProjectStatus> &projects);

  // Answers "/", "/launcher-status" and "/launcher-ui": 1 when answered, 0 to leave the request to the server.
  static int onRequestBegin(mg_connection *conn);
  // Answers every websocket message with statusJson's text in one text frame; 1 keeps the connection.
  static int onWebsocketGetsData(mg_connection *conn, int bits, char *data, size_t size, void *);

  static bool active;               // start has run and stop has not
  static mg_context *pContext;      // the running server, null when it could not start
  static FileManager *pFileManager; // not owned
};
