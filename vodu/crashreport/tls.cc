#include "vodu/crashreport/tls.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/http/socket.h"

namespace vodu::crashreport {
namespace {

using base::ErrorKind;
using base::http::Deadline;
using base::http::Stream;

std::string SslReason() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The BIO under the TLS session reads and writes the TCP stream, so its deadlines apply.
BIO_METHOD* StreamBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tams stream");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
      auto* s = static_cast<Stream*>(BIO_get_data(b));
      if (!s->Write(std::string_view(data, static_cast<size_t>(len)))) return -1;
      return len;
    });
    BIO_meth_set_read(m, [](BIO* b, char* buf, int len) -> int {
      auto* s = static_cast<Stream*>(BIO_get_data(b));
      base::Result<size_t> r = s->Read(buf, static_cast<size_t>(len));
      if (!r) return -1;
      return static_cast<int>(*r);
    });
    BIO_meth_set_ctrl(
        m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {}
  ~TlsStream() override { SSL_free(ssl_); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) return static_cast<size_t>(r);
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    return base::Error(ErrorKind::kUnavailable, "tls read: " + SslReason());
  }
  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      int r =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (r <= 0) return base::Error(ErrorKind::kUnavailable, "tls write: " + SslReason());
      data.remove_prefix(static_cast<size_t>(r));
    }
    return base::Ok();
  }
  void Close() override { inner_->Close(); }
  base::Status CloseWrite() override {
    SSL_shutdown(ssl_);
    return base::Ok();
  }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

 private:
  std::unique_ptr<Stream> inner_;
  SSL* ssl_;
};

base::Result<std::unique_ptr<Stream>> DialResolved(const std::string& host, uint16_t port,
                                                   Deadline d) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    return base::Error(ErrorKind::kUnavailable, "resolve " + host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
  base::Error last(ErrorKind::kUnavailable, "resolve " + host + ": no address");
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char ip[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    std::string addr = a->ai_family == AF_INET6 ? "[" + std::string(ip) + "]" : std::string(ip);
    addr += ":" + std::to_string(port);
    base::Result<std::unique_ptr<Stream>> c = base::http::DialTcp(addr, d);
    if (c) return c;
    last = c.error();
    if (d.Passed()) break;
  }
  return last;
}

std::shared_ptr<SSL_CTX> NewContext(const std::string& ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int ok = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                           : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  if (ok != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

}  // namespace

base::http::Dialer TcpNameDialer(std::string host, uint16_t port) {
  return [host, port](Deadline d) { return DialResolved(host, port, d); };
}

base::http::Dialer TlsDialer(std::string host, uint16_t port, std::string ca_file) {
  std::shared_ptr<SSL_CTX> ctx = NewContext(ca_file);
  return [host, port, ctx, ca_file](Deadline d) -> base::Result<std::unique_ptr<Stream>> {
    if (!ctx) {
      return base::Error(ErrorKind::kUnavailable,
                         "tls: cannot load trust anchors" + (ca_file.empty() ? "" : " " + ca_file));
    }
    TAMS_ASSIGN_OR_RETURN(std::unique_ptr<Stream> tcp, DialResolved(host, port, d));
    tcp->SetDeadline(d);
    SSL* ssl = SSL_new(ctx.get());
    if (ssl == nullptr) return base::Error(ErrorKind::kInternal, "tls: " + SslReason());
    BIO* bio = BIO_new(StreamBioMethod());
    BIO_set_data(bio, tcp.get());
    SSL_set_bio(ssl, bio, bio);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
    Stream* raw = tcp.get();
    auto s = std::make_unique<TlsStream>(std::move(tcp), ssl);
    if (SSL_connect(ssl) != 1) {
      long v = SSL_get_verify_result(ssl);
      std::string why = v != X509_V_OK ? X509_verify_cert_error_string(v) : SslReason();
      return base::Error(ErrorKind::kUnavailable, "tls handshake with " + host + ": " + why);
    }
    raw->SetDeadline(Deadline::None());
    return std::unique_ptr<Stream>(std::move(s));
  };
}

}  // namespace vodu::crashreport
