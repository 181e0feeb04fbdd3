/*
 * Runs the JSON-RPC server on a Unix socket in a temporary directory and talks to it with curl,
 * with the project's own client and with raw bytes. The fixture registers the methods in its
 * constructor; a test then calls Start, which listens and hands the socket to the HTTP server. The
 * curl tests pin the wire format and HTTP statuses, the client tests the decoded results and error
 * forms. One test puts a bare listener in the server's place to play a service that dies.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/http/socket.h"
#include "base/http/test_util.h"
#include "base/jsonrpc/client.h"
#include "base/jsonrpc/server.h"

namespace base::jsonrpc {
namespace {

using namespace std::chrono_literals;
using http::testing::TempDir;

struct EchoParams {
  std::string text;
  // The default serves C++ callers only: the macro's from_json requires both members, so JSON
  // params without times are rejected.
  int times = 1;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(EchoParams, text, times)

struct EchoResult {
  std::string text;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(EchoResult, text)

// A control-style server: Ping, a typed Echo, a failing method and one that records ids.
class RpcTest : public ::testing::Test {
 protected:
  RpcTest() {
    rpc_.Method<None, None>("Ping", [](const None&) -> Result<None> { return None{}; });
    rpc_.Method<EchoParams, EchoResult>("Echo", [](const EchoParams& p) -> Result<EchoResult> {
      std::string out;
      for (int i = 0; i < p.times; ++i) out += p.text;
      return EchoResult{out};
    });
    // The handler yields only a Status, and its kNotFound error reaches the caller as code -32098
    // with the text unchanged.
    rpc_.Method<None, void>("DockerContainerDelete", [](const None&) -> Status {
      return Error(ErrorKind::kNotFound, "[Docker] No such container: x");
    });
    rpc_.Method<None, bool>("IsSshConfigWritable",
                            [](const None&) -> Result<bool> { return true; });
    // Counts its calls, since a notification gets no answer by which a test could see that it ran.
    rpc_.Register("Count", [this](const CallInfo&, const Json&) -> Result<Json> {
      ++notified_;
      return Json(nullptr);
    });
  }

  // Kept apart from the constructor so that a test can register more methods or pick options
  // first. A failed ASSERT here leaves only Start, not the calling test.
  void Start(http::ServerOptions opt = {}) {
    auto ln = http::ListenUnix(dir_.Sock());
    ASSERT_TRUE(ln) << ln.error().message();
    server_ = std::make_unique<http::Server>(std::move(opt), rpc_.HttpHandler());
    server_->Start(std::move(*ln));
  }

  // Client holds an atomic and so can be neither copied nor moved; returning it works because the
  // object is built directly in the caller's variable.
  Client NewClient() { return Client({.dial = http::UnixDialer(dir_.Sock())}, "http://vmrpc"); }

  // Runs curl against the socket; returns its output (body, a newline, the HTTP status) and
  // puts curl's exit status in *rc.
  std::string Curl(const std::vector<std::string>& args, int* rc) {
    std::string cmd =
        "curl -s --max-time 10 --unix-socket '" + dir_.Sock() + "' -w '\\n%{http_code}'";
    // Single quotes let the JSON's double quotes through the shell, so an argument must not itself
    // contain a single quote.
    for (const std::string& a : args) cmd += " '" + a + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns a wait status, not an exit code; a curl ended by a signal gives -1 below.
    int st = pclose(p);
    *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }

  // Applies to the whole fixture, so without curl the tests that use only the C++ client are
  // skipped too.
  void SetUp() override {
    if (system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  }

  // Members are destroyed in reverse order: server_ goes before rpc_, whose handlers it calls, and
  // the socket's directory goes last.
  TempDir dir_;
  Server rpc_;
  std::unique_ptr<http::Server> server_;
  std::atomic<int> notified_{0};
};

TEST_F(RpcTest, CurlAsClient) {
  Start();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string status;
    Json body;  // null: an empty body
  };
  // Ids come back with the type they were sent with, "s" as a string and 1 as a number; a body
  // that can't be parsed gets a null id. The batch of three yields two answers because its
  // notification has none.
  const Case cases[] = {
      {"ping",
       {"-d", R"({"jsonrpc":"2.0","id":1,"method":"Ping"})", "http://vmrpc/"},
       "200",
       {{"jsonrpc", "2.0"}, {"id", 1}, {"result", nullptr}}},
      {"typed params and result",
       {"-d", R"({"jsonrpc":"2.0","id":"s","method":"Echo","params":{"text":"ab","times":2}})",
        "http://vmrpc/"},
       "200",
       {{"jsonrpc", "2.0"}, {"id", "s"}, {"result", {{"text", "abab"}}}}},
      {"boolean result",
       {"-d", R"({"jsonrpc":"2.0","id":3,"method":"IsSshConfigWritable"})", "http://vmrpc/"},
       "200",
       {{"jsonrpc", "2.0"}, {"id", 3}, {"result", true}}},
      {"unknown method",
       {"-d", R"({"jsonrpc":"2.0","id":1,"method":"Pong"})", "http://vmrpc/"},
       "200",
       {{"jsonrpc", "2.0"},
        {"id", 1},
        {"error", {{"code", -32601}, {"message", "method not found"}}}}},
      {"malformed JSON",
       {"-d", R"({"jsonrpc":"2.0","id":1,"method":)", "http://vmrpc/"},
       "200",
       {{"jsonrpc", "2.0"},
        {"id", nullptr},
        {"error", {{"code", -32700}, {"message", "parse error"}}}}},
      {"not a request",
       {"-d", R"({"jsonrpc":"2.0","id":7})", "http://vmrpc/"},
       "200",
       {{"jsonrpc", "2.0"},
        {"id", 7},
        {"error", {{"code", -32600}, {"message", "invalid request: method must be a string"}}}}},
      {"bad params",
       {"-d", R"({"jsonrpc":"2.0","id":2,"method":"Echo","params":{"text":5}})", "http://vmrpc/"},
       "200",
       nullptr},  // checked below: code -32602
      {"method error keeps its text",
       {"-d", R"({"jsonrpc":"2.0","id":4,"method":"DockerContainerDelete","params":{"id":"x"}})",
        "http://vmrpc/"},
       "200",
       {{"jsonrpc", "2.0"},
        {"id", 4},
        {"error", {{"code", -32098}, {"message", "[Docker] No such container: x"}}}}},
      {"notification",
       {"-d", R"({"jsonrpc":"2.0","method":"Count"})", "http://vmrpc/"},
       "204",
       nullptr},
      {"batch",
       {"-d",
        R"([{"jsonrpc":"2.0","id":1,"method":"Ping"},{"jsonrpc":"2.0","method":"Count"},)"
        R"({"jsonrpc":"2.0","id":2,"method":"Nope"}])",
        "http://vmrpc/"},
       "200",
       Json::array({{{"jsonrpc", "2.0"}, {"id", 1}, {"result", nullptr}},
                    {{"jsonrpc", "2.0"},
                     {"id", 2},
                     {"error", {{"code", -32601}, {"message", "method not found"}}}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = 0;
    std::string out = Curl(c.args, &rc);
    ASSERT_EQ(rc, 0) << out;
    // curl's -w text puts a newline before the status, so the last newline is the divider even if
    // the body has newlines of its own.
    size_t nl = out.rfind('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(out.substr(nl + 1), c.status);
    std::string body = out.substr(0, nl);
    // The wording of this error is left open; only its code and id are checked.
    if (std::string(c.name) == "bad params") {
      Json j = Json::parse(body);
      EXPECT_EQ(j["error"]["code"], -32602) << body;
      EXPECT_EQ(j["id"], 2);
      continue;
    }
    if (c.body.is_null()) {
      EXPECT_EQ(body, "");
    } else {
      // Parsing without exceptions turns a broken body into a discarded value, which fails the
      // comparison and prints the body instead of ending the test.
      EXPECT_EQ(Json::parse(body, nullptr, false), c.body) << body;
    }
  }
  // One call from the lone notification and one from the batch.
  EXPECT_EQ(notified_.load(), 2);

  int rc = 0;
  // Without -d curl sends a GET, which the endpoint refuses with 405; a POST to another path gives
  // 404.
  std::string get = Curl({"http://vmrpc/"}, &rc);
  EXPECT_EQ(get.substr(get.rfind('\n') + 1), "405");
  std::string other = Curl({"-d", "{}", "http://vmrpc/other"}, &rc);
  EXPECT_EQ(other.substr(other.rfind('\n') + 1), "404");
}

// A body big enough that curl asks "Expect: 100-continue" first.
TEST_F(RpcTest, CurlLargeBody) {
  Start();
  std::string text(200000, 'x');
  std::string body =
      R"({"jsonrpc":"2.0","id":9,"method":"Echo","params":{"times":1,"text":")" + text + "\"}}";
  // The body goes through a file because Linux limits a single argument to 128 KiB, and popen
  // passes the whole command to the shell as one.
  std::string file = dir_.path() + "/body.json";
  FILE* f = fopen(file.c_str(), "w");
  fwrite(body.data(), 1, body.size(), f);
  // Closing flushes the buffered bytes, so it must come before curl reads the file.
  fclose(f);
  int rc = 0;
  std::string out = Curl({"--data-binary", "@" + file, "http://vmrpc/"}, &rc);
  ASSERT_EQ(rc, 0);
  Json j = Json::parse(out.substr(0, out.rfind('\n')), nullptr, false);
  ASSERT_TRUE(j.contains("result")) << out.substr(0, 200);
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print both 200000-character strings.
  EXPECT_TRUE(j["result"]["text"] == text);
}

TEST_F(RpcTest, OurClient) {
  Start();
  Client c = NewClient();
  EXPECT_TRUE(c.Call<None>("Ping"));
  Result<EchoResult> echo = c.Call<EchoResult>("Echo", EchoParams{"hi", 3});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->text, "hihihi");
  Result<bool> w = c.Call<bool>("IsSshConfigWritable");
  ASSERT_TRUE(w);
  // The line above tests that the call succeeded, this one the boolean it returned.
  EXPECT_TRUE(*w);

  struct Case {
    const char* method;
    std::string message;
    int code;
    std::string bare;
  };
  // message has the code in brackets in front; RemoteCode and RemoteMessage must split it again
  // into -32601 and "method not found".
  const Case errors[] = {
      {"Pong", "[-32601] method not found", -32601, "method not found"},
      {"DockerContainerDelete", "[-32098] [Docker] No such container: x", -32098,
       "[Docker] No such container: x"},
  };
  for (const Case& k : errors) {
    SCOPED_TRACE(k.method);
    Result<None> r = c.Call<None>(k.method);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrRemote));
    EXPECT_EQ(r.error().message(), k.message);
    EXPECT_EQ(RemoteCode(r.error()), k.code);
    EXPECT_EQ(RemoteMessage(r.error()), k.bare);
  }
  // A result of the wrong shape is a decoding failure, not a success.
  Result<EchoResult> wrong = c.Call<EchoResult>("IsSshConfigWritable");
  // The server answers true, which has no text member to read, so from_json throws and Call turns
  // the exception into an error.
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(kErrTransport));

  EXPECT_TRUE(c.Notify("Count", std::nullopt));
  // Read without waiting: Notify returns after the HTTP reply, and the test relies on the handler
  // having run by then.
  EXPECT_EQ(notified_.load(), 1);
}

TEST_F(RpcTest, ConcurrentCallsGetTheirOwnAnswers) {
  std::mutex mu;
  std::set<int64_t> ids;
  // Registered before Start, so the method is in place when the first request arrives.
  rpc_.Register("Id", [&](const CallInfo&, const Json& p) -> Result<Json> {
    return p;  // echo the params back
  });
  Start();
  Client c = NewClient();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each pair of t and i occurs once, so an answer delivered to the wrong call can't compare
        // equal.
        Json p = {{"t", t}, {"i", i}};
        Result<Json> r = c.CallRaw("Id", p);
        if (r && *r == p) ++ok;
      }
    });
  }
  // Joining first makes the count final and keeps the captured locals alive while the threads use
  // them.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 16 * 50);
}

TEST_F(RpcTest, ServiceGoneBeforeAnswering) {
  // The service takes the request and exits without a reply (as on Stop).
  auto ln = http::ListenUnix(dir_.Sock());
  ASSERT_TRUE(ln);
  // Plays the service: it accepts one connection, reads once and lets the connection go at the end
  // of the lambda.
  std::thread t([&] {
    auto s = (*ln)->Accept();
    ASSERT_TRUE(s);
    char buf[4096];
    (void)(*s)->Read(buf, sizeof buf);
  });
  Client c = NewClient();
  Result<None> r = c.Call<None>("Stop", None{}, 25s);
  // Joined before the first ASSERT, since returning with a joinable thread would terminate the
  // process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "[-32603] Post \"http://vmrpc\": EOF");
  EXPECT_TRUE(r.error().Is(kErrTransport));
  // The error answers to both kinds: the transport wrapper keeps the cause, so a caller can tell a
  // closed connection from other failures.
  EXPECT_TRUE(r.error().Is(ErrorKind::kClosed));
  EXPECT_EQ(RemoteCode(r.error()), -32603);

  (*ln)->Close();
  // With the listener closed no connection is made at all; the code is still -32603, but the cause
  // is now kNotFound.
  Result<None> none = c.Call<None>("Ping");
  ASSERT_FALSE(none);
  EXPECT_EQ(RemoteCode(none.error()), -32603);
  EXPECT_TRUE(none.error().Is(ErrorKind::kNotFound)) << none.error().message();
}

// A request whose connection ends inside the body is answered with nothing, and the
// connection is released.
TEST_F(RpcTest, RequestCutMidBody) {
  Start();
  auto c = http::DialUnix(dir_.Sock());
  ASSERT_TRUE(c);
  // Content-Length promises 41 bytes and only 24 follow, so the server is left waiting for 17
  // more.
  ASSERT_TRUE(
      (*c)->Write("POST / HTTP/1.1\r\nHost: vmrpc\r\nContent-Length: 41\r\n\r\n"
                  R"({"jsonrpc":"2.0","id":1,)"));
  // Waits until the server holds the connection; otherwise the later count of 0 could mean that it
  // was not yet accepted.
  ASSERT_TRUE(http::testing::Eventually([&] { return server_->ConnectionCountForTesting() == 1; }));
  // Closes only the sending side, so the test can still read whatever the server might answer.
  ASSERT_TRUE((*c)->CloseWrite());
  EXPECT_EQ(http::testing::ReadUntilClose(**c), "");
  EXPECT_TRUE(http::testing::Eventually([&] { return server_->ConnectionCountForTesting() == 0; }));
}

TEST_F(RpcTest, OtherUsersAreRefused) {
  // The test's own uid plus one can't match the connecting process, so the accept check turns it
  // away.
  Start({.on_accept = http::OnlyUid(geteuid() + 1)});
  int rc = 0;
  std::string out =
      Curl({"-d", R"({"jsonrpc":"2.0","id":1,"method":"Ping"})", "http://vmrpc/"}, &rc);
  // Depending on timing curl reports an empty reply, a reset or a failed connect; it never gets
  // an answer.
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out.find("jsonrpc"), std::string::npos) << out;
  Client c = NewClient();
  Result<None> r = c.Call<None>("Ping");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrTransport));
  // Only the start of the message is fixed; rfind with position 0 matches nowhere but at the
  // beginning.
  EXPECT_EQ(r.error().message().rfind("[-32603] Post \"http://vmrpc\": ", 0), 0u)
      << r.error().message();
}

}  // namespace
}  // namespace base::jsonrpc
