/*
 * Runs JsonRPCClient against a real HTTP server in a child process, so envelope, error kinds and
 * connection handling are tested end to end. Each test has its own temporary directory for the
 * socket and the log; StartServer spawns the process and waits for the socket, and TearDown ends
 * it before the directory goes. The method name picks how the server answers and Params supplies
 * the details. A request can be seen in two ways: "echo" returns its body and headers, and the log
 * keeps one JSON line per request. Tests about a late, missing or dead socket skip StartServer.
 */
#include "app/shell/rpc/rpc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "tests/support/wait.h"
#include "vodu/testutil/testutil.h"

extern char** environ;

namespace app::shell::rpc {
namespace {

using base::jsonfield::Json;
using namespace std::chrono_literals;
using Kind = RPCError::Kind;

// Python's http.server on a unix socket (testdata/rpc_server.py), ended with the test.
class PyServer {
 public:
  // A delay of 0 leaves the option off. A failed spawn is not reported here but shows as WaitReady
  // returning false.
  PyServer(const std::string& socket, const std::string& log, double delay = 0) : socket_(socket) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", TAMS_RPC_SERVER_PY, "--socket", socket, "--log", log};
    if (delay > 0) {
      argv.push_back("--delay");
      argv.push_back(std::to_string(delay));
    }
    std::vector<char*> args;
    // The pointers lead into the strings of argv, so argv must be complete before this loop and
    // outlive the spawn. The null added after it ends the list, as posix_spawn requires.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The destructor relies on -1 being skipped: kill with pid -1 would signal every process this
    // user may signal.
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~PyServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so no zombie is left and the server has ended before its directory is
      // deleted.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool WaitReady() {
    // The file shows that the socket is bound, not yet that it listens. A connect refused in that
    // gap is tried again by the client's dialer.
    return pid_ > 0 &&
           tests::support::Eventually([&] { return std::filesystem::exists(socket_); }, 10s, 50ms);
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// What the tests ask of the server. Fields at their defaults are left out of the request, so a
// case sends just what it sets.
struct Params {
  std::string json;
  int64_t code = 0;
  std::string message;
  std::optional<std::string> data;
  int64_t size = 0;
  bool chunked = false;
};
TAMS_JSON_RECORD(Params) {
  using base::jsonfield::kOmitEmpty;
  // The table is built on the first use and shared by later ones.
  static const base::jsonfield::RecordTable& t = base::jsonfield::Table<Params>("Params")
                                                     .Field("json", &Params::json, kOmitEmpty)
                                                     .Field("code", &Params::code, kOmitEmpty)
                                                     .Field("message", &Params::message, kOmitEmpty)
                                                     .Field("data", &Params::data, kOmitEmpty)
                                                     .Field("size", &Params::size, kOmitEmpty)
                                                     .Field("chunked", &Params::chunked, kOmitEmpty)
                                                     .Build();
  return t;
}

// The request as the server saw it: the raw body as text, and four of its headers. No field is
// optional, so an answer that lacks one fails to decode.
struct Echo {
  std::string body, host, ctype, accept, agent;
};
TAMS_JSON_RECORD(Echo) {
  static const base::jsonfield::RecordTable& t = base::jsonfield::Table<Echo>("Echo")
                                                     .Field("body", &Echo::body)
                                                     .Field("host", &Echo::host)
                                                     .Field("ctype", &Echo::ctype)
                                                     .Field("accept", &Echo::accept)
                                                     .Field("agent", &Echo::agent)
                                                     .Build();
  return t;
}

// A record with camelCase members, a dotted key and a map of the user's.
struct Settings {
  uint64_t memoryMib = 0;
  bool dockerSetContext = false;
  std::optional<std::string> dataDir;
  std::map<std::string, std::string> labels;
};
TAMS_JSON_RECORD(Settings) {
  using base::jsonfield::kOmitEmpty;
  // The dotted key is converted too: "docker.setContext" travels as "docker.set_context". Only
  // dataDir may be left out when unset.
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<Settings>("Settings")
          .Field("memoryMib", &Settings::memoryMib)
          .Field("docker.setContext", &Settings::dockerSetContext)
          .Field("dataDir", &Settings::dataDir, kOmitEmpty)
          .Field("labels", &Settings::labels)
          .Build();
  return t;
}

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rpcXXXXXX";  // short: unix socket paths are limited
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sock_ = dir_ + "/s p ä.sock";  // spaces and non-ASCII reach the right socket
    log_ = dir_ + "/log";
  }
  void TearDown() override {
    // The server goes first, as it still uses the socket and the log inside the directory.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  void StartServer() {
    server_ = std::make_unique<PyServer>(sock_, log_);
    ASSERT_TRUE(server_->WaitReady());
  }
  // Reads the log afresh each time, in the order the server wrote it. A log file that does not
  // exist gives an empty list.
  std::vector<Json> Logged() {
    std::vector<Json> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) out.push_back(Json::parse(line));
    return out;
  }

  std::string dir_, sock_, log_;
  std::unique_ptr<PyServer> server_;
};

TEST_F(RpcTest, EnvelopeHeadersAndIdsPerClient) {
  StartServer();
  JsonRPCClient a(sock_), b(sock_);
  // substr(5) cuts off "/tmp/", whose encoded form is written out in the expected text. The rest
  // of the directory name is letters and digits, which stay as they are.
  EXPECT_EQ(a.baseURL(), "http+unix://%2Ftmp%2F" + dir_.substr(5) + "%2Fs%20p%20%C3%A4.sock/");
  for (int64_t want : {1, 2, 3}) {
    RpcResult<Echo> e = a.callWithResult<Echo>("echo");
    ASSERT_TRUE(e) << e.error().description();
    // The body comes back as a string inside the result, so it needs a second parse.
    Json body = Json::parse(e->body);
    EXPECT_EQ(body["id"], want);
    // No params: exactly the three keys.
    EXPECT_EQ(body, Json({{"jsonrpc", "2.0"}, {"id", want}, {"method", "echo"}}));
    EXPECT_EQ(e->host, "rpc");
    EXPECT_EQ(e->ctype, "application/json");
    EXPECT_EQ(e->accept, "application/json");
    EXPECT_EQ(e->agent, "Tamsider-GUI");
  }
  // The other client counts on its own.
  RpcResult<Echo> e = b.callWithResult<Echo>("echo");
  ASSERT_TRUE(e);
  EXPECT_EQ(Json::parse(e->body)["id"], 1);
  // Calls 1, 2 and 3 are done and the calls of b do not count here, so 4 is next.
  EXPECT_EQ(a.nextIdForTesting(), 4);
}

TEST_F(RpcTest, OutcomesOfOneCall) {
  StartServer();
  JsonRPCClient c(sock_);
  struct Case {
    const char* method;
    Params params;
    bool ok;
    Kind kind;
    const char* text;  // the description, or its start for kinds with a cause
  };
  // The "big" cases sit on both sides of the limit: 1048576 bytes pass and 1048577 fail. They are
  // repeated chunked, where no length is announced and the limit has to hold while reading. "both"
  // shows that an error wins over a result, and the last case that false is a proper result and
  // not a missing one. In cases that succeed, kind and text are not looked at.
  const Case cases[] = {
      {"foreignid", {}, true, {}, ""},  // ids are not compared
      {"null", {}, false, Kind::noResult, "No result"},
      {"absent", {}, false, Kind::noResult, "No result"},
      {"both", {}, false, Kind::app, "boom"},
      {"error",
       {.code = -32098, .message = "no machines found"},
       false,
       Kind::app,
       "no machines found"},
      {"error", {.code = 1, .message = "with data", .data = "x"}, false, Kind::app, "with data"},
      {"idnull", {}, false, Kind::decode, "Decode error: "},
      {"nojsonrpc", {}, false, Kind::decode, "Decode error: "},
      {"notjson", {}, false, Kind::decode, "Decode error: "},
      {"status", {.code = 201}, false, Kind::httpStatus, "HTTP status 201"},
      {"status", {.code = 204}, false, Kind::httpStatus, "HTTP status 204"},
      {"status", {.code = 500}, false, Kind::httpStatus, "HTTP status 500"},
      {"big", {.size = 1048576}, true, {}, ""},
      {"big", {.size = 1048577}, false, Kind::readResponse, "Read response error: "},
      {"big", {.size = 1048576, .chunked = true}, true, {}, ""},
      {"big",
       {.size = 1048577, .chunked = true},
       false,
       Kind::readResponse,
       "Read response error: "},
      {"close", {}, false, Kind::eof, "Connection lost"},
      {"closemid", {}, false, Kind::eof, "Connection lost"},
      {"result", {.json = R"("text")"}, false, Kind::decode, "Decode error: "},
      {"result", {.json = "false"}, true, {}, ""},
  };
  for (const Case& k : cases) {
    // Names the case in each failure message, since all cases share the same checks.
    SCOPED_TRACE(std::string(k.method) + " " + base::jsonfield::EncodeText(k.params));
    RpcResult<bool> r = c.callWithResult<bool>(k.method, k.params);
    // Has to stop the test on a mismatch, because the lines below read error(), which exists only
    // in a failed result.
    ASSERT_EQ(static_cast<bool>(r), k.ok) << (r ? "" : r.error().description());
    if (!k.ok) {
      EXPECT_EQ(r.error().kind(), k.kind);
      // rfind with position 0 tries only the very start, so this is a "starts with" check.
      EXPECT_EQ(r.error().description().rfind(k.text, 0), 0u) << r.error().description();
    }
    // Whatever the last answer left on its connection, the next call reads its own answer.
    RpcResult<bool> next = c.callWithResult<bool>("foreignid");
    ASSERT_TRUE(next) << next.error().description();
    EXPECT_TRUE(*next);
  }
}

TEST_F(RpcTest, ErrorDataThatIsNoStringIsADecodeError) {
  StartServer();
  JsonRPCClient c(sock_);
  // The server copies params.data as given: an object this time.
  Json p = {{"code", 1}, {"message", "m"}, {"data", {{"a", "b"}}}};
  // Calls the general form with raw JSON, since the data field of Params can hold only a string.
  RpcResult<bool> r = c.call<bool, Json>("error", std::optional<Json>(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::decode) << r.error().description();
}

TEST_F(RpcTest, KeysOfRecordsConvertKeysOfMapsDoNot) {
  StartServer();
  JsonRPCClient c(sock_);
  Settings s{.memoryMib = 8192, .dockerSetContext = true, .labels = {{"appVersion", "1"}}};
  // The echoed object is ignored by this form; the log shows what was sent.
  ASSERT_TRUE(c.callNoResult("echo", s));
  std::vector<Json> log = Logged();
  ASSERT_EQ(log.size(), 1u);
  // The unset dataDir is absent, the record's keys are in snake_case, and the label "appVersion"
  // keeps its spelling.
  EXPECT_EQ(log[0]["params"], Json::parse(R"({"memory_mib":8192,"docker.set_context":true,)"
                                          R"("labels":{"appVersion":"1"}})"));
  // And back: the service's snake_case keys fill the camelCase members; the map keeps its keys.
  RpcResult<Settings> back = c.callWithResult<Settings>(
      "result", Params{.json = R"({"memory_mib":4096,"docker.set_context":false,)"
                               R"("data_dir":"/d","labels":{"my_label":"x"}})"});
  ASSERT_TRUE(back) << back.error().description();
  EXPECT_EQ(back->memoryMib, 4096u);
  EXPECT_EQ(back->dataDir, "/d");
  // "my_label" would have become "myLabel" if keys of maps were converted on the way back.
  EXPECT_EQ(back->labels, (std::map<std::string, std::string>{{"my_label", "x"}}));
  // Strict: a missing member, or the record's own camelCase spelling... is still read (it
  // passes the conversion unchanged); a null where a number belongs is an error.
  RpcResult<Settings> missing = c.callWithResult<Settings>(
      "result", Params{.json = R"({"docker.set_context":false,"labels":null})"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::decode);
  // The message names the member as the record spells it, not as "memory_mib".
  EXPECT_NE(missing.error().description().find("memoryMib"), std::string::npos)
      << missing.error().description();
  RpcResult<Settings> null_num = c.callWithResult<Settings>(
      "result", Params{.json = R"({"memory_mib":null,"docker.set_context":false,"labels":{}})"});
  ASSERT_FALSE(null_num);
  EXPECT_EQ(null_num.error().kind(), Kind::decode);
}

TEST_F(RpcTest, TheFourForms) {
  StartServer();
  JsonRPCClient c(sock_);
  // Forms 3 and 4 forgive a null or absent result and ignore any other.
  EXPECT_TRUE(c.callNoResult("null"));
  EXPECT_TRUE(c.callNoResult("absent", Params{.code = 1}));
  EXPECT_TRUE(c.callNoResult("result", Params{.json = "true"}));
  // Neither true nor {} matters to the caller: None decodes from any value but null.
  EXPECT_TRUE(c.callNoResult("result", Params{.json = "{}"}));
  // ...but nothing else.
  RpcResult<void> eof = c.callNoResult("close");
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), Kind::eof);
  RpcResult<void> app = c.callNoResult("error", Params{.code = 3, .message = "Can't"});
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().description(), "Can't");
  // The code is kept apart from the description, which is the server's message alone.
  EXPECT_EQ(app.error().code(), 3);
  // Forms 1 and 2 pass noResult on.
  RpcResult<bool> r2 = c.callWithResult<bool>("null");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), Kind::noResult);
  RpcResult<bool> r1 = c.callWithResult<bool>("null", Params{.code = 1});
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().description(), "No result");
  // Forms 2 and 4 send no params member; forms 1 and 3 do.
  std::vector<Json> log = Logged();
  // One line for each of the eight calls above, "close" included. Index 0 is form 4, 1 is form 3,
  // 6 is form 2 and 7 is form 1, so a call added in between shifts the checks below.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_FALSE(log[0].contains("params"));
  EXPECT_EQ(log[0].size(), 3u);
  EXPECT_TRUE(log[1].contains("params"));
  EXPECT_FALSE(log[6].contains("params"));
  EXPECT_TRUE(log[7].contains("params"));
}

TEST_F(RpcTest, AnUnencodableRequestIsNotSent) {
  StartServer();
  JsonRPCClient c(sock_);
  // The byte 0xFF never occurs in UTF-8, so the envelope cannot be written out as JSON text.
  RpcResult<void> r = c.callNoResult("echo", Params{.message = "bad \xff byte"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::encode);
  EXPECT_EQ(r.error().description().rfind("Encode error: ", 0), 0u);
  // The server is up, so the empty log shows that the client held the request back, not that it
  // had nowhere to send it.
  EXPECT_TRUE(Logged().empty());
  EXPECT_EQ(c.nextIdForTesting(), 2);  // the id was taken all the same
}

TEST_F(RpcTest, ASocketThatAppearsWithinTheConnectTimeOutIsReached) {
  // StartServer would wait for the socket and hide what is tested. Here the call begins while the
  // file is missing, and 3 s of delay fit into the default connect time-out of 5 s.
  server_ = std::make_unique<PyServer>(sock_, log_, /*delay=*/3.0);
  JsonRPCClient c(sock_);
  RpcResult<bool> r = c.callWithResult<bool>("foreignid");
  ASSERT_TRUE(r) << r.error().description();
}

TEST_F(RpcTest, NoSocketFailsAsARequestErrorAfterTheConnectTimeOut) {
  // No server is started, so each dial fails with ENOENT until the 5 s are over.
  JsonRPCClient c(sock_);
  auto start = std::chrono::steady_clock::now();
  RpcResult<void> r = c.callNoResult("GuiReportStarted");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::request);
  EXPECT_EQ(r.error().description().rfind("Request error: ", 0), 0u) << r.error().description();
  // This is the system's text for ENOENT: the caller learns the cause of the last dial and not
  // just that time ran out.
  EXPECT_NE(r.error().description().find("No such file"), std::string::npos)
      << r.error().description();
  // It kept trying for the connect time-out.
  EXPECT_GE(took, 4500ms);
  // A socket file nobody listens on (a service that died) refuses: the same.
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
  // bind creates the socket file, but without listen each connect is refused. The file goes with
  // the directory in TearDown.
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Refusals are retried until the time-out, so a short one spares the test another 5 s.
  JsonRPCClient quick(sock_, {.connect_timeout = 300ms});
  RpcResult<void> refused = quick.callNoResult("Stop");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::request);
  EXPECT_NE(refused.error().description().find("refused"), std::string::npos)
      << refused.error().description();
}

TEST_F(RpcTest, ConcurrentCallsTakeDistinctIds) {
  StartServer();
  JsonRPCClient c(sock_);
  std::vector<std::thread> ts;
  // One slot per thread, so the writes need no lock; they are read only after all threads are
  // joined. With 40 calls and a cap of 32 connections, some may have to wait for a free one.
  std::vector<int64_t> ids(40);
  for (int i = 0; i < 40; ++i) {
    // i is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads.
    ts.emplace_back([&, i] {
      RpcResult<Echo> e = c.callWithResult<Echo>("echo");
      // A failed call leaves -1, which also breaks the sequence checked at the end.
      ids[i] = e ? Json::parse(e->body)["id"].get<int64_t>() : -1;
      if (!e) ADD_FAILURE() << e.error().description();
    });
  }
  for (auto& t : ts) t.join();
  std::sort(ids.begin(), ids.end());
  // Threads may get their ids in any order, hence the sort. Exactly 1 to 40 afterwards means that
  // no id was given twice or skipped.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ids[i], i + 1);
}

}  // namespace
}  // namespace app::shell::rpc
