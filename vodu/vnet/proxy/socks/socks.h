// File: vodu/vnet/proxy/socks/socks.h
//
// The client side of SOCKS version 5 (RFC 1928) with user-name and password authentication
// (RFC 1929): connect to the proxy over TCP, negotiate, ask it to CONNECT to the destination,
// and hand back the TCP connection, from then on a plain byte stream to the destination.
//
//   socks::Dialer d = socks::NewDialer("tcp", "127.0.0.1:1080");
//   auto up = std::make_shared<socks::UsernamePassword>(socks::UsernamePassword{"u", "p"});
//   d.AuthMethods = {socks::kAuthMethodNotRequired, socks::kAuthMethodUsernamePassword};
//   d.Authenticate = [up](Context* c, base::http::Stream& s, socks::AuthMethod m) {
//     return up->Authenticate(c, s, m);
//   };
//   TAMS_ASSIGN_OR_RETURN(auto conn, d.DialContext(ctx.get(), "tcp", "203.0.113.7:443"));
//
// Errors: every failure of a dial is an operation error whose text is "socks connect", the
// network, the proxy's address, "->", the destination's address, ": " and the cause (addresses
// left out when the destination does not split); kind and errno are the cause's, so a refused
// proxy port still reads ECONNREFUSED. The causes are the texts of the exchange below
// ("unexpected protocol version 4", "no acceptable authentication methods", "unknown error
// connection refused", "username/password authentication failed", "FQDN too long", ...).
//
// Cancellation: the context's deadline bounds the whole exchange; cancelling the context
// closes the connection to the proxy, which ends a blocked exchange at once.
//
// Thread safety: a Dialer is read-only after set-up and may serve any number of dials at once.
#ifndef TAMS_VODU_VNET_PROXY_SOCKS_SOCKS_H_
#define TAMS_VODU_VNET_PROXY_SOCKS_SOCKS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/stream.h"
#include "vodu/vnet/proxy/context.h"

namespace vodu::vnet::proxy::socks {

enum class Command : uint8_t { kConnect = 1, kBind = 2 };
std::string CommandString(Command c);

using AuthMethod = uint8_t;
inline constexpr AuthMethod kAuthMethodNotRequired = 0x00;
inline constexpr AuthMethod kAuthMethodUsernamePassword = 0x02;
inline constexpr AuthMethod kAuthMethodNoAcceptableMethods = 0xff;

using Reply = uint8_t;
std::string ReplyString(Reply r);

// A SOCKS address: a name or an IP (4 or 16 bytes), and a port.
struct Addr {
  std::string Name;
  std::vector<uint8_t> IP;
  int Port = 0;
  std::string Network() const { return "socks"; }
  std::string String() const;
};

// The connection to the proxy after a successful CONNECT, with the address the proxy reported.
class Conn final : public base::http::Stream {
 public:
  Conn(std::unique_ptr<base::http::Stream> inner, Addr bound)
      : inner_(std::move(inner)), bound_(std::move(bound)) {}
  const Addr& BoundAddr() const { return bound_; }
  // The TCP connection underneath.
  std::unique_ptr<base::http::Stream> Release() { return std::move(inner_); }

  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  base::Status Write(std::string_view d) override { return inner_->Write(d); }
  void Close() override { inner_->Close(); }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  void SetReadDeadline(base::http::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(base::http::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  int NativeHandle() const override { return inner_->NativeHandle(); }

 private:
  std::unique_ptr<base::http::Stream> inner_;
  Addr bound_;
};

struct UsernamePassword {
  std::string Username;
  std::string Password;
  // The sub-negotiation for the method the proxy chose (none for 0x00).
  base::Status Authenticate(Context* ctx, base::http::Stream& conn, AuthMethod method) const;
};

using ProxyDialFunc = std::function<base::Result<std::unique_ptr<base::http::Stream>>(
    Context* ctx, const std::string& network, const std::string& address)>;
using AuthenticateFunc =
    std::function<base::Status(Context* ctx, base::http::Stream& conn, AuthMethod method)>;

struct Dialer {
  Command cmd = Command::kConnect;
  std::string proxyNetwork;
  std::string proxyAddress;
  // Reaches the proxy; the host's TCP dialer when empty.
  ProxyDialFunc ProxyDial;
  std::vector<AuthMethod> AuthMethods;
  AuthenticateFunc Authenticate;

  // A `Conn` after a successful CONNECT.
  base::Result<std::unique_ptr<Conn>> DialContext(Context* ctx, const std::string& network,
                                                  const std::string& address) const;
  // The exchange over a connection the caller holds (and keeps, also on failure).
  base::Result<Addr> DialWithConn(Context* ctx, base::http::Stream& conn,
                                  const std::string& network, const std::string& address) const;
  // With the background context; the plain connection to the proxy.
  base::Result<std::unique_ptr<base::http::Stream>> Dial(const std::string& network,
                                                         const std::string& address) const;

  // Internal, visible for tests.
  base::Result<Addr> connect(Context* ctx, base::http::Stream& conn,
                             const std::string& address) const;
};

Dialer NewDialer(std::string network, std::string address);

// Splits "host:port" at the last colon (brackets removed) with a port of 1 to 65535.
base::Status splitHostPort(std::string_view address, std::string* host, int* port);

// Dials "host:port" over TCP under the context: a numeric host directly, a name through the
// system's resolver (each address in turn). Errors carry the errno of the last attempt.
base::Result<std::unique_ptr<base::http::Stream>> DialTcpContext(Context* ctx,
                                                                 const std::string& address);

}  // namespace vodu::vnet::proxy::socks

#endif  // TAMS_VODU_VNET_PROXY_SOCKS_SOCKS_H_
