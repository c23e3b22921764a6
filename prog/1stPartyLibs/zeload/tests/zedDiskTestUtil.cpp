// Helpers of the storage tests: torrents of random files, scratch projects, the test session and the python3 seed.
#include "zedDiskTestUtil.h"
#include "zedTestActions.h"

#include <gtest/gtest.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>

#include <chrono>
#include <random>
#include <thread>

namespace lt = libtorrent;

// Builds a torrent whose content is the same on every run: the listed files are filled with bytes
// from a fixed generator, written below root/game, hashed from disk and described by
// root/game.torrent. The returned info is parsed from the very bytes saved there, so it and the
// file agree.
std::shared_ptr<const lt::torrent_info> make_game(const std::string &root,
                                                  const std::vector<std::pair<std::string, int64_t>> &files,
                                                  int pieceLength, bool hybrid)
{
  // The constant seed makes the bytes depend only on the sizes and order of the list. Reordering
  // the files or changing a size alters the content of the ones after it, and with it their piece
  // hashes.
  std::mt19937_64 random(78);
  lt::file_storage fs;
  for (const auto &[name, size] : files)
  {
    std::string bytes(size_t(size), '\0');
    for (char &c : bytes) c = char(random());
    write_file(root + "/game/" + name, bytes);
    fs.add_file("game/" + name, size);
  }
  // Canonical layout puts pad entries between files so that each file starts on a piece boundary:
  // with pieces of 16384 bytes, a file of 20000 is followed by a pad of 12768. The last file gets
  // no pad. Pads exist only in the torrent; none is written to disk here.
  lt::create_flags_t flags = lt::create_torrent::canonical_files | lt::create_torrent::canonical_files_no_tail_padding;
  // Without v1_only libtorrent writes both v1 and v2 hashes, which is what makes the torrent a
  // hybrid.
  if (!hybrid) flags |= lt::create_torrent::v1_only;
  lt::create_torrent creator(fs, pieceLength, flags);
  // The hashes are read from disk, so the files must already be written. The base is root and not
  // root/game because the names in the storage themselves begin with "game/".
  lt::set_piece_hashes(creator, root);
  std::vector<char> bytes = creator.generate_buf();
  write_file(root + "/game.torrent", std::string(bytes.begin(), bytes.end()));
  return std::make_shared<lt::torrent_info>(bytes, lt::from_span);
}

// Appends the torrent's real files to the zep and sets its piece length. Files already in the zep
// stay, so pass an empty one to get an exact match.
void zep_from_torrent(const lt::torrent_info &info, ZedZep &zep)
{
  const lt::file_storage &fs = info.files();
  zep.pieceLength = fs.piece_length();
  for (lt::file_index_t f : fs.file_range())
  {
    // Skipping pads makes the two numberings differ: for file, pad, file the torrent's indexes are
    // 0 and 2 but the zep's are 0 and 1. Never use one as the other.
    if (fs.pad_file_at(f)) continue;
    std::string path = fs.file_path(f);
    ZedZep::File &file = zep.files.emplace_back();
    // Drops the torrent's top folder: "game/data/a.bin" becomes "data/a.bin". For a path without a
    // slash, find gives npos, npos + 1 wraps to 0 and the whole path is kept.
    file.path = ZePath(path.substr(path.find('/') + 1));
    file.size = fs.file_size(f);
    file.mtime = 1700000000;
  }
}

TestProject::TestProject(const std::string &root, std::shared_ptr<const lt::torrent_info> info)
    : info(std::move(info)), game(root + "/game"), cache(root + "/cache")
{
  // The plain name info would be the constructor's parameter here, which has been moved from and
  // is null; this-> reaches the member.
  zep_from_torrent(*this->info, zep);
}

// Reads the same manifest twice, once by libtorrent and once by zed_parse_zep, instead of deriving
// the zep from the torrent info. An unreadable torrent throws from the initializer, while a failed
// zep parse is recorded as a test failure and construction goes on.
TestProject::TestProject(const std::string &root, const std::string &manifest)
    : info(std::make_shared<lt::torrent_info>(manifest)), game(root + "/game"), cache(root + "/cache")
{
  EXPECT_TRUE(zed_parse_zep(ZePath(manifest), zep, 0));
}

// The caller's settings are copied first and the fixed ones laid over them, so extra can add
// settings but cannot override those set here.
TestSession::TestSession(const lt::settings_pack &extra)
{
  lt::settings_pack pack = extra;
  // Port 0 lets the system choose a free port, so sessions running side by side do not collide.
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  // pump() depends on these categories. Without piece_progress, for instance, no
  // piece_finished_alert would arrive and the disks would not be told of passed pieces.
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::error |
                                                  lt::alert_category::storage | lt::alert_category::piece_progress);
  lt::session_params params(std::move(pack), {});
  // The session's disk storage shares the registry with add(), which announces each torrent there.
  params.disk_io_constructor = zed_disk_constructor(registry);
  session = std::make_unique<lt::session>(std::move(params));
}

// Removes the torrents and then closes the session, which waits for its threads, while the other
// members still exist. The torrents refer to the projects' disks by raw pointer, so a TestProject
// must outlive the session it was added to.
TestSession::~TestSession()
{
  for (auto &t : torrents) session->remove_torrent(t.first);
  session.reset();
}

// Registers the project's disk and adds its torrent, with an optional loopback peer (peerPort 0
// means none) and web seeds. If the add fails, the registration is withdrawn, a test failure is
// recorded and the invalid handle returned without entering torrents.
lt::torrent_handle TestSession::add(TestProject &project, int peerPort, std::vector<std::string> webSeeds)
{
  // The registration has to come before add_torrent, since the session's storage is built on this
  // registry.
  EXPECT_TRUE(registry->expect({&project.disk, &project.events, project.info, {}}));
  lt::add_torrent_params params;
  // The session gets its own mutable copy, because project.info points to a const object.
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

// Variant for prepared parameters, such as resume data, and side keys for the registry. The
// project's info and game folder replace whatever ti and save_path held. This overload of
// add_torrent reports failure by throwing.
lt::torrent_handle TestSession::add(TestProject &project, lt::add_torrent_params params, lt::entry sideKeys)
{
  EXPECT_TRUE(registry->expect({&project.disk, &project.events, project.info, std::move(sideKeys)}));
  params.ti = std::make_shared<lt::torrent_info>(*project.info);
  params.save_path = project.game.str();
  lt::torrent_handle handle = session->add_torrent(std::move(params));
  torrents.emplace_back(handle, &project.disk);
  return handle;
}

// One round of the event loop: takes the waiting alerts, passes piece verdicts to the disks,
// counts and records the rest, then tells whether all torrents are done. With no torrents the
// answer is false. Disks learn of verdicts only here, so files do not become complete unless it is
// called repeatedly.
bool TestSession::pump()
{
  std::vector<lt::alert *> alerts;
  // Returns early once an alert is queued. The popped pointers stay valid only until the next
  // pop_alerts, so they are used up within this call.
  session->wait_for_alert(std::chrono::milliseconds(100));
  session->pop_alerts(&alerts);
  for (lt::alert *a : alerts)
  {
    // Finds the disk belonging to an alert's torrent; null if it is not in torrents, in which case
    // the verdict is dropped.
    auto disk = [&](const lt::torrent_handle &h) -> LtDisk *
    {
      for (auto &t : torrents)
        if (t.first == h) return t.second;
      return nullptr;
    };
    if (auto *done = lt::alert_cast<lt::piece_finished_alert>(a))
    {
      piecesPassed++;
      if (LtDisk *d = disk(done->handle)) d->pieceComplete(static_cast<int>(done->piece_index));
    }
    else if (lt::alert_cast<lt::fastresume_rejected_alert>(a))
      resumeRejected++;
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
    // libtorrent may report finished before the last alerts have been handled here, so is_finished
    // alone is not enough. The file index below counts the zep's files, without pads.
    all = all && t.first.status({}).is_finished;
    for (size_t i = 0; all && i < t.second->zep.files.size(); i++) all = t.second->isFileComplete(unsigned(i));
  }
  return all;
}

// Pumps until all torrents are done, a file error is recorded or the time runs out. The result is
// all and not that of wait_until, because a file error also ends the waiting and must still give
// false.
bool TestSession::wait(int seconds)
{
  bool all = false;
  const auto state = [&]
  {
    std::string text = std::to_string(piecesPassed) + " pieces passed;";
    for (auto &t : torrents)
    {
      const lt::torrent_status status = t.first.status({});
      text += " a torrent in state " + std::to_string(int(status.state)) + " (lt::torrent_status::state_t) with " +
              std::to_string(status.num_pieces) + " pieces, " + std::to_string(status.num_peers) + " peers;";
    }
    return text;
  };
  // Each pump waits up to 100 ms for the session's alerts.
  wait_until(
      "every torrent finished with its files complete", seconds,
      [&] { return (all = pump()) || !fileErrors.empty(); }, state, 0);
  return all;
}

// Takes the torrent, the save path and the upload rate as arguments. Seed mode skips the initial
// check, so the files must already be complete. The PORT line is flushed because output to a file
// is buffered and the script then sleeps until a signal ends it.
const char *SEED_PY = R"(import libtorrent as lt, signal, sys
ses = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                  'enable_upnp': False, 'enable_natpmp': False, 'allow_multiple_connections_per_ip': True,
                  'upload_rate_limit': int(sys.argv[3])})
# Loopback peers are in the unlimited local class unless every address is put in the global one.
f = lt.ip_filter()
f.add_rule('0.0.0.0', '255.255.255.255', 1 << lt.session.global_peer_class_id)
ses.set_peer_class_filter(f)
ses.add_torrent({'ti': lt.torrent_info(sys.argv[1]), 'save_path': sys.argv[2], 'flags': lt.torrent_flags.seed_mode})
print('PORT', ses.listen_port(), flush=True)
signal.pause()
)";

// Starts the script in a process group of its own and learns its port from its output. The rate is
// in bytes per second, 0 meaning no limit.
PythonSeed::PythonSeed(const TempDir &dir, const std::string &torrent, const std::string &savePath, int rate)
{
  std::string script = dir.write("seed.py", SEED_PY), out = dir / "seed.out";
  pid = spawn_group({SYSTEM_PYTHON, script, torrent, savePath, std::to_string(rate)}, out);
  std::string text;
  // Waiting for the newline keeps a half-written number from being used: "PORT 40123\n" gives
  // 40123, but a read that stopped at "PORT 40" would have given 40.
  if (wait_until(
          "the python3-libtorrent seed's line \"PORT ...\"", 20,
          [&] { return (text = read_file(out)).rfind("PORT ", 0) == 0 && text.find('\n') != std::string::npos; },
          [&] { return "its output \"" + text + "\""; }))
    port = std::stoi(text.substr(5));
}

// Lists the checksums of the seed's files, then checks those names in the game folder. A missing
// or different file gives false, but extra files in game go unnoticed. Both paths should be
// absolute, as the shell changes folder between uses. The list is left beside seedGame as
// sums.txt.
bool same_files(const std::string &seedGame, const std::string &game)
{
  // Starts as a failure, so only a reported exit status of 0 counts as equal.
  int status = -1;
  run_command("cd " + shell_quote(seedGame) +
                  " && find . -type f -not -path './.pad/*' -print0 | xargs -0 sha1sum > ../sums.txt && cd " +
                  shell_quote(game) + " && sha1sum --quiet -c " + shell_quote(seedGame + "/../sums.txt"),
              &status);
  return status == 0;
}

// Returns sorted names with find's prefix, such as "./data/a.bin". A folder that does not exist
// gives an empty list, as cd fails and its message is discarded.
std::vector<std::string> files_below(const std::string &folder)
{
  std::string out = run_command("cd " + shell_quote(folder) + " 2>/dev/null && find . -type f | sort");
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    names.push_back(out.substr(start, end - start));
  return names;
}

// Runs opentracker on loopback, serving only the given info hashes, one per line in the whitelist.
// The same port number is used for TCP (-p) and UDP (-P).
Tracker::Tracker(const TempDir &dir, const std::vector<std::string> &hashes, int port) : port(port)
{
  // As root it chroots to the folder and runs as nobody: the list is named relative to it and readable by all.
  std::string root = dir / "tracker", list;
  for (const std::string &h : hashes) list += h + "\n";
  write_file(root + "/whitelist", list);
  run_command("chmod 755 " + shell_quote(root) + " && chmod 644 " + shell_quote(root + "/whitelist"));
  program =
      std::make_unique<Program>(std::vector<std::string>{"opentracker", "-i", "127.0.0.1", "-p", std::to_string(port),
                                                         "-P", std::to_string(port), "-d", root, "-w", "whitelist"},
                                dir / "tracker.out");
  EXPECT_TRUE(wait_listening("127.0.0.1", port)) << "opentracker did not start: " << read_file(dir / "tracker.out");
}

// The web seed's server: argv root, port, rate and the mode file (see WebSeed).
const char *WEB_SEED_PY = R"(import http.server, os, re, socketserver, sys, threading, time
root, port, rate, mode_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
lock = threading.Lock()
state = {'lied': 0}
class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def send_head(self):
        mode = open(mode_file).read().strip() if os.path.exists(mode_file) else 'good'
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.send_error(404)
            return None
        f = open(path, 'rb')
        size = os.fstat(f.fileno()).st_size
        m = re.match(r'bytes=(\d+)-(\d*)$', self.headers.get('Range', ''))
        start, end = 0, size - 1
        if m:
            start = int(m.group(1))
            end = min(int(m.group(2)) if m.group(2) else size - 1, size - 1)
        self.invert = 0
        with lock:
            lies = 1 if mode == 'wrong-once' else int(mode[6:]) if mode.startswith('wrong:') else 0
            if state['lied'] < lies:
                state['lied'] += 1
                self.invert = end - start + 1
        if m and not (mode == 'whole' and end - start + 1 < size):
            self.send_response(206)
            self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, end, size))
        else:
            start, end = 0, size - 1
            self.send_response(200)
        self.extra = 1000 if mode == 'more' else 0
        self.send_header('Content-Length', str(end - start + 1 + self.extra))
        self.send_header('Content-Type', 'application/octet-stream')
        self.end_headers()
        f.seek(start)
        self.left = end - start + 1
        return f
    def copyfile(self, source, out):
        while self.left > 0:
            chunk = source.read(min(16384, self.left))
            if not chunk:
                break
            wrong = min(self.invert, len(chunk))
            out.write(bytes(b ^ 0xff for b in chunk[:wrong]) + chunk[wrong:])
            self.invert -= wrong
            self.left -= len(chunk)
            if rate:
                time.sleep(len(chunk) / rate)
        out.write(b'\0' * self.extra)
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingTCPServer):
    # not http.server's HTTPServer, whose bind looks the address's name up
    daemon_threads = True
    allow_reuse_address = True
os.chdir(root)
Server(('127.0.0.1', port), Handler).serve_forever()
)";

// Serves root over HTTP. A nonzero givenPort allows a server to come back on a known port; 0 picks
// a free one. The rate holds for each response: the script sleeps after each chunk of up to 16384
// bytes, so 65536 means a quarter of a second per full chunk, and 0 means no pauses.
WebSeed::WebSeed(const TempDir &dir, const std::string &root, int rate, int givenPort)
    : port(givenPort ? givenPort : free_tcp_port()), modeFile(dir / "webseed.mode")
{
  std::string script = dir.write("webseed.py", WEB_SEED_PY);
  program = std::make_unique<Program>(
      std::vector<std::string>{SYSTEM_PYTHON, script, root, std::to_string(port), std::to_string(rate), modeFile},
      dir / "webseed.out");
  EXPECT_TRUE(wait_listening("127.0.0.1", port)) << "the web seed did not start: " << read_file(dir / "webseed.out");
}

// The script reads the mode at the start of each request, so a change affects later requests only.
// "wrong:3" inverts the bytes of responses until three have been spoiled, counted over the
// server's life: after a used "wrong-once" it spoils two more. "whole" answers a partial range
// with the entire file and status 200, "more" appends 1000 zero bytes, and other text or no file
// means normal service.
void WebSeed::setMode(const std::string &mode) const
{
  write_file(modeFile, mode);
}

// Starts transmission-cli on savePath and returns once it listens; port is an output. The settings
// file must be written before the start, because the client reads it then.
std::unique_ptr<Program> start_transmission(const TempDir &dir, const std::string &torrent, const std::string &savePath,
                                            int &port, bool utp)
{
  port = free_tcp_port();
  std::string config = dir / "transmission";
  write_file(
      config + "/settings.json",
      std::string(R"({"dht-enabled": false, "lpd-enabled": false, "utp-enabled": )") + (utp ? "true" : "false") +
          R"(, "port-forwarding-enabled": false, "rpc-enabled": false, "bind-address-ipv4": "127.0.0.1", "ratio-limit-enabled": false,
                 "idle-seeding-limit-enabled": false})");
  // Its log goes to standard error: into the output file with the rest.
  std::string command = "exec transmission-cli -g " + shell_quote(config) + " -p " + std::to_string(port) + " -w " +
                        shell_quote(savePath) + " -M -et " + shell_quote(torrent) + " 2>&1";
  // The shell is needed only for the redirection; exec then replaces it, so the process held by
  // Program is the client itself and not a parent shell.
  auto program = std::make_unique<Program>(std::vector<std::string>{"sh", "-c", command}, dir / "transmission.out");
  EXPECT_TRUE(wait_listening("127.0.0.1", port)) << "transmission-cli did not start";
  return program;
}

// Starts aria2c as a seed and stores its port in port. It is told to seed without verifying, so
// savePath must already hold the complete files, and ratio 0 keeps it seeding however much it has
// sent.
std::unique_ptr<Program> start_aria2(const TempDir &dir, const std::string &torrent, const std::string &savePath,
                                     int &port)
{
  port = free_tcp_port();
  auto program = std::make_unique<Program>(
      std::vector<std::string>{"aria2c", "--seed-ratio=0", "--bt-seed-unverified", "--check-integrity=false",
                               "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                               "--enable-peer-exchange=false", "--listen-port=" + std::to_string(port),
                               "--dir=" + savePath, "--console-log-level=warn", "--summary-interval=0",
                               "--file-allocation=none", torrent},
      dir / "aria2.out");
  EXPECT_TRUE(wait_listening("127.0.0.1", port)) << "aria2c did not start: " << read_file(dir / "aria2.out");
  return program;
}

// Judges each piece independently of the C++ code and returns one digit per piece, such as "101"
// when only the middle one is bad. A file found in game is used even if too short; cache is
// consulted only when game lacks it. Missing or short data gives 0, and pads count as zeros. The
// paths are passed on separate lines, so none may contain a newline.
std::string python_verdicts(const std::string &torrent, const std::string &game, const std::string &cache)
{
  return run_python(R"(import hashlib, os, sys, libtorrent as lt
torrent, game, cache = sys.stdin.read().split('\n')
ti = lt.torrent_info(torrent)
fs = ti.files()
out = ''
for p in range(ti.num_pieces()):
    size = ti.piece_size(p)
    data = b''
    for s in ti.map_block(p, 0, size):
        if fs.file_flags(s.file_index) & lt.file_storage.flag_pad_file:
            data += b'\0' * s.size
            continue
        rel = fs.file_path(s.file_index).split('/', 1)[1]
        path = os.path.join(game, rel)
        if not os.path.exists(path):
            path = os.path.join(cache, rel)
        try:
            with open(path, 'rb') as f:
                f.seek(s.offset)
                chunk = f.read(s.size)
        except OSError:
            chunk = b''
        if len(chunk) != s.size:
            data = None
            break
        data += chunk
    out += '1' if data is not None and hashlib.sha1(data).digest() == ti.hash_for_piece(p) else '0'
print(out)
)",
                    torrent + "\n" + game + "\n" + cache)
      .substr(0, std::string::npos);
}

std::string net_state(ZedProject &project)
{
  Zenmo2DownloaderNetStatus status{};
  if (!project.getNetStatus(&status)) return "no network status (no torrent running)";
  return "network status: " + std::to_string(status.peers) + " peers, " + std::to_string(status.httpSeeds) +
         " web seeds, " + std::to_string(status.bytesDownloaded) + " bytes downloaded, " +
         std::to_string(status.bytesLeft) + " left" + (status.paused ? ", paused" : "");
}

// Waits until at least this many bytes are reported as downloaded. The caller's status is refilled
// at each poll, so on success it holds the figures that met the condition.
bool wait_downloaded(ZedProject &project, int64_t bytes, int seconds, Zenmo2DownloaderNetStatus &status)
{
  return wait_until(
      std::to_string(bytes) + " bytes downloaded", seconds,
      [&] { return project.getNetStatus(&status) && status.bytesDownloaded >= bytes; },
      [&] { return net_state(project); }, 50);
}

// Keeps a loader from finding peers by DHT or local discovery, and moves its lookup ports to a
// range starting at a free one, for example 40000 to 40005.
void quiet(ZedLoader &loader)
{
  uint16_t port = uint16_t(free_tcp_port());
  loader.setLookupPorts(port, uint16_t(port + 5));
  loader.setDHT(false);
  loader.setLSD(false);
}

void limit_loopback(ZedLoader &loader, int rate)
{
  // libtorrent puts loopback peers in the local class, which the session's global limits do not
  // cover by default, so the limit is set on the class. Reading the class first keeps its other
  // settings.
  lt::peer_class_info local = loader.getSession().get_peer_class(lt::session::local_peer_class_id);
  local.download_limit = rate;
  loader.getSession().set_peer_class(lt::session::local_peer_class_id, local);
}
