// The HTTP seed pool, the torrent plug-ins' tick and web-seed downloads, in one run:
// - the pool: 10^6 getSeed/recall pairs over 100 seeds in 10 tiers, against the same sequence on a std::map of
//   std::set under one std::mutex;
// - the tick of both plug-ins on a torrent with 50 peers and 8 web seeds, run on libtorrent's network thread as
//   the library runs it, against the handle calls it makes (get_peer_info and url_seeds) timed alone; with the
//   allocations of each on that thread;
// - a 1 GiB download from two nginx web seeds and no peers, with both plug-ins and without them, against
//   curl -o /dev/null of the same file from one of them.
#include <kor_netns.h>

#include <zeload/zedDownloadStats.h>
#include <zeload/zedHttpSeeds.h>
#include <zeload/zedLoader.h>
#include <zeload/zedPeerBalancer.h>

#include <benchmark/benchmark.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lt = libtorrent;

// Runs Google Benchmark over three groups of measurements. The pool benchmarks time their loops
// directly. The tick and download benchmarks do no work in their loops: a function-local static
// runs the whole measurement once, and each benchmark replays its recorded seconds as manual time.
// Those measurements build a scratch folder with random content, a torrent of it, nginx processes
// as web seeds and a loopback session. The tick measurement hands its job to a plug-in, so that it
// runs on the network thread, where the replaced operator new counts allocations. Sessions are
// torn down before the objects and folders that they use.
extern char **environ;

// Allocations of the calling thread while `counting` is set.
static thread_local bool counting = false;
// Thread-local like the flag, so other threads allocating at the same time neither disturb the
// count nor need atomics. The measuring code sets it to zero before each measured section.
static thread_local uint64_t allocations = 0;

// The replacements pair malloc with free; GCC takes the frees for mismatched deletes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t size)
{
  if (counting) allocations++;
  // malloc(0) may return null, which would look like a failed allocation here, while operator new
  // must return a usable pointer for size 0. Hence the one byte.
  if (void *p = malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void *operator new[](size_t size)
{
  return operator new(size);
}
void operator delete(void *p) noexcept
{
  free(p);
}
void operator delete[](void *p) noexcept
{
  free(p);
}
void operator delete(void *p, size_t) noexcept
{
  free(p);
}
void operator delete[](void *p, size_t) noexcept
{
  free(p);
}

namespace
{
// ---- the pool

constexpr int POOL_SEEDS = 100, POOL_TIERS = 10, HELD = 50;

std::string base_url(int i)
{
  return "http://cdn" + std::to_string(i) + ".example.com/games";
}

// The same sequence on plain containers: base URLs by tier, used URLs by tier, one mutex.
class MapSetPool
{
public:
  void add(const std::string &url, int tier)
  {
    std::lock_guard<std::mutex> guard(lock);
    tiers[tier].insert(url);
  }
  // Walks the tiers in ascending order, as std::map keeps them, and takes a random unused URL from
  // the first tier that has one. Tier 0 is passed over. The URL stays in `used` until recall, so
  // no two callers hold the same one. With everything taken the result is an empty string.
  std::string getSeed(const std::string &project, const std::string &version)
  {
    std::lock_guard<std::mutex> guard(lock);
    for (auto &[tier, urls] : tiers)
    {
      if (tier == 0) continue;
      std::set<std::string> &taken = used[tier];
      // Pointers into the set's nodes instead of copies. They stay valid because the lock is held
      // and the insert below goes into the other set.
      std::vector<const std::string *> free;
      for (const std::string &url : urls)
        if (!taken.count(url)) free.push_back(&url);
      if (free.empty()) continue;
      const std::string &pick = *free[size_t(rand()) % free.size()];
      taken.insert(pick);
      return pick + "/" + project + "/" + version;
    }
    return std::string();
  }
  void recall(const std::string &url)
  {
    std::lock_guard<std::mutex> guard(lock);
    for (auto &[tier, taken] : used)
      for (auto it = taken.begin(); it != taken.end(); ++it)
        if (url.compare(0, it->size(), *it) == 0)
        {
          // The erase invalidates the iterator, so the return must follow at once.
          taken.erase(it);
          return;
        }
  }

private:
  std::mutex lock;
  std::map<int, std::set<std::string>> tiers, used;
};

// Drives either pool through the same calls: take a seed, and give back the oldest once more than
// HELD are out. Seeds return in the order they were taken.
template <typename Pool> void run_pool(benchmark::State &state, Pool &pool)
{
  // Restarts rand() from a fixed seed, so that MapSetPool's random picks repeat from run to run.
  srand(80);
  std::deque<std::string> held;
  for (auto _ : state)
  {
    held.push_back(pool.getSeed("game", "1.2.3.4"));
    // The first 50 iterations only take. In MapSetPool they empty tiers 1 to 5, of 10 seeds each,
    // so the 51st call comes from tier 6. From then on each iteration returns one seed, and
    // between iterations 50 stay out, which makes the search pass over used tiers.
    if (held.size() > HELD)
    {
      pool.recall(held.front());
      held.pop_front();
    }
  }
}

void BM_PoolGetSeedRecall(benchmark::State &state)
{
  ZedHttpSeeds pool;
  // Spreads the seeds evenly over tiers 1 to 10: seeds 0, 10, 20 and so on go to tier 1, and seed
  // 99 to tier 10.
  for (int i = 0; i < POOL_SEEDS; i++) pool.add(base_url(i), 1 + i % POOL_TIERS);
  run_pool(state, pool);
}
BENCHMARK(BM_PoolGetSeedRecall)->Iterations(1000000);

void BM_MapSetPoolGetSeedRecall(benchmark::State &state)
{
  MapSetPool pool;
  for (int i = 0; i < POOL_SEEDS; i++) pool.add(base_url(i), 1 + i % POOL_TIERS);
  run_pool(state, pool);
}
BENCHMARK(BM_MapSetPoolGetSeedRecall)->Iterations(1000000);

// ---- outside programs

int spawn_group(const std::vector<std::string> &argv, const std::string &out = "/dev/null")
{
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child the leader of a new group whose id is its pid. stop_group can
  // then signal the child together with the processes it forks, such as nginx's workers, without
  // touching the benchmark.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  // The argument array must end with a null pointer. The others point into the strings of `argv`,
  // which outlive the spawn.
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Asks the whole group to end, waits up to 5 seconds (500 times 10 ms) for its leader, then kills
// what is left.
void stop_group(int pid)
{
  // spawn_group returns -1 on failure. Negated, that would signal process 1, and a 0 would signal
  // the benchmark's own group.
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 500 && waitpid(pid, nullptr, WNOHANG) != pid; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(-pid, SIGKILL);
  // Reaps the leader if the loop ran out of time. If the loop has already reaped it, this returns
  // at once with an error that does not matter.
  waitpid(pid, nullptr, 0);
}

// Binds to port 0, which lets the kernel choose a port, and reads the choice back with
// getsockname. The socket is closed again so that the server can bind the port itself.
int free_port()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

// Tries to connect every 20 ms, up to 1000 times, so about 20 seconds pass before it returns
// false.
bool wait_listening(const std::string &address, int port)
{
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  for (int i = 0; i < 1000; i++)
  {
    // A new socket for each try, because the state of a socket is unspecified after a failed
    // connect.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string temp_folder()
{
  // A writable array, not a string literal: mkdtemp replaces the X's in place. On failure the
  // result is an empty string, which remove_folder ignores.
  char name[] = "/tmp/zedSeedsBench.XXXXXX";
  return mkdtemp(name) ? name : "";
}

void remove_folder(const std::string &dir)
{
  if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

// nginx listening on each address at one port and serving `root`, each connection limited to `limitRate` bytes a
// second (0: unlimited).
class Nginx
{
public:
  Nginx(const std::string &dir, const std::string &root, const std::vector<std::string> &addresses, int limitRate)
      : port(free_port())
  {
    std::system(("mkdir -p '" + dir + "/tmp'").c_str());
    std::string temp = dir + "/tmp", listen;
    for (const std::string &a : addresses) listen += "listen " + a + ":" + std::to_string(port) + "; ";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx reads it. "daemon off" keeps nginx as the spawned child, whose pid the
    // destructor needs. mkdtemp opens the scratch folder to its owner alone, so workers under
    // another account could not read `root`.
    std::ofstream(dir + "/nginx.conf")
        << "daemon off; user root; worker_processes 2; pid " << dir << "/nginx.pid; error_log " << dir
        << "/error.log;\nevents { worker_connections 256; }\nhttp { access_log off; sendfile on; "
        << "client_body_temp_path " << temp << "; proxy_temp_path " << temp << "; fastcgi_temp_path " << temp
        << "; uwsgi_temp_path " << temp << "; scgi_temp_path " << temp << ";\n  server { " << listen << "root " << root
        << "; limit_rate " << limitRate << "; } }\n";
    pid = spawn_group({"nginx", "-p", dir, "-c", dir + "/nginx.conf"});
    // Holds the constructor until each address accepts connections, so that a download does not
    // start against a server still coming up. After the first address that times out, the others
    // are not tried.
    for (const std::string &a : addresses) up = up && wait_listening(a, port);
  }
  ~Nginx() { stop_group(pid); }

  int port;
  bool up = true;

private:
  int pid = -1;
};

// Random bytes of `size` into `path` from a fixed generator.
void write_random(const std::string &path, size_t size)
{
  std::mt19937_64 random(80);
  // 131072 words of 8 bytes, a chunk of 1 MiB. The last write takes just the remainder: for a size
  // of 4096 a full chunk is generated and its first 4096 bytes are written.
  std::vector<uint64_t> chunk(1 << 17);
  FILE *f = fopen(path.c_str(), "wb");
  for (size_t done = 0; f && done < size;)
  {
    for (uint64_t &w : chunk) w = random();
    size_t n = std::min(size - done, chunk.size() * sizeof(uint64_t));
    fwrite(chunk.data(), 1, n, f);
    done += n;
  }
  if (f) fclose(f);
}

// A v1 torrent of the folder "game" under `content` into `dir`/game.torrent.
std::shared_ptr<lt::torrent_info> make_torrent(const std::string &content, int pieceSize)
{
  lt::file_storage files;
  lt::add_files(files, content + "/game");
  lt::create_torrent creator(files, pieceSize, lt::create_torrent::v1_only);
  // Takes the parent of "game", because the paths in `files` already begin with that folder's
  // name. The torrent is then built in memory and parsed straight back from the buffer.
  lt::set_piece_hashes(creator, content);
  std::vector<char> bytes = creator.generate_buf();
  return std::make_shared<lt::torrent_info>(bytes.data(), int(bytes.size()));
}

// The downloader's session settings, kept on loopback: no DHT, discovery or port mapping.
std::unique_ptr<lt::session> make_session()
{
  // The braces matter: with parentheses around ZePath() this line would declare a function instead
  // of a loader.
  ZedLoader loader{ZePath()};
  lt::session_params params = loader.makeSessionParams();
  // Port 0 lets the system choose. measure_ticks asks the session for the real port before it
  // starts the peers.
  params.settings.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  params.settings.set_bool(lt::settings_pack::enable_dht, false);
  params.settings.set_bool(lt::settings_pack::enable_lsd, false);
  params.settings.set_bool(lt::settings_pack::enable_upnp, false);
  params.settings.set_bool(lt::settings_pack::enable_natpmp, false);
  // The 50 Python peers all connect from 127.0.0.1. Without this setting libtorrent turns away
  // further connections from an address it already has.
  params.settings.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  params.settings.set_int(lt::settings_pack::connections_limit, 200);
  params.settings.set_int(lt::settings_pack::alert_mask, 0);
  // The library's own storage: these torrents belong to no project.
  params.disk_io_constructor = lt::default_disk_io_constructor;
  return std::make_unique<lt::session>(std::move(params));
}

// ---- the tick on the network thread

std::string hex(const lt::sha1_hash &hash)
{
  std::string out;
  char digits[3];
  // The cast to uint8_t stops a negative char from being sign-extended: byte 0xab must print as
  // "ab", not as "ffffffab".
  for (char c : hash) snprintf(digits, sizeof(digits), "%02x", unsigned(uint8_t(c))), out += digits;
  return out;
}

// Runs one job inside the next torrent tick, on the network thread.
struct Probe final : lt::torrent_plugin
{
  void tick() override
  {
    // Swapping the job out leaves `next` empty, so a job runs once. It runs after the lock is
    // released, so a long job does not block a thread that wants to set the next one.
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> guard(lock);
      job.swap(next);
    }
    if (job) job();
  }
  std::mutex lock;
  std::function<void()> next;
};

// python3 opening `count` BitTorrent connections that handshake for the torrent and then stay, reading.
const char *PEERS_PY = R"(import socket, sys, time, selectors
port, count, info_hash = int(sys.argv[1]), int(sys.argv[2]), bytes.fromhex(sys.argv[3])
sel = selectors.DefaultSelector()
for i in range(count):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(b'\x13BitTorrent protocol' + bytes(8) + info_hash + b'-ZB0001-' + b'%012d' % i)
    sel.register(s, selectors.EVENT_READ)
last = time.monotonic()
while sel.get_map():
    for key, _ in sel.select(10):
        try:
            data = key.fileobj.recv(65536)
        except OSError:
            data = b''
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
    if time.monotonic() - last > 30:
        for key in list(sel.get_map().values()):
            key.fileobj.send(bytes(4))
        last = time.monotonic()
)";

struct TickResult
{
  // Both vectors get one entry per iteration, in the same order, so entries with the same index
  // were measured one right after the other.
  std::vector<double> callSeconds, tickSeconds;
  double callAllocations = 0, tickAllocations = 0; // per iteration, evaluation ticks left out
  int peers = 0, webSeeds = 0;
};

// Measures on the network thread: the handle calls alone, then both plug-ins' ticks with the view read anew each
// time (its clock advanced a second per tick).
TickResult measure_ticks(int iterations)
{
  TickResult result;
  std::string dir = temp_folder(), content = dir + "/www/P/V";
  std::system(("mkdir -p '" + content + "/game'").c_str());
  // At nginx's 4096 bytes a second, one connection would need 16384 seconds for these 64 MiB, far
  // longer than the measurement, so the torrent is still downloading while it is measured.
  write_random(content + "/game/data.bin", 64 << 20);
  write_random(content + "/game/small.bin", 4096); // two files: the seeds' URLs name the folder
  std::shared_ptr<lt::torrent_info> info = make_torrent(content, 1 << 20);
  std::vector<std::string> addresses;
  for (int i = 0; i < 8; i++) addresses.push_back("127.0.0." + std::to_string(10 + i));
  Nginx nginx(dir + "/nginx", dir + "/www", addresses, 4096); // slow, so that every web seed stays connected
  std::unique_ptr<lt::session> session = make_session();
  lt::add_torrent_params params;
  params.ti = info;
  params.save_path = dir + "/download";
  for (const std::string &a : addresses)
    params.url_seeds.push_back("http://" + a + ":" + std::to_string(nginx.port) + "/P/V");
  lt::torrent_handle handle = session->add_torrent(std::move(params));
  // Shared between this function, which sets the job, and the torrent, which calls tick.
  auto probe = std::make_shared<Probe>();
  handle.add_extension([probe](const lt::torrent_handle &, lt::client_data_t) { return probe; });

  // Peers connect once the torrent runs: a paused one turns them away.
  for (int i = 0; i < 300 && (handle.status({}).flags & lt::torrent_flags::paused); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int listenPort = session->listen_port();
  std::string script = dir + "/peers.py", out = dir + "/peers.out";
  std::ofstream(script) << PEERS_PY;
  int peers =
      spawn_group({"/usr/bin/python3", script, std::to_string(listenPort), "50", hex(info->info_hashes().v1)}, out);
  // Until 50 peers and 8 web seeds are connected, at most 30 s.
  std::vector<lt::peer_info> infos;
  for (int i = 0; i < 300; i++)
  {
    handle.get_peer_info(infos);
    // Counted afresh in each poll, since the list holds the current connections. If the time runs
    // out, the measurement goes on with those that are there, and the reported counters show how
    // many.
    result.peers = result.webSeeds = 0;
    for (const lt::peer_info &p : infos)
      (p.connection_type & (lt::peer_info::web_seed | lt::peer_info::http_seed) ? result.webSeeds : result.peers)++;
    if (result.peers >= 50 && result.webSeeds >= 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::promise<void> done;
  // Captures this function's locals by reference. That holds because the function waits for `done`
  // and then destroys the session before any of them go away.
  auto job = [&]
  {
    // Static, so that the clock lambda can read it without a capture. It moves only in `tick`
    // below, which makes 1000 fake milliseconds pass per tick however fast the loop runs.
    static uint64_t fakeMs = 0;
    auto view = std::make_shared<ZedLtTorrentView>(handle);
    view->clock = [] { return fakeMs; };
    std::atomic<bool> statsdOff{false};
    ZedHttpSeeds pool;
    for (int i = 0; i < 8; i++) pool.add(base_url(i), 1);
    // Declared before the balancer, which keeps a pointer to it, and so destroyed after it.
    // Neither object is added to the torrent here: the job calls their ticks directly, so that
    // nothing else falls into the timed section.
    ZedDownloadStatsLt stats(view, {}, statsdOff);
    ZedProject::Download::PeerBalancer balancer(view, "P", "V", pool, 0, 0, 300, 60, &stats);
    auto tick = [&]
    {
      fakeMs += 1000;
      stats.tick();
      balancer.tick();
    };
    for (int i = 0; i < 120; i++) tick(); // the maps warm
    std::vector<lt::peer_info> alone;
    uint64_t calls = 0, ticks = 0, tickCount = 0;
    for (int i = 0; i < iterations; i++)
    {
      allocations = 0;
      counting = true;
      auto start = std::chrono::steady_clock::now();
      handle.get_peer_info(alone);
      std::set<std::string> seeds = handle.url_seeds();
      // The clock stops before counting is switched off and before the results are stored, so
      // growth of the result vectors enters neither the times nor the allocation counts.
      auto end = std::chrono::steady_clock::now();
      counting = false;
      calls += allocations;
      // Replaces the counts from the waiting loop with those of the first measured call, so that
      // the counters describe the connections actually measured.
      if (i == 0)
      {
        result.peers = result.webSeeds = 0;
        for (const lt::peer_info &p : alone)
          (p.connection_type & (lt::peer_info::web_seed | lt::peer_info::http_seed) ? result.webSeeds : result.peers)++;
      }
      result.callSeconds.push_back(std::chrono::duration<double>(end - start).count());

      // Has to be read before the tick. With tickCount at 179 the coming tick counts as the 180th,
      // a multiple of 60, and its allocations stay out of the average. Its time is still recorded.
      bool evaluation = (balancer.tickCount + 1) % 60 == 0;
      allocations = 0;
      counting = true;
      start = std::chrono::steady_clock::now();
      tick();
      end = std::chrono::steady_clock::now();
      counting = false;
      if (!evaluation) ticks += allocations, tickCount++;
      result.tickSeconds.push_back(std::chrono::duration<double>(end - start).count());
    }
    result.callAllocations = double(calls) / iterations;
    // Divides by the ticks that were counted, not by all iterations. The fallback to 1 avoids a
    // division by zero when there were none.
    result.tickAllocations = double(ticks) / double(tickCount ? tickCount : 1);
    done.set_value();
  };
  {
    // The network thread may be swapping `next` out in Probe::tick at this moment, so the
    // assignment needs the same lock.
    std::lock_guard<std::mutex> guard(probe->lock);
    probe->next = job;
  }
  done.get_future().wait();
  // `done` is set inside the job, while its view, stats and balancer still exist on the network
  // thread. Destroying the session waits for that thread, so the job has fully ended before the
  // captured locals do.
  session.reset();
  stop_group(peers);
  remove_folder(dir);
  return result;
}

// The first benchmark to call this pays for the whole measurement, outside its timing loop. Both
// tick benchmarks then read the same result, so their numbers come from the same connections.
TickResult &ticks_measured()
{
  static TickResult result = measure_ticks(2000);
  return result;
}

void BM_HandleCallsAlone(benchmark::State &state)
{
  TickResult &r = ticks_measured();
  size_t i = 0;
  // Replays one recorded time per iteration. The 2000 iterations match the 2000 measured, so each
  // entry is used once, and the modulo covers any other count.
  for (auto _ : state) state.SetIterationTime(r.callSeconds[i++ % r.callSeconds.size()]);
  state.counters["peers"] = r.peers;
  state.counters["webSeeds"] = r.webSeeds;
  state.counters["allocs"] = r.callAllocations;
}
BENCHMARK(BM_HandleCallsAlone)->UseManualTime()->Iterations(2000);

void BM_BothPluginTicks(benchmark::State &state)
{
  TickResult &r = ticks_measured();
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(r.tickSeconds[i++ % r.tickSeconds.size()]);
  state.counters["allocs"] = r.tickAllocations;
  // What the plug-ins allocate per tick beyond the two handle calls: 130 in a tick against 100 in
  // the calls would give 30.
  state.counters["extraAllocs"] = r.tickAllocations - r.callAllocations;
}
BENCHMARK(BM_BothPluginTicks)->UseManualTime()->Iterations(2000);

// ---- 1 GiB from two web seeds against curl

constexpr size_t BIG = size_t(1) << 30;

struct DownloadResult
{
  // `complete` covers both downloads and turns false if either one runs out of time. Its seconds
  // are then the time waited, not a download time.
  double curlSeconds = 0, pluginSeconds = 0, plainSeconds = 0;
  bool complete = true;
};

// Downloads the torrent from the two seeds into a new folder; the seconds until it seeds.
double download(const std::shared_ptr<lt::torrent_info> &info, const std::vector<std::string> &urls,
                const std::string &target, bool withPlugins, bool &complete)
{
  std::unique_ptr<lt::session> session = make_session();
  lt::add_torrent_params params;
  params.ti = info;
  params.save_path = target;
  params.url_seeds = urls;
  std::atomic<bool> statsdOff{false};
  ZedHttpSeeds pool;
  // Starts before the torrent is added, so that adding it and attaching the plug-ins count towards
  // the download's time.
  auto start = std::chrono::steady_clock::now();
  lt::torrent_handle handle = session->add_torrent(std::move(params));
  if (withPlugins)
  {
    auto view = std::make_shared<ZedLtTorrentView>(handle);
    auto stats = std::make_shared<ZedDownloadStatsLt>(view, std::set<std::string>{}, statsdOff);
    auto balancer =
        std::make_shared<ZedProject::Download::PeerBalancer>(view, "P", "V", pool, 0, 0, 300, 60, stats.get());
    handle.add_extension([stats](const lt::torrent_handle &, lt::client_data_t) { return stats; });
    handle.add_extension([balancer](const lt::torrent_handle &, lt::client_data_t) { return balancer; });
  }
  bool seeding = false;
  // Polls every 20 ms for at most 6000 rounds, about 120 seconds, so the measured time can be
  // roughly one poll too long.
  for (int i = 0; i < 6000 && !(seeding = handle.status({}).is_seeding); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  complete = complete && seeding;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The plug-ins hold references to `pool` and `statsdOff`, which are declared after the session
  // and would be destroyed first. Ending the session here stops the plug-ins while both still
  // exist, and before the files are deleted.
  session.reset();
  remove_folder(target);
  return seconds;
}

DownloadResult measure_download()
{
  DownloadResult result;
  std::string dir = temp_folder(), content = dir + "/www/P/V";
  std::system(("mkdir -p '" + content + "/game'").c_str());
  // Together with the 4096 bytes of small.bin this makes exactly BIG bytes, or 256 pieces of 4
  // MiB.
  write_random(content + "/game/big.bin", BIG - 4096);
  write_random(content + "/game/small.bin", 4096);
  std::shared_ptr<lt::torrent_info> info = make_torrent(content, 4 << 20);
  Nginx first(dir + "/first", dir + "/www", {"127.0.0.1"}, 0), second(dir + "/second", dir + "/www", {"127.0.0.2"}, 0);
  std::string firstUrl = "http://127.0.0.1:" + std::to_string(first.port) + "/P/V";
  std::string secondUrl = "http://127.0.0.2:" + std::to_string(second.port) + "/P/V";

  auto start = std::chrono::steady_clock::now();
  // Fetches both files in one run, so that curl moves the same number of bytes as the torrent. Its
  // time includes starting the shell and curl.
  std::system(
      ("curl -s -o /dev/null '" + firstUrl + "/game/big.bin' -o /dev/null '" + firstUrl + "/game/small.bin'").c_str());
  result.curlSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.pluginSeconds = download(info, {firstUrl, secondUrl}, dir + "/download", true, result.complete);
  // Can use the same target folder because download() removes it at its end, so this run also
  // starts from nothing.
  result.plainSeconds = download(info, {firstUrl, secondUrl}, dir + "/download", false, result.complete);
  remove_folder(dir);
  return result;
}

DownloadResult &download_measured()
{
  static DownloadResult result = measure_download();
  return result;
}

void report_download(benchmark::State &state, double seconds)
{
  DownloadResult &r = download_measured();
  for (auto _ : state) state.SetIterationTime(seconds);
  state.SetBytesProcessed(int64_t(BIG));
  state.counters["complete"] = r.complete;
  // The byte count is the same, so the inverse ratio of the times is the ratio of the rates: curl
  // in 0.5 s and a download in 0.8 s give 0.625. For curl itself it is 1.
  state.counters["ofCurlRate"] = r.curlSeconds / seconds;
}

void BM_CurlOneGiB(benchmark::State &state)
{
  report_download(state, download_measured().curlSeconds);
}
BENCHMARK(BM_CurlOneGiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// With both plug-ins, and without them: what the plug-ins cost.
void BM_WebSeedsOneGiB(benchmark::State &state)
{
  report_download(state, download_measured().pluginSeconds);
}
BENCHMARK(BM_WebSeedsOneGiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WebSeedsOneGiBWithoutPlugins(benchmark::State &state)
{
  report_download(state, download_measured().plainSeconds);
}
BENCHMARK(BM_WebSeedsOneGiBWithoutPlugins)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
  run_in_own_netns(KOR_IN_NETNS, argv);
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left is an unknown
  // argument and ends the program before any measurement starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
