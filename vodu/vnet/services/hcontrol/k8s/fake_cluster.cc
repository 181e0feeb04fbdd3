/*
 * Runs a Python API server as a child process for a test and drives it over HTTP. The constructor
 * has the certificates made, spawns the server and learns its ports from the server's output; a
 * failure on the way leaves port_ at 0, which is what ok() tests. Stats, AddPod and AwaitWatches
 * go through Control, which needs the client that the constructor creates last. GuestKubeconfig
 * reads the same certificate directory that was handed to the server, so the credentials in it
 * match the server's CA.
 */
#include "vodu/vnet/services/hcontrol/k8s/fake_cluster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "tests/support/wait.h"
#include "vodu/testutil/testutil.h"

namespace vodu::vnet::services::k8s::testing {

using nlohmann::json;

// Three bytes become four characters of 6 bits, and a rest of one or two bytes is padded with '='.
// "Ma" (0x4D 0x61) gives v = 0x4D6100, indexes 19, 22 and 4, hence "TWE=".
std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // The uint8_t casts keep bytes from 0x80 up from being sign-extended over their neighbours.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    // v stays below 2^24, so v >> 18 is at most 63 and needs no mask.
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string Slurp(const std::string& path) {
  std::optional<std::string> s = testutil::ReadFile(path);
  return s ? *s : "";
}

namespace {

// The certificates, made once per test process (openssl is slow on a loaded machine).
const std::string& CertDir() {
  static testutil::TempDir dir;
  static const bool made = [] {
    std::string gen =
        "set -e; cd " + dir.path() +
        "; exec >/dev/null 2>&1"
        "; k='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'"
        "; openssl req -x509 $k -subj /CN=test-ca -days 1 -keyout ca.key -out ca.pem"
        "; openssl req $k -subj /CN=server -keyout srv.key -out srv.csr"
        "; printf 'subjectAltName=IP:127.0.0.1\\n' > srv.ext"
        "; openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
        "-extfile srv.ext -out srv.pem"
        "; openssl req $k -subj /CN=kube-admin -keyout cli.key -out cli.csr"
        "; openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
        "-out cli.pem";
    return system(gen.c_str()) == 0;
  }();
  static const std::string none;
  // An empty path stands for failure; the constructor then returns before it spawns anything.
  return made ? dir.path() : none;
}

}  // namespace

FakeCluster::FakeCluster(Options o) : o_(std::move(o)) {
  const std::string& dir = CertDir();
  if (dir.empty()) return;
  // The prefix comes first, so a command such as "ip netns exec NAME" becomes the program and runs
  // python3 inside the namespace.
  std::vector<std::string> argv = o_.exec_prefix;
  for (const std::string& a :
       {std::string("python3"), std::string(K8S_TESTDATA) + "/fake_apiserver.py", dir, o_.token,
        o_.api_address, o_.control_address}) {
    argv.push_back(a);
  }
  int out_fd = -1;
  pid_ = testutil::SpawnWithOutput(argv, &out_fd);
  if (pid_ < 0) return;
  FILE* out = fdopen(out_fd, "r");
  if (out == nullptr) return;
  int server_pid = 0;
  // Blocks until the server has printed its three numbers or closed its output. After a partial
  // read port_ may already be set, so it is put back to 0 for ok() to report the failure.
  if (fscanf(out, "%d %d %d", &port_, &control_port_, &server_pid) != 3) port_ = 0;
  fclose(out);
  base::http::Dialer dial =
      o_.control_dial ? o_.control_dial
                      : base::http::TcpDialer("127.0.0.1:" + std::to_string(control_port_));
  control_ = std::make_unique<base::http::Client>(
      base::http::ClientOptions{.dial = dial, .timeout = std::chrono::seconds(10)});
}

FakeCluster::~FakeCluster() {
  control_.reset();
  // The guard matters: kill with pid 0 would signal the test's own process group, and with -1
  // every process it may signal. waitpid then reaps the child, so no zombie is left.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string FakeCluster::Pem(const std::string& name) const {
  return Slurp(CertDir() + "/" + name);
}

std::string FakeCluster::GuestKubeconfig(bool with_cert, const std::string& token) const {
  std::string server = o_.kubeconfig_server.empty() ? "https://127.0.0.1:" + std::to_string(port_)
                                                    : o_.kubeconfig_server;
  std::string user = with_cert ? "    client-certificate-data: " + Base64(Pem("cli.pem")) +
                                     "\n    client-key-data: " + Base64(Pem("cli.key")) + "\n"
                               : "";
  // The user entry is the last part of the YAML, so these optional lines can simply be appended;
  // their four spaces nest them under "user:".
  if (!token.empty()) user += "    token: " + token + "\n";
  return "apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: " +
         Base64(Pem("ca.pem")) + "\n    server: " + server +
         "\n  name: default\ncontexts:\n- context:\n    cluster: default\n    namespace: "
         "default\n    user: default\n  name: default\ncurrent-context: default\nkind: "
         "Config\npreferences: {}\nusers:\n- name: default\n  user:\n" +
         user;
}

json FakeCluster::Control(const std::string& method, const std::string& path,
                          const std::string& body) {
  if (!control_) return json();
  // "control" is only a name for the URL: the dialer picks the real destination.
  base::http::Request req{.method = method, .url = "http://control" + path, .body = body};
  auto resp = control_->Do(std::move(req));
  EXPECT_TRUE(resp) << resp.error().message();
  if (!resp) return json();
  auto text = (*resp)->ReadAll(1 << 22);
  // With exceptions turned off, malformed JSON yields a discarded value instead of a throw.
  return text ? json::parse(*text, nullptr, false) : json();
}

void FakeCluster::AddPod(const std::string& ns, const std::string& name) {
  Control("POST", "/objects/pods", json{{"metadata", {{"namespace", ns}, {"name", name}}}}.dump());
}

void FakeCluster::AwaitWatches(int n) {
  (void)tests::support::Eventually([&] { return Stats()["watches"].get<int>() >= n; },
                                   std::chrono::seconds(30), std::chrono::milliseconds(20));
  // The result of the wait is dropped, so this fresh query is what fails the test after a timeout,
  // showing the count reached.
  EXPECT_GE(Stats()["watches"].get<int>(), n);
}

}  // namespace vodu::vnet::services::k8s::testing
