#include "base/tls/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace base::tls {
namespace {

using http::Deadline;
using http::Stream;

// The reason of the last OpenSSL failure on this thread; clears the thread's error queue.
std::string SslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The BIO under a session reads and writes the inner stream, so its deadlines apply.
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
      Result<size_t> r = s->Read(buf, static_cast<size_t>(len));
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

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) return static_cast<size_t>(r);
    if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return size_t{0};
    return Error(ErrorKind::kUnavailable, "tls read: " + SslReason());
  }
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      int r =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (r <= 0) return Error(ErrorKind::kUnavailable, "tls write: " + SslReason());
      data.remove_prefix(static_cast<size_t>(r));
    }
    return Ok();
  }
  void Close() override { inner_->Close(); }
  Status CloseWrite() override {
    SSL_shutdown(ssl_);
    return Ok();
  }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  int NativeHandle() const override { return inner_->NativeHandle(); }

 private:
  std::unique_ptr<Stream> inner_;
  SSL* ssl_;
};

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

BioPtr MemBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Every certificate of a PEM text, in order; fails when there is none or one is broken.
Result<std::vector<X509Ptr>> ReadCerts(const std::string& pem, std::string_view what) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(pem);
  if (!bio) return Error(ErrorKind::kInternal, "tls: " + SslReason());
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  // The loop ends with "no start line" at the end of the text: expected after the last one.
  unsigned long e = ERR_peek_last_error();
  if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE && !out.empty()) {
    ERR_clear_error();
    return out;
  }
  std::string reason = out.empty() ? "no certificate found" : SslReason();
  ERR_clear_error();
  return Error(ErrorKind::kInvalidArgument, "tls: load " + std::string(what) + ": " + reason);
}

bool IsIpLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

struct ClientContext::Impl {
  SSL_CTX* ctx = nullptr;
  std::string server_name;
  bool verify = true;
  ~Impl() { SSL_CTX_free(ctx); }
};

ClientContext::ClientContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientContext::~ClientContext() = default;

Result<std::shared_ptr<const ClientContext>> ClientContext::Create(const ClientConfig& config) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (impl->ctx == nullptr) return Error(ErrorKind::kInternal, "tls: " + SslReason());
  SSL_CTX* ctx = impl->ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  impl->server_name = config.server_name;
  impl->verify = !config.insecure_skip_verify;
  SSL_CTX_set_verify(ctx, impl->verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (impl->verify) {
    if (!config.ca_pem.empty()) {
      TAMS_ASSIGN_OR_RETURN(auto cas, ReadCerts(config.ca_pem, "certificate authority"));
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      for (const X509Ptr& ca : cas) {
        if (X509_STORE_add_cert(store, ca.get()) != 1) {
          return Error(ErrorKind::kInvalidArgument,
                       "tls: load certificate authority: " + SslReason());
        }
      }
    } else {
      int ok = config.ca_file.empty()
                   ? SSL_CTX_set_default_verify_paths(ctx)
                   : SSL_CTX_load_verify_locations(ctx, config.ca_file.c_str(), nullptr);
      if (ok != 1) {
        ERR_clear_error();
        return Error(ErrorKind::kInvalidArgument,
                     "tls: cannot load trust anchors" +
                         (config.ca_file.empty() ? "" : " " + config.ca_file));
      }
    }
  }
  if (!config.cert_pem.empty() || !config.key_pem.empty()) {
    if (config.cert_pem.empty() || config.key_pem.empty()) {
      return Error(ErrorKind::kInvalidArgument,
                   "tls: a client certificate needs both the certificate and its key");
    }
    TAMS_ASSIGN_OR_RETURN(auto chain, ReadCerts(config.cert_pem, "client certificate"));
    if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1) {
      return Error(ErrorKind::kInvalidArgument, "tls: load client certificate: " + SslReason());
    }
    for (size_t i = 1; i < chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
        return Error(ErrorKind::kInvalidArgument, "tls: load client certificate: " + SslReason());
      }
    }
    BioPtr bio = MemBio(config.key_pem);
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The reason only: OpenSSL's texts name no key bytes.
    if (!key) return Error(ErrorKind::kInvalidArgument, "tls: load client key: " + SslReason());
    if (X509_check_private_key(chain[0].get(), key.get()) != 1) {
      ERR_clear_error();
      return Error(ErrorKind::kInvalidArgument,
                   "tls: the client key does not match its certificate");
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
      return Error(ErrorKind::kInvalidArgument, "tls: load client key: " + SslReason());
    }
  }
  return std::shared_ptr<const ClientContext>(new ClientContext(std::move(impl)));
}

Result<std::unique_ptr<Stream>> ClientContext::Handshake(std::unique_ptr<Stream> inner,
                                                         Deadline deadline) const {
  const std::string& name = impl_->server_name;
  inner->SetDeadline(deadline);
  SSL* ssl = SSL_new(impl_->ctx);
  if (ssl == nullptr) return Error(ErrorKind::kInternal, "tls: " + SslReason());
  BIO* bio = BIO_new(StreamBioMethod());
  if (bio == nullptr) {
    SSL_free(ssl);
    return Error(ErrorKind::kInternal, "tls: " + SslReason());
  }
  BIO_set_data(bio, inner.get());
  SSL_set_bio(ssl, bio, bio);
  Stream* raw = inner.get();
  auto s = std::make_unique<TlsStream>(std::move(inner), ssl);
  if (!name.empty()) {
    bool ip = IsIpLiteral(name);
    // SNI carries host names only (RFC 6066).
    if (!ip) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (impl_->verify) {
      int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())
                  : SSL_set1_host(ssl, name.c_str());
      if (ok != 1) {
        return Error(ErrorKind::kInvalidArgument, "tls: bad server name " + name);
      }
    }
  }
  if (SSL_connect(ssl) != 1) {
    long v = SSL_get_verify_result(ssl);
    std::string why = v != X509_V_OK ? X509_verify_cert_error_string(v) : SslReason();
    ERR_clear_error();
    return Error(ErrorKind::kUnavailable, "tls handshake with " + name + ": " + why);
  }
  raw->SetDeadline(Deadline::None());
  return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace base::tls
