#include "base/tls/tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/http/socket.h"
#include "base/http/stream.h"
#include "tests/support/wait.h"

namespace base::tls {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Certificates made by the openssl tool (a CA, a server certificate for 127.0.0.1 and
// localhost, a client certificate "kube-admin", and a second CA that signed nothing here), and
// Python's TLS server on loopback that requires a client certificate and answers each
// connection with "hello " and the client's common name.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v openssl >/dev/null && command -v python3 >/dev/null") != 0) {
      GTEST_SKIP() << "openssl or python3 not installed";
    }
    char tmpl[] = "/tmp/tams-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string d = dir_;
    std::string gen =
        "set -e; cd " + d +
        "; exec >/dev/null 2>&1"
        "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
        "/CN=test-ca -days 1 -keyout ca.key "
        "-out ca.pem"
        "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
        "/CN=other-ca -days 1 -keyout o.key "
        "-out other.pem"
        "; openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=server "
        "-keyout srv.key -out srv.csr"
        "; printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > srv.ext"
        "; openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
        "-extfile srv.ext -out srv.pem"
        "; openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
        "/CN=kube-admin -keyout cli.key -out cli.csr"
        "; openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
        "-out cli.pem";
    ASSERT_EQ(system(gen.c_str()), 0);
    std::ofstream(d + "/srv.py") << R"(import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1] + '/srv.pem', sys.argv[1] + '/srv.key')
ctx.load_verify_locations(sys.argv[1] + '/ca.pem')
ctx.verify_mode = ssl.CERT_REQUIRED
ls = socket.socket()
ls.bind(('127.0.0.1', 0))
ls.listen(8)
print(ls.getsockname()[1], flush=True)
while True:
    c, _ = ls.accept()
    try:
        s = ctx.wrap_socket(c, server_side=True)
        cn = dict(x[0] for x in s.getpeercert()['subject'])['commonName']
        s.sendall(b'hello ' + cn.encode() + b'\n')
        s.unwrap().close()
    except Exception:
        c.close()
)";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execlp("python3", "python3", (d + "/srv.py").c_str(), d.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fscanf(out, "%d", &port_), 1) << "the test server did not start";
    fclose(out);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) (void)system(("rm -rf " + dir_).c_str());
  }

  // Connects, runs the handshake and returns the server's greeting.
  Result<std::string> Greeting(const ClientConfig& config) {
    TAMS_ASSIGN_OR_RETURN(auto ctx, ClientContext::Create(config));
    auto deadline = http::Deadline::After(tests::support::Scaled(std::chrono::seconds(10)));
    TAMS_ASSIGN_OR_RETURN(auto tcp, http::DialTcp("127.0.0.1:" + std::to_string(port_), deadline));
    TAMS_ASSIGN_OR_RETURN(auto tls, ctx->Handshake(std::move(tcp), deadline));
    tls->SetDeadline(deadline);
    return http::ReadAll(*tls, 1024);
  }
  std::string Pem(const std::string& name) { return Slurp(dir_ + "/" + name); }

  std::string dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

TEST_F(TlsTest, HandshakeVerifiesThePeerAndPresentsTheClientCertificate) {
  struct Case {
    const char* name;
    std::string ca;  // file name of the anchors; empty: none (the system's store)
    bool client_cert;
    std::string server_name;
    bool insecure;
    std::string want;  // the greeting, or a part of the error
  };
  const Case cases[] = {
      {"ip name", "ca.pem", true, "127.0.0.1", false, "hello kube-admin\n"},
      {"dns name", "ca.pem", true, "localhost", false, "hello kube-admin\n"},
      {"other anchors", "other.pem", true, "127.0.0.1", false, "tls handshake with 127.0.0.1: "},
      {"system store", "", true, "127.0.0.1", false, "tls handshake with 127.0.0.1: "},
      {"wrong ip", "ca.pem", true, "127.0.0.2", false,
       "tls handshake with 127.0.0.2: IP address mismatch"},
      {"wrong host", "ca.pem", true, "kubernetes.test", false,
       "tls handshake with kubernetes.test: hostname mismatch"},
      {"insecure", "", true, "kubernetes.test", true, "hello kube-admin\n"},
      // The server refuses the session without a client certificate (TLS 1.3 reports it on
      // the first read).
      {"no client certificate", "ca.pem", false, "127.0.0.1", false, "tls "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig cfg{.server_name = c.server_name, .insecure_skip_verify = c.insecure};
    if (!c.ca.empty()) cfg.ca_pem = Pem(c.ca);
    if (c.client_cert) {
      cfg.cert_pem = Pem("cli.pem");
      cfg.key_pem = Pem("cli.key");
    }
    Result<std::string> got = Greeting(cfg);
    if (c.want.rfind("hello", 0) == 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
    }
  }
}

TEST_F(TlsTest, CreateRejectsBrokenOrMismatchedPem) {
  struct Case {
    const char* name;
    ClientConfig cfg;
    std::string want;
  };
  const Case cases[] = {
      {"garbage anchors",
       {.ca_pem = "not a certificate"},
       "tls: load certificate authority: no certificate found"},
      {"cut anchors",
       {.ca_pem = Pem("ca.pem").substr(0, 200)},
       "tls: load certificate authority: no certificate found"},
      {"certificate without key",
       {.cert_pem = Pem("cli.pem")},
       "tls: a client certificate needs both the certificate and its key"},
      {"key of another certificate",
       {.ca_pem = Pem("ca.pem"), .cert_pem = Pem("cli.pem"), .key_pem = Pem("srv.key")},
       "tls: the client key does not match its certificate"},
      {"garbage key",
       {.cert_pem = Pem("cli.pem"), .key_pem = "-----BEGIN PRIVATE KEY-----\nx"},
       "tls: load client key: "},
      {"missing anchor file",
       {.ca_file = dir_ + "/none.pem"},
       "tls: cannot load trust anchors " + dir_ + "/none.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = ClientContext::Create(c.cfg);
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().kind(), ErrorKind::kInvalidArgument);
    EXPECT_EQ(ctx.error().message().rfind(c.want, 0), 0u) << ctx.error().message();
    // No key material in the text.
    EXPECT_EQ(ctx.error().message().find("BEGIN"), std::string::npos);
  }
}

}  // namespace
}  // namespace base::tls
