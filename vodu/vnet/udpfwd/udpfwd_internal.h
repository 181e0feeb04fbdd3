// File: vodu/vnet/udpfwd/udpfwd_internal.h
//
// The parts of the UDP forwarding below its interface, exposed for its own tests: the address
// helpers, the client key, the flow registry's entries, and the two kinds of relay side (a host
// UDP socket, a stack UDP connection) with the outcome of one non-blocking read or write.
// Not part of the package's interface.
//
// Thread safety: the helpers are pure functions; a side belongs to the relay's task once it is
// registered (its readiness callback may come from any thread).
#ifndef TAMS_VODU_VNET_UDPFWD_UDPFWD_INTERNAL_H_
#define TAMS_VODU_VNET_UDPFWD_UDPFWD_INTERNAL_H_

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "pkg/waiter/waiter.h"
#include "vodu/vnet/stackconn/udp.h"
#include "vodu/vnet/udpfwd/udpfwd.h"

namespace vodu::vnet::udpfwd::internal {

// ---- Addresses -------------------------------------------------------------------------------

// `text` as a literal address and port: "192.0.2.1:53", "[2001:db8::1]:53". The port is decimal;
// with `services`, a service name ("domain") is looked up for UDP too. An IPv4-mapped IPv6
// address keeps its 16 bytes. Errors: kInvalidArgument naming the text.
base::Result<UDPAddr> ParseAddrPort(std::string_view text, bool services = false);

// 4 bytes, or 16 bytes of the form ::ffff:a.b.c.d.
bool HasIPv4Form(const UDPAddr& a);
bool IsMapped(const UDPAddr& a);
// 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool IsLoopback(const UDPAddr& a);
// The 4-byte form of an IPv4-mapped address; other addresses as they are.
UDPAddr Unmapped(const UDPAddr& a);

// The host forward's choice for a client: an IPv4-mapped client (as a dual-stack socket reports
// an IPv4 peer) goes to the IPv6 target, any other client with an IPv4 form to the IPv4 target,
// every other client to the IPv6 target.
const UDPAddr& ChooseTarget(const UDPAddr& client, const UDPAddr& target4, const UDPAddr& target6);

// Socket addresses and back: 4 bytes are AF_INET, 16 bytes AF_INET6.
socklen_t ToSockaddr(const UDPAddr& a, sockaddr_storage* ss);
UDPAddr FromSockaddr(const sockaddr_storage& ss);

// ---- Keys and the flow registry --------------------------------------------------------------

// A client (or host socket) address as a map key: 4-byte and 16-byte forms of one IPv4 address
// are different keys.
struct connTrackKey {
  std::array<uint8_t, 16> IP{};
  uint8_t Len = 0;
  uint16_t Port = 0;
  static connTrackKey Of(const UDPAddr& a);
  // Member by member, as the defaulted comparison orders them (libc++ 16 has no <=> for
  // std::array).
  friend std::strong_ordering operator<=>(const connTrackKey& a, const connTrackKey& b) {
    if (int c = std::memcmp(a.IP.data(), b.IP.data(), a.IP.size()); c != 0) return c <=> 0;
    if (a.Len != b.Len) return a.Len <=> b.Len;
    return a.Port <=> b.Port;
  }
  friend bool operator==(const connTrackKey&, const connTrackKey&) = default;
};

// Registers `local` (a host socket's local address; an IPv4-mapped one under its IPv4 form,
// which is what the host's ICMP messages quote) as belonging to the guest flow `client`, for
// `owner` (a token of the registering connection).
void RegisterExternalConn(const UDPAddr& local, const UDPAddr& client, uint64_t owner);
// Forgets `local` when `owner` still holds it (a newer flow that took it over keeps it).
void ForgetExternalConn(const UDPAddr& local, uint64_t owner);
// Entries in the registry, for tests.
size_t ExternalConnsForTesting();

// ---- Sides -----------------------------------------------------------------------------------

// What one attempt to move a datagram gave.
enum class IoStatus {
  kOk,      // a datagram moved
  kEmpty,   // nothing to read now
  kDrop,    // the datagram was lost: no room now, or a report about an earlier datagram (an ICMP
            // refused or unreachable) took its place; nothing is wrong with the side
  kEnd,     // the side was closed
  kFailed,  // the side failed (the error says why)
};

struct ReadOutcome {
  IoStatus status = IoStatus::kEmpty;
  size_t n = 0;
  UDPAddr from;
  std::optional<base::Error> error;
};

struct WriteOutcome {
  IoStatus status = IoStatus::kOk;
  std::optional<base::Error> error;
};

// Whether an errno of a UDP socket call reports an ICMP message about an earlier datagram.
bool IsICMPReport(int err);

// Where sides report readiness: the relay's event loop, which watches host sockets and takes
// the reports of stack connections (whose waiter queues call from the stack's tasks).
class Readiness {
 public:
  // The relay's task only: `fd` is watched for input (level-triggered) for the side `token`.
  virtual base::Status WatchFd(int fd, uint64_t token) = 0;
  virtual void UnwatchFd(int fd) = 0;
  // Any thread; must not block.
  virtual void PostReady(uint64_t token) = 0;

 protected:
  ~Readiness() = default;
};

// One end of a relay: the listening side of a proxy or the connection of one of its clients.
class Side {
 public:
  virtual ~Side() = default;
  // One datagram into `buf`, without waiting.
  virtual ReadOutcome Read(std::span<uint8_t> buf) = 0;
  // One datagram to `to`, or to the connected peer when `to` is null, without waiting.
  virtual WriteOutcome Write(std::span<const uint8_t> data, const UDPAddr* to) = 0;
  virtual std::optional<UDPAddr> LocalAddr() const = 0;
  // Starts or stops the readiness reports to `r` under `token` (the relay's task only). `r`
  // must outlive the attachment.
  virtual base::Status Attach(Readiness* r, uint64_t token) = 0;
  virtual void Detach() = 0;
  virtual void Close() = 0;
  // A stack side reports readiness once per drain: the relay takes the report before reading
  // and asks for another when it stops before the side is empty.
  virtual void TakeReadyReport() {}
  virtual void RequestReadyReport() {}
};

// A non-blocking host UDP socket, watched by the relay's event loop.
class HostSide final : public Side {
 public:
  // `fd` must be a non-blocking UDP socket; `recverr`: it has IP_RECVERR / IPV6_RECVERR on.
  HostSide(base::UniqueFd fd, bool recverr);
  ~HostSide() override;

  ReadOutcome Read(std::span<uint8_t> buf) override;
  WriteOutcome Write(std::span<const uint8_t> data, const UDPAddr* to) override;
  std::optional<UDPAddr> LocalAddr() const override;
  base::Status Attach(Readiness* r, uint64_t token) override;
  void Detach() override;
  void Close() override;

  int fd() const { return fd_.get(); }
  bool recverr() const { return recverr_; }
  int family() const { return family_; }
  // Sets the unicast TTL (IPv4 form of the local address) or hop limit; errno on failure.
  base::Status SetTTL(uint8_t ttl);
  // Drops what is left on the error queue (at most `max` entries).
  void DrainErrorQueue(int max);

 private:
  base::UniqueFd fd_;
  const bool recverr_;
  int family_ = AF_UNSPEC;
  Readiness* ready_ = nullptr;  // while attached
};

// A stack UDP connection, whose waiter queue reports readiness to the relay.
class StackSide final : public Side, private pkg::waiter::EventListener {
 public:
  explicit StackSide(std::unique_ptr<stackconn::UDPConn> c);
  ~StackSide() override;

  ReadOutcome Read(std::span<uint8_t> buf) override;
  // Always to the connected peer: both kinds of stack side are connected endpoints.
  WriteOutcome Write(std::span<const uint8_t> data, const UDPAddr* to) override;
  std::optional<UDPAddr> LocalAddr() const override { return c_->LocalAddr(); }
  base::Status Attach(Readiness* r, uint64_t token) override;
  void Detach() override;
  void Close() override { c_->Close(); }
  void TakeReadyReport() override { queued_.store(false); }
  void RequestReadyReport() override;

  stackconn::UDPConn* conn() const { return c_.get(); }

 private:
  void NotifyEvent(pkg::waiter::EventMask events) override;

  const std::unique_ptr<stackconn::UDPConn> c_;
  pkg::waiter::Entry entry_;
  Readiness* ready_ = nullptr;  // while attached
  uint64_t token_ = 0;
  std::atomic<bool> queued_{false};  // a readiness report is on its way to the relay
};

// A host UDP socket for a guest flow to `target`, bound to the unspecified address with local
// port `port` (a port the host chooses when that one is taken or not allowed) and connected to
// `target`. `recverr` turns on the error queue. Errors: "dial udp <target>: <call>: <errno>".
base::Result<std::unique_ptr<HostSide>> DialHost(const UDPAddr& target, uint16_t port,
                                                 bool recverr);

}  // namespace vodu::vnet::udpfwd::internal

#endif  // TAMS_VODU_VNET_UDPFWD_UDPFWD_INTERNAL_H_
