#include "vodu/crashreport/crashreport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/http/socket.h"
#include "base/task.h"

namespace vodu::crashreport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tcrXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Options Opts(std::string endpoint = "") {
    Options o;
    o.endpoint = std::move(endpoint);
    o.release = "1.2.3";
    o.spool_dir = dir_ + "/crash";
    return o;
  }
  std::vector<std::string> Spooled() {
    std::vector<std::string> names;
    for (auto& d : fs::directory_iterator(dir_ + "/crash")) {
      names.push_back(d.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(CrashReportTest, SpoolsWholeDocumentsAndKeepsTheNewestFifty) {
  auto c = Client::New(Opts());
  ASSERT_TRUE(c) << c.error().message();
  std::string first =
      (*c)->Capture({"fatal", "kernel panic: first", "[ 1.0] Call Trace:", {{"kind", "panic"}}});
  ASSERT_FALSE(first.empty());
  nlohmann::json j = nlohmann::json::parse(ReadFile(first));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "level", "message", "release", "stack",
                                            "tags", "timestamp"}));
  EXPECT_EQ(j["level"], "fatal");
  EXPECT_EQ(j["message"], "kernel panic: first");
  EXPECT_EQ(j["release"], "1.2.3");
  EXPECT_EQ(j["stack"], "[ 1.0] Call Trace:");
  EXPECT_EQ(j["tags"], (nlohmann::json{{"kind", "panic"}}));
  EXPECT_EQ(j["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ((fs::status(dir_ + "/crash").permissions() & fs::perms::all), fs::perms::owner_all);

  for (int i = 1; i < 55; ++i) (*c)->Capture({"error", "event " + std::to_string(i), "", {}});
  std::vector<std::string> names = Spooled();
  ASSERT_EQ(names.size(), kMaxSpooled);
  // The oldest five went; the newest is the last one captured.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(dir_ + "/crash/" + names.front()))["message"],
            "event 5");
  EXPECT_EQ(nlohmann::json::parse(ReadFile(dir_ + "/crash/" + names.back()))["message"],
            "event 54");
  EXPECT_TRUE((*c)->Flush(10ms));  // nothing to send without an endpoint
}

TEST_F(CrashReportTest, AddedSecretsAreBlankedInEveryMember) {
  auto c = Client::New(Opts());
  ASSERT_TRUE(c);
  (*c)->AddSecret("pr0xyPa55");
  (*c)->AddSecret("pr0xyPa55");
  std::string path = (*c)->Capture({"fatal",
                                    "fault: login with pr0xyPa55 failed",
                                    "frame pr0xyPa55",
                                    {{"proxy", "user pr0xyPa55"}}});
  std::string doc = ReadFile(path);
  EXPECT_EQ(doc.find("pr0xyPa55"), std::string::npos) << doc;
  nlohmann::json j = nlohmann::json::parse(doc);
  EXPECT_EQ(j["message"], "fault: login with [redacted] failed");
  EXPECT_EQ(j["stack"], "frame [redacted]");
  EXPECT_EQ(j["tags"]["proxy"], "user [redacted]");
}

TEST_F(CrashReportTest, ConsoleBytesThatAreNotUtf8StillMakeADocument) {
  auto c = Client::New(Opts());
  ASSERT_TRUE(c);
  std::string path = (*c)->Capture({"fatal", "kernel panic: \xff\xfe cut", "\xc3", {}});
  ASSERT_FALSE(path.empty());
  nlohmann::json j = nlohmann::json::parse(ReadFile(path));
  EXPECT_NE(j["message"].get<std::string>().find("cut"), std::string::npos);
}

TEST(ScrubTest, SecretsNeverReachAReport) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"using proxy http://alice:s3cret@proxy.example:3128 now",
       "using proxy http://[redacted]@proxy.example:3128 now"},
      {"socks5://bob@10.0.0.1:1080/", "socks5://[redacted]@10.0.0.1:1080/"},
      {"no credentials http://proxy.example:3128/x@y",
       "no credentials http://proxy.example:3128/x@y"},
      {"login password=hunter22 user=x", "login password=[redacted] user=x"},
      {"Proxy-Authorization: Basic YWxpY2U6czNjcmV0\nnext",
       "Proxy-Authorization: [redacted]\nnext"},
      {"url?token=abc&x=1", "url?token=[redacted]&x=1"},
      {"the proxy says myProxyPass here", "the proxy says [redacted] here"},
      {"[    5.69] Kernel panic - not syncing: sysrq",
       "[    5.69] Kernel panic - not syncing: sysrq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Scrub(c.in, {"myProxyPass"}), c.want);
  }
}

TEST(EndpointTest, ParsesTheKeyAndRefusesCleartextAway) {
  struct Case {
    std::string in;
    bool ok;
    bool tls;
    std::string host;
    uint16_t port;
    std::string path, key;
  };
  const Case cases[] = {
      {"https://k1@reports.example/api/7", true, true, "reports.example", 443, "/api/7", "k1"},
      {"https://k1@reports.example:8443", true, true, "reports.example", 8443, "/", "k1"},
      {"http://k2@127.0.0.1:9000/in", true, false, "127.0.0.1", 9000, "/in", "k2"},
      {"http://k2@[::1]:9000/in", true, false, "::1", 9000, "/in", "k2"},
      {"http://k2@reports.example/in", false},
      {"https://reports.example/in", false},
      {"ftp://k@reports.example/", false},
      {"https://k@reports.example:99999/", false},
      {"https://k@bad host/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<Endpoint> e = ParseEndpoint(c.in);
    ASSERT_EQ(static_cast<bool>(e), c.ok);
    if (!c.ok) {
      EXPECT_EQ(e.error().message().find(c.key.empty() ? "\x01" : c.key), std::string::npos);
      continue;
    }
    EXPECT_EQ(e->tls, c.tls);
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->path, c.path);
    EXPECT_EQ(e->key, c.key);
  }
}

TEST_F(CrashReportTest, SendsEachEventToTheEndpointWithItsKey) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // key header, body
  std::string path;
  base::http::Server server({}, [&](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    base::Result<std::string> body = req.ReadBody();
    std::lock_guard<std::mutex> lock(mu);
    path = std::string(req.path());
    got.emplace_back(std::string(req.header().Get("X-Tamsider-Key")), body ? *body : "");
    (void)w.Write("{}");
  });
  auto ln = base::http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->Address();
  server.Start(std::move(*ln));

  auto c = Client::New(Opts("http://projkey42@" + addr + "/api/7/events"));
  ASSERT_TRUE(c) << c.error().message();
  (*c)->Capture({"fatal", "stop deadlock: task 3", "task 3 \"udp relay\" [vodu/vnet/udpfwd]", {}});
  (*c)->Capture({"warning", "kernel warning: [1.0] ------------[ cut here ]------------", "", {}});
  EXPECT_TRUE((*c)->Flush(5s));
  server.Shutdown();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(path, "/api/7/events");
  EXPECT_EQ(got[0].first, "projkey42");
  nlohmann::json a = nlohmann::json::parse(got[0].second);
  EXPECT_EQ(a["message"], "stop deadlock: task 3");
  EXPECT_EQ(a["stack"], "task 3 \"udp relay\" [vodu/vnet/udpfwd]");
  EXPECT_EQ(nlohmann::json::parse(got[1].second)["level"], "warning");
  // The key is the request's credential, never a part of the report.
  for (auto& [key, body] : got) EXPECT_EQ(body.find("projkey42"), std::string::npos);
  EXPECT_EQ(Spooled().size(), 2u);
  EXPECT_EQ((*c)->stats().answered, 2u);
  // Closing the client ends its idle sender with it: nothing of it (the connection it keeps)
  // outlives the client.
  c->reset();
  for (const base::TaskInfo& t : base::ListTasks()) EXPECT_NE(t.name, "crash report sender");
}

TEST_F(CrashReportTest, AServerThatNeverAnswersHoldsTheFlushOnlyToItsLimit) {
  // The kernel completes the connection (backlog); nobody ever reads or answers.
  auto ln = base::http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto c = Client::New(Opts("http://k@" + (*ln)->Address() + "/"));
  ASSERT_TRUE(c);
  (*c)->Capture({"fatal", "kernel panic: x", "", {}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*c)->Flush(kFlushLimit));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kFlushLimit - 100ms);
  EXPECT_LT(took, kFlushLimit + 1500ms);
  EXPECT_EQ(Spooled().size(), 1u);  // the spool has it whatever the network does
  // The hung send does not hold the caller that closes the client for long.
  start = std::chrono::steady_clock::now();
  c->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
}

TEST_F(CrashReportTest, TlsChecksTheCertificateAndSendsInsideIt) {
  // Python's HTTPS server on loopback with a self-signed certificate for "localhost": the system
  // store does not trust it, the certificate itself as the anchor does.
  if (system("command -v openssl >/dev/null && command -v python3 >/dev/null") != 0) {
    GTEST_SKIP() << "openssl or python3 not installed";
  }
  std::string key = dir_ + "/key.pem", cert = dir_ + "/cert.pem", got = dir_ + "/got";
  std::string gen =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -days 1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(system(gen.c_str()), 0);
  std::ofstream(dir_ + "/srv.py") << R"(import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers['Content-Length']))
        with open(sys.argv[3], 'ab') as f:
            f.write(self.headers['X-Tamsider-Key'].encode() + b' ' + body + b'\n')
        self.send_response(200)
        self.send_header('Content-Length', '2')
        self.end_headers()
        self.wfile.write(b'{}')
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(('127.0.0.1', int(sys.argv[4])), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = ctx.wrap_socket(s.socket, server_side=True)
s.serve_forever()
)";
  int port = 0;
  {
    auto probe = base::http::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(probe);
    std::string addr = (*probe)->Address();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  std::string cmd = "python3 " + dir_ + "/srv.py " + cert + " " + key + " " + got + " " +
                    std::to_string(port) + " </dev/null >/dev/null 2>&1 & echo $!";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int pid = 0;
  ASSERT_EQ(fscanf(p, "%d", &pid), 1);
  pclose(p);
  // Ready once it accepts connections.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(50ms);
    up = static_cast<bool>(base::http::DialTcp("127.0.0.1:" + std::to_string(port)));
  }
  ASSERT_TRUE(up);

  struct Case {
    const char* name;
    std::string ca;
    bool sent;
  };
  const Case cases[] = {{"system store", "", false}, {"its own anchor", cert, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Options o = Opts("https://tlskey@localhost:" + std::to_string(port) + "/in");
    o.ca_file = k.ca;
    auto c = Client::New(o);
    ASSERT_TRUE(c);
    (*c)->Capture({"fatal", std::string("kernel panic: ") + k.name, "", {}});
    // The flush ends once the one send is over: refused by the handshake, or answered.
    EXPECT_TRUE((*c)->Flush(5s));
    EXPECT_EQ((*c)->stats().answered, k.sent ? 1u : 0u);
    EXPECT_EQ((*c)->stats().failed, k.sent ? 0u : 1u);
  }
  kill(pid, SIGTERM);
  std::string received = ReadFile(got);
  EXPECT_EQ(received.rfind("tlskey {", 0), 0u) << received;
  EXPECT_NE(received.find("kernel panic: its own anchor"), std::string::npos) << received;
  EXPECT_EQ(received.find("system store"), std::string::npos) << received;
}

}  // namespace
}  // namespace vodu::crashreport
