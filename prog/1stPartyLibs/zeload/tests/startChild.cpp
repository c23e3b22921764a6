// The child of the crash-safety test of the torrent's start: downloads project "game" into GAME (its contents cache
// CACHE) from the peer 127.0.0.1:PEER at RATE bytes a second, listening on LISTEN, saving the resume data every
// second; prints the log and the reports, one a line, and "done" once the download is done.
//   startChild GAME CACHE PEER RATE LISTEN
#include <zeload/zedDownload.h>
#include <zeload/zedLoader.h>
#include <zeload/zedProject.h>

#include <zenmo2/zeDebug.h>
#include <zenmo2/zeEvent.h>

#include <libtorrent/session.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
void print(const char *text)
{
  fputs(text, stdout);
  fflush(stdout);
}

class PrintingClient : public IZenmo2DownloaderProjectCB
{
public:
  void onProjectState(int32_t state, int32_t previous) override
  {
    report("state " + std::to_string(state) + " " + std::to_string(previous));
  }
  void onProgress(float percent) override { report("progress " + std::to_string(int(percent))); }
  void onNetworkStatus(const Zenmo2DownloaderNetStatus *status) override
  {
    report("net peers " + std::to_string(status->peers) + " downloaded " + std::to_string(status->bytesDownloaded) +
           " left " + std::to_string(status->bytesLeft));
  }
  void onPackComplete(const char *) override {}
  void onActionTerminated() override { report("terminated"); }
  void onBrokenFiles(IZenmo2Strings *) override {}
  void onFilesCheckDone() override {}
  void onDownloadDone() override
  {
    report("done");
    done.set();
  }
  void onUninstallDone() override {}
  void onPurifyDone() override {}
  void onError(int32_t code) override { report("error " + std::to_string(code)); }
  void onTorrentPause(bool) override {}
  void onFilesToDownload(IZenmo2Strings *) override {}

  void report(const std::string &text) { print((text + "\n").c_str()); }
  ZeEvent done;
};
} // namespace

int main(int argc, char **argv)
{
  if (argc != 6)
  {
    fprintf(stderr, "usage: startChild GAME CACHE PEER RATE LISTEN\n");
    return 2;
  }
  ZeDebug::appendNewLine = true;
  ZeDebug::redirectDebug(&print);
  ZedProject::Download::resumeSavePeriodMs = 1000;
  ZedLoader loader{ZePath()};
  const uint16_t port = uint16_t(atoi(argv[5]));
  loader.setLookupPorts(port, uint16_t(port + 5));
  loader.setDHT(false);
  loader.setLSD(false);
  // Loopback peers are in the engine's local class, which the download limit does not reach.
  libtorrent::peer_class_info local = loader.getSession().get_peer_class(libtorrent::session::local_peer_class_id);
  local.download_limit = atoi(argv[4]);
  loader.getSession().set_peer_class(libtorrent::session::local_peer_class_id, local);
  loader.addPeer("127.0.0.1", uint16_t(atoi(argv[3])));
  PrintingClient client;
  ZedProject project(loader, "game", ZePath(std::string(argv[1])), &client);
  project.setCacheFolder(argv[2]);
  project.download();
  client.done.wait(-1);
  project.stop();
  return 0;
}
