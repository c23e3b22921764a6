// The download tests' fixture: nginx serving a folder on loopback, and a VM whose script logs the done and
// progress events of its downloads.
#pragma once

#include "httpFixture.h"

#include <dirent.h>
#include <set>
#include <sys/stat.h>

// nginx serving a folder on 127.0.0.1.
class Nginx
{
public:
  explicit Nginx(const std::string &root)
  {
    port = free_tcp_port();
    for (const char *sub : {"logs", "tmp"}) mkdir((dir / sub).c_str(), 0700);
    const std::string d = dir.path();
    write_file(d + "/nginx.conf",
               "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid; error_log " + d +
                   "/logs/error.log;\nevents { worker_connections 64; }\nhttp { access_log off; sendfile on; "
                   "client_body_temp_path " +
                   d + "/tmp; proxy_temp_path " + d + "/tmp; fastcgi_temp_path " + d + "/tmp; uwsgi_temp_path " + d +
                   "/tmp; scgi_temp_path " + d + "/tmp;\n server { listen 127.0.0.1:" + std::to_string(port) +
                   "; root " + root + "; } }\n");
    pid = spawn_group({"nginx", "-p", d, "-c", d + "/nginx.conf"});
    EXPECT_TRUE(wait_listening("127.0.0.1", port)) << read_file(d + "/logs/error.log");
  }
  ~Nginx() { stop_group(pid); }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

private:
  TempDir dir;
  int port = 0, pid = -1;
};

class HttpDownload : public HttpTest
{
protected:
  void SetUp() override
  {
    HttpTest::SetUp();
    ASSERT_TRUE(run(R"(
      eventbus.subscribe("done", @(r) ::log.append($"done {r.status} {r.http_code} {r.id} {r.downloaded}"))
      ::progress <- []
      eventbus.subscribe("progress", @(r) ::progress.append(r.downloaded))
    )")) << err;
  }

  // Starts a download of url into path with the extra table slots; false with err on a refusal.
  bool download(const std::string &url, const std::string &path, const std::string &extra = "")
  {
    return run("::id <- http.httpDownload({url = \"" + url + "\", filepath = \"" + path +
               "\", doneEventId = \"done\", id = \"d1\"" + extra + "})");
  }
  std::string finish()
  {
    EXPECT_TRUE(pumpLog(1));
    return log();
  }
  int progressCount()
  {
    run("::res <- ::progress.len()");
    return Sqrat::RootTable(v).GetSlot("res").GetVar<int>().value;
  }
  int64_t lastProgress()
  {
    run("::res <- ::progress.len() ? ::progress.top() : 0");
    return Sqrat::RootTable(v).GetSlot("res").GetVar<SQInteger>().value;
  }
  // Names in folder other than the ones given.
  static std::vector<std::string> others(const std::string &folder, const std::set<std::string> &known)
  {
    std::vector<std::string> out;
    DIR *d = opendir(folder.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && !known.count(e->d_name)) out.push_back(e->d_name);
    if (d) closedir(d);
    return out;
  }
  static int64_t size_of(const std::string &path)
  {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
  }

  TempDir dir;
};
