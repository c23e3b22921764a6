// The post, news and plugin tests' stand-ins: the script machine on a test pack, the python3 services on loopback,
// and nginx over TLS with the build's test CA (whose certificate is the CA bundle beside these test programs).
#pragma once

#include "launcherTestUtil.h"
#include "servicesTestUtil.h"

#include "script/scriptApi.h"
#include "shell.h"

#include <fileManager.h>
#include <launcherLog.h>
#include <osApiWrappers/kor_threadId.h>
#include <zenmo2/zeHttp.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

typedef std::vector<std::pair<std::string, std::string>> Files;

// Runs a python3 script body on input; its standard output.
inline std::string python(const std::string &script, const std::string &input)
{
  TempDir dir;
  return run_with_input(std::string(SYSTEM_PYTHON) + " " + shell_quote(dir.write("s.py", script)), input);
}

// Registers the test CA for the loopback hosts 127.0.0.2 to 127.0.0.5, once.
inline void register_test_ca()
{
  static const bool registered = []
  {
    const char *hosts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    return launcher_add_ca(hosts, 4, SKYDECK_TEST_CA);
  }();
  EXPECT_TRUE(registered);
}

// nginx serving the files of a folder over TLS on one address, each path with the Content-Type given for it.
class TlsFiles
{
public:
  // types: path -> Content-Type; other paths are served as "application/octet-stream".
  explicit TlsFiles(const std::string &address, const std::map<std::string, std::string> &types = {})
      : address(address), port(free_tcp_port())
  {
    std::string locations;
    for (const auto &[path, type] : types)
      locations += "    location = " + path + " { types { } default_type " + type + "; }\n";
    const std::string d = dir.path();
    dir.write("www/.keep", "");
    dir.write("tmp/.keep", "");
    dir.write("nginx.conf",
              "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid; error_log " + d +
                  "/error.log;\n"
                  "events { worker_connections 64; }\n"
                  "http { access_log off; default_type application/octet-stream; client_body_temp_path " +
                  d + "/tmp; proxy_temp_path " + d + "/tmp; fastcgi_temp_path " + d + "/tmp; uwsgi_temp_path " + d +
                  "/tmp; scgi_temp_path " + d + "/tmp;\n  server { listen " + address + ":" + std::to_string(port) +
                  " ssl; ssl_certificate " + SKYDECK_TEST_SRV_CERT + "; ssl_certificate_key " + SKYDECK_TEST_SRV_KEY +
                  "; root " + d + "/www;\n" + locations + "  } }\n");
    pid = spawn_group({"nginx", "-p", d, "-c", d + "/nginx.conf"});
    EXPECT_TRUE(wait_listening(address, port)) << read_file(d + "/error.log");
  }
  ~TlsFiles() { stop_group(pid); }

  void put(const std::string &name, const std::string &bytes) { dir.write("www/" + name, bytes); }
  std::string url(const std::string &path) const { return "https://" + address + ":" + std::to_string(port) + path; }

private:
  TempDir dir;
  std::string address;
  int port;
  int pid = -1;
};

// The script machine on a signed pack holding script.nut, with ::svc the services' plain URL.
class ScriptHttp : public ::testing::Test
{
protected:
  void TearDown() override { stop(); }
  // Shuts the scripts down and makes the runtime ready for another start.
  void stop()
  {
    shutdown_script();
    cb_queue.activate();
    scriptStoppedEvt.reset();
  }
  // extra: more files of the pack.
  bool run(const std::string &script, Files extra = {})
  {
    file_manager = &fileMgr;
    fileMgr.clear();
    const std::string head = "getroottable().svc <- \"" + services.base() + "\"\n";
    extra.insert(extra.begin(), {"script.nut", head + script});
    EXPECT_TRUE(fileMgr.addZipBuf("", sign_zip(make_zip(extra)), true));
    return init_script();
  }
  // The body of the first POST recorded for path, as sent; "<none>" without one.
  std::string posted(const std::string &path) const { return recorded(path, "sys.stdout.buffer.write(body)"); }
  // The Content-Type values of that POST, joined by ",".
  std::string postedTypes(const std::string &path) const
  {
    return recorded(path, "print(','.join(v for k, v in r['headers'] if k.lower() == 'content-type'), end='')");
  }
  static bool allSet()
  {
    for (const std::unique_ptr<ZeEvent> &e : mustWaitEvents)
      if (!e->check()) return false;
    return true;
  }

  Services services{{"127.0.0.2"}};

private:
  std::string recorded(const std::string &path, const std::string &action) const
  {
    std::string lines;
    for (const std::string &l : services.requests()) lines += l + "\n";
    return python("import base64, json, sys\n"
                  "for line in sys.stdin:\n"
                  "    r = json.loads(line)\n"
                  "    if r['path'] == " +
                      ::testing::PrintToString(path) +
                      " and r['method'] == 'POST':\n"
                      "        body = base64.b64decode(r['body'])\n"
                      "        " +
                      action +
                      "\n"
                      "        break\n"
                      "else:\n"
                      "    print('<none>', end='')\n",
                  lines);
  }
};
