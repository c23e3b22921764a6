// The script host's "korvo.http" rows against the python3 recording server on loopback: each folder of httpScripts
// runs in launcherScriptHost as the folders of scripts do (NAME.args, NAME.out, NAME.status), with the server's
// address in HTTP_BASE and a scratch folder in HTTP_DIR; the output is compared with the server's address written
// as "SERVER" and the client's durations as "T".
#include <kor_testProcesses.h>
#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

namespace
{
struct HostRun
{
  std::string out, err;
  int status = -1;
};

class ScriptHostHttp : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    port = free_tcp_port();
    pid = spawn_group({SYSTEM_PYTHON, RECORD_SERVER, std::to_string(port)});
    ASSERT_TRUE(wait_listening("127.0.0.1", port));
  }
  static void TearDownTestSuite() { stop_group(pid); }
  void SetUp() override { requests(); } // each test starts with an empty record list

  static std::string server() { return "http://127.0.0.1:" + std::to_string(port); }
  static std::string folder(const std::string &name) { return std::string(HTTP_SCRIPTS) + "/" + name; }

  // Runs the host on the folder NAME with its options; the leak check stays on whatever the environment says.
  HostRun host(const std::string &name)
  {
    std::string cmd = "HTTP_BASE=" + shell_quote(server()) + " HTTP_DIR=" + shell_quote(scratch.path()) +
                      " ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=1\" " + shell_quote(SCRIPT_HOST) + " " +
                      shell_quote(folder(name));
    std::istringstream args(read_file(folder(name) + "/" + name + ".args"));
    for (std::string line; std::getline(args, line);) cmd += " " + shell_quote(line);
    HostRun run;
    run.out = run_command(cmd + " 2>" + shell_quote(errors.file("stderr")), &run.status);
    run.err = read_file(errors.file("stderr"));
    for (size_t at; (at = run.out.find(server())) != std::string::npos;) run.out.replace(at, server().size(), "SERVER");
    run.out = std::regex_replace(run.out, std::regex("[0-9]+\\.[0-9]+ms"), "Tms");
    return run;
  }
  // The output and the exit status the folder expects (0 without NAME.status).
  static void expectGolden(const std::string &name, const HostRun &run)
  {
    EXPECT_EQ(run.out, read_file(folder(name) + "/" + name + ".out")) << run.err;
    std::string status = read_file(folder(name) + "/" + name + ".status");
    EXPECT_EQ(run.status, status.empty() ? 0 : std::stoi(status)) << run.err;
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  }
  // "METHOD path" of each request the server got since the last call, sorted.
  static std::string requests()
  {
    std::string records = run_command("curl -s " + server() + "/_records");
    return run_python("import json, sys\n"
                      "for r in sorted(r['method'] + ' ' + r['path'] for r in json.load(sys.stdin)): print(r)\n",
                      records);
  }

  static inline int port = 0, pid = -1;
  TempDir scratch, errors;
};

// With --poll-http the request completes in a pass: its callback, then its event.
TEST_F(ScriptHostHttp, RequestCompletesThroughThePolls)
{
  HostRun run = host("request");
  expectGolden("request", run);
  EXPECT_EQ(requests(), "GET /echo\n");
}

// Without anybody polling, the request never leaves the process and nothing of it comes back.
TEST_F(ScriptHostHttp, NothingPollsTheClientWithoutTheOption)
{
  HostRun run = host("noPoll");
  expectGolden("noPoll", run);
  EXPECT_EQ(requests(), "");
}

// Every JSON post carries "Content-Type: application/json", the empty body of an empty table included.
TEST_F(ScriptHostHttp, JsonPostsCarryTheirContentType)
{
  HostRun run = host("jsonPosts");
  expectGolden("jsonPosts", run);
  const std::string records = run_command("curl -s " + server() + "/_records");
  EXPECT_EQ(run_python("import json, sys\n"
                       "for r in json.load(sys.stdin):\n"
                       "    types = [v for k, v in r['headers'] if k.lower() == 'content-type']\n"
                       "    print(r['method'], r['path'], ' '.join(types), '|' + r['body'] + '|')\n",
                       records),
            R"(POST /echo application/json ||
POST /echo application/json |{"a":"x\/y","b":"1"}|
POST /echo application/json |[{"a":"1"},{"b":"2"}]|
POST /echo application/json |raw text|
)");
}

// A reload and the end of the run close machines with requests and downloads in flight: clean under the
// sanitizers, the target of the downloads untouched and no temporary file left.
TEST_F(ScriptHostHttp, MachinesCloseWithTransfersInFlight)
{
  const std::string target = scratch.write("big.bin", "the good copy\n");
  HostRun run = host("reload");
  expectGolden("reload", run);
  EXPECT_EQ(read_file(target), "the good copy\n");
  EXPECT_EQ(run_command("ls -A " + shell_quote(scratch.path())), "big.bin\n");
  EXPECT_EQ(requests(), "GET /silent\n"
                        "GET /throttle/4194304\n"
                        "GET /throttle/67108864\n"
                        "GET /throttle/67108864\n"
                        "POST /silent\n");
}
} // namespace
