// StatWebServer: a small embedded web server with two status pages from the file manager, the window's page
// text, and the download projects' state as JSON over a websocket. Nothing in the launcher starts it.
#pragma once

#include <cstddef>
#include <string>

class FileManager;
struct mg_connection;
struct mg_context;

// Static operations only. The handlers run on the server's threads one at a time, under one lock.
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
  // The JSON text of every download project's state, with its line feed; false when a project has no
  // downloader object. The caller holds proj_mgr.lock().
  static bool buildStatus(std::string &text);

  // Answers "/", "/launcher-status" and "/launcher-ui": 1 when answered, 0 to leave the request to the server.
  static int onRequestBegin(mg_connection *conn);
  // Answers every websocket message with buildStatus's text in one text frame; 1 keeps the connection.
  static int onWebsocketGetsData(mg_connection *conn, int bits, char *data, size_t size, void *);

  static bool active;               // start has run and stop has not
  static mg_context *pContext;      // the running server, null when it could not start
  static FileManager *pFileManager; // not owned
};
