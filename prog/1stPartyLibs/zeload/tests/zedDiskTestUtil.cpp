// Helpers of the storage tests: torrents of random files, scratch projects, the test session and the python3 seed.
#include "zedDiskTestUtil.h"

#include <gtest/gtest.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>

#include <chrono>
#include <random>
#include <thread>

namespace lt = libtorrent;

std::shared_ptr<const lt::torrent_info> make_game(const std::string &root,
                                                  const std::vector<std::pair<std::string, int64_t>> &files,
                                                  int pieceLength, bool hybrid)
{
  std::mt19937_64 random(78);
  lt::file_storage fs;
  for (const auto &[name, size] : files)
  {
    std::string bytes(size_t(size), '\0');
    for (char &c : bytes) c = char(random());
    write_file(root + "/game/" + name, bytes);
    fs.add_file("game/" + name, size);
  }
  lt::create_flags_t flags = lt::create_torrent::canonical_files | lt::create_torrent::canonical_files_no_tail_padding;
  if (!hybrid) flags |= lt::create_torrent::v1_only;
  lt::create_torrent creator(fs, pieceLength, flags);
  lt::set_piece_hashes(creator, root);
  std::vector<char> bytes = creator.generate_buf();
  write_file(root + "/game.torrent", std::string(bytes.begin(), bytes.end()));
  return std::make_shared<lt::torrent_info>(bytes, lt::from_span);
}

void zep_from_torrent(const lt::torrent_info &info, ZedZep &zep)
{
  const lt::file_storage &fs = info.files();
  zep.pieceLength = fs.piece_length();
  for (lt::file_index_t f : fs.file_range())
  {
    if (fs.pad_file_at(f)) continue;
    std::string path = fs.file_path(f);
    ZedZep::File &file = zep.files.emplace_back();
    file.path = ZePath(path.substr(path.find('/') + 1));
    file.size = fs.file_size(f);
    file.mtime = 1700000000;
  }
}

TestProject::TestProject(const std::string &root, std::shared_ptr<const lt::torrent_info> info)
    : info(std::move(info)), game(root + "/game"), cache(root + "/cache")
{
  zep_from_torrent(*this->info, zep);
}

TestSession::TestSession(const lt::settings_pack &extra)
{
  lt::settings_pack pack = extra;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::error |
                                                  lt::alert_category::storage | lt::alert_category::piece_progress);
  lt::session_params params(std::move(pack), {});
  params.disk_io_constructor = zed_disk_constructor(registry);
  session = std::make_unique<lt::session>(std::move(params));
}

TestSession::~TestSession()
{
  for (auto &t : torrents) session->remove_torrent(t.first);
  session.reset();
}

lt::torrent_handle TestSession::add(TestProject &project, int peerPort, std::vector<std::string> webSeeds)
{
  EXPECT_TRUE(registry->expect({&project.disk, &project.events, project.info, {}}));
  lt::add_torrent_params params;
  params.ti = std::make_shared<lt::torrent_info>(*project.info);
  params.save_path = project.game.str();
  params.url_seeds = std::move(webSeeds);
  lt::error_code ec;
  lt::torrent_handle handle = session->add_torrent(std::move(params), ec);
  if (ec)
  {
    registry->forget(*project.info);
    ADD_FAILURE() << "add_torrent: " << ec.message();
    return handle;
  }
  if (peerPort > 0) handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), uint16_t(peerPort)));
  torrents.emplace_back(handle, &project.disk);
  return handle;
}

bool TestSession::wait(int seconds)
{
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<lt::alert *> alerts;
  while (std::chrono::steady_clock::now() < until)
  {
    session->wait_for_alert(std::chrono::milliseconds(100));
    session->pop_alerts(&alerts);
    for (lt::alert *a : alerts)
    {
      auto disk = [&](const lt::torrent_handle &h) -> LtDisk *
      {
        for (auto &t : torrents)
          if (t.first == h) return t.second;
        return nullptr;
      };
      if (auto *done = lt::alert_cast<lt::piece_finished_alert>(a))
      {
        if (LtDisk *d = disk(done->handle)) d->pieceComplete(static_cast<int>(done->piece_index));
      }
      else if (auto *failed = lt::alert_cast<lt::hash_failed_alert>(a))
      {
        if (LtDisk *d = disk(failed->handle)) d->pieceFailed(static_cast<int>(failed->piece_index));
      }
      else if (auto *error = lt::alert_cast<lt::file_error_alert>(a))
        fileErrors.push_back(std::to_string(error->error.value()) + " " + error->filename() + " " +
                             std::to_string(int(error->op)));
    }
    bool all = !torrents.empty();
    // Finished, and the verdicts of its last pieces taken: every file is in the game folder.
    for (auto &t : torrents)
    {
      all = all && t.first.status({}).is_finished;
      for (size_t i = 0; all && i < t.second->zep.files.size(); i++) all = t.second->isFileComplete(unsigned(i));
    }
    if (all) return true;
    if (!fileErrors.empty()) return false;
  }
  return false;
}

const char *SEED_PY = R"(import libtorrent as lt, signal, sys
ses = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                  'enable_upnp': False, 'enable_natpmp': False, 'allow_multiple_connections_per_ip': True})
ses.add_torrent({'ti': lt.torrent_info(sys.argv[1]), 'save_path': sys.argv[2], 'flags': lt.torrent_flags.seed_mode})
print('PORT', ses.listen_port(), flush=True)
signal.pause()
)";

PythonSeed::PythonSeed(const TempDir &dir, const std::string &torrent, const std::string &savePath)
{
  std::string script = dir.write("seed.py", SEED_PY), out = dir / "seed.out";
  pid = spawn_group({SYSTEM_PYTHON, script, torrent, savePath}, out);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until)
  {
    std::string text = read_file(out);
    if (text.rfind("PORT ", 0) == 0 && text.find('\n') != std::string::npos)
    {
      port = std::stoi(text.substr(5));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the python3-libtorrent seed did not start";
}

bool same_files(const std::string &seedGame, const std::string &game)
{
  int status = -1;
  run_command("cd " + shell_quote(seedGame) + " && find . -type f -print0 | xargs -0 sha1sum > ../sums.txt && cd " +
                  shell_quote(game) + " && sha1sum --quiet -c " + shell_quote(seedGame + "/../sums.txt"),
              &status);
  return status == 0;
}

std::vector<std::string> files_below(const std::string &folder)
{
  std::string out = run_command("cd " + shell_quote(folder) + " 2>/dev/null && find . -type f | sort");
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    names.push_back(out.substr(start, end - start));
  return names;
}
