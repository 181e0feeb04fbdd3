// File: pkg/tcpip/endpoint.h
//
// The contract between the stack and its users for one communication endpoint (a socket): the
// `Endpoint` interface with the records its operations take and return, the option types, and
// `SocketOptions`, the per-endpoint option block every transport endpoint embeds and that tells
// its owner when certain options change. Also the socket error queue, the process-wide set of
// dangling endpoints and a writer over a byte slice.
//
//   tcpip::ErrorOr<tcpip::ReadResult> r = ep->Read(writer, tcpip::ReadOptions{});
//   if (!r && r.error() == tcpip::ErrWouldBlock) { /* wait on the endpoint's waiter queue */ }
//
//   tcpip::KeepaliveIdleOption idle;
//   idle.value = std::chrono::seconds(60);
//   tcpip::Error err = ep->SetSockOpt(idle);
//
//   // In a transport endpoint:
//   so_.InitHandler(this, stack, tcpip::GetStackSendBufferLimits,
//   tcpip::GetStackReceiveBufferLimits); so_.SetKeepAlive(true);    // stores, then calls
//   this->OnKeepAliveSet(true) outside any lock
//
// Contract:
// - Operations report failure with an `Error` kind (or none), never by exceptions.
// - Option records are filled in place by `GetSockOpt`; an endpoint recognises an option by its
//   type (dynamic_cast) and answers `ErrUnknownProtocolOption` for the ones it does not support.
// - In `SocketOptions` every boolean option, the bound device, both buffer sizes and rcvlowat are
//   single atomic words: readers never lock; setters store first and then notify the handler on
//   the caller's thread, outside any lock (the handler sees the new value and must not call the
//   same setter back). The error queue and the linger setting each have their own lock.
// - A `SockError` owns its payload view.
//
// Thread safety: `SocketOptions` may be used from any thread after `InitHandler`.
#ifndef TAMS_PKG_TCPIP_ENDPOINT_H_
#define TAMS_PKG_TCPIP_ENDPOINT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/buffer/view.h"
#include "pkg/io/io.h"
#include "pkg/sync/mutex.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/errors.h"
#include "pkg/waiter/waiter.h"

namespace pkg::tcpip {

class Endpoint;

// Marker classes that only the stack's own records implement.
class EndpointInfo {
 public:
  virtual ~EndpointInfo() = default;
  virtual bool IsEndpointInfo() const { return true; }
};
class EndpointStats {
 public:
  virtual ~EndpointStats() = default;
  virtual bool IsEndpointStats() const { return true; }
};

// The source of a Write: how many bytes remain, and a reader of them.
class Payloader : public io::Reader {
 public:
  virtual int64_t Len() = 0;
};

class PacketOwner {
 public:
  virtual ~PacketOwner() = default;
  virtual uint32_t KUID() = 0;
  virtual uint32_t KGID() = 0;
};

// Option families. An option type belongs to a family by deriving from its marker.
struct GettableSocketOption {
  virtual ~GettableSocketOption() = default;
};
struct SettableSocketOption {
  virtual ~SettableSocketOption() = default;
};
struct GettableTransportProtocolOption {
  virtual ~GettableTransportProtocolOption() = default;
};
struct SettableTransportProtocolOption {
  virtual ~SettableTransportProtocolOption() = default;
};
struct GettableNetworkProtocolOption {
  virtual ~GettableNetworkProtocolOption() = default;
};
struct SettableNetworkProtocolOption {
  virtual ~SettableNetworkProtocolOption() = default;
};
// Stack-wide options passed to `StackHandler::Option`.
struct StackOption {
  virtual ~StackOption() = default;
};

struct SocketOptionGS : GettableSocketOption, SettableSocketOption {};
struct ProtocolOptionAll : GettableSocketOption,
                           SettableSocketOption,
                           GettableTransportProtocolOption,
                           SettableTransportProtocolOption {};
struct TransportProtocolOptionGS : GettableTransportProtocolOption,
                                   SettableTransportProtocolOption {};

struct AddMembershipOption : SettableSocketOption {
  NICID nic = 0;
  Address interface_addr;
  Address multicast_addr;
};
struct RemoveMembershipOption : SettableSocketOption {
  NICID nic = 0;
  Address interface_addr;
  Address multicast_addr;
};
struct MulticastInterfaceOption : SocketOptionGS {
  NICID nic = 0;
  Address interface_addr;
};
struct OriginalDestinationOption : GettableSocketOption {
  FullAddress addr;
};
// One bit per ICMPv6 type.
struct ICMPv6Filter : SocketOptionGS {
  uint32_t deny_type[8] = {};
  bool ShouldDeny(uint8_t type) const { return (deny_type[type / 32] >> (type % 32)) & 1; }
};
struct KeepaliveIdleOption : SocketOptionGS {
  Duration value{0};
};
struct KeepaliveIntervalOption : SocketOptionGS {
  Duration value{0};
};
struct TCPUserTimeoutOption : SocketOptionGS {
  Duration value{0};
};
struct TCPDeferAcceptOption : SocketOptionGS {
  Duration value{0};
};
struct SocketDetachFilterOption : SettableSocketOption {
  int value = 0;
};

using EndpointState = uint8_t;
using CongestionControlState = int;

struct TCPInfoOption : GettableSocketOption {
  Duration rtt{0};
  Duration rtt_var{0};
  Duration rto{0};
  EndpointState state = 0;
  CongestionControlState cc_state = 0;
  uint32_t snd_cwnd = 0;
  uint32_t snd_ssthresh = 0;
  bool reorder_seen = false;
};
struct TCPLingerTimeoutOption : ProtocolOptionAll {
  Duration value{0};
};
struct TCPMaxRTOOption : ProtocolOptionAll {
  Duration value{0};
};
struct TCPMinRTOOption : ProtocolOptionAll {
  Duration value{0};
};
struct TCPTimeWaitTimeoutOption : ProtocolOptionAll {
  Duration value{0};
};
struct TCPMaxRetriesOption : ProtocolOptionAll {
  uint64_t value = 0;
};
struct TCPSynRetriesOption : ProtocolOptionAll {
  uint8_t value = 0;
};
struct TCPTimeWaitReuseOption : ProtocolOptionAll {
  uint8_t value = 0;
};
struct CongestionControlOption : ProtocolOptionAll {
  std::string value;
};
struct TCPAvailableCongestionControlOption : TransportProtocolOptionGS {
  std::string value;
};
struct TCPAlwaysUseSynCookies : TransportProtocolOptionGS {
  bool value = false;
};
struct TCPDelayEnabled : TransportProtocolOptionGS {
  bool value = false;
};
struct TCPModerateReceiveBufferOption : TransportProtocolOptionGS {
  bool value = false;
};
struct TCPSACKEnabled : TransportProtocolOptionGS {
  bool value = false;
};
struct TCPRecovery : TransportProtocolOptionGS {
  int32_t value = 0;
};
struct TCPReceiveBufferSizeRangeOption : TransportProtocolOptionGS {
  int min = 0, default_size = 0, max = 0;
};
struct TCPSendBufferSizeRangeOption : TransportProtocolOptionGS {
  int min = 0, default_size = 0, max = 0;
};
struct DefaultTTLOption : GettableNetworkProtocolOption, SettableNetworkProtocolOption {
  uint8_t value = 0;
};
struct SendBufferSizeOption : StackOption {
  int64_t min = 0, default_size = 0, max = 0;
};
struct ReceiveBufferSizeOption : StackOption {
  int64_t min = 0, default_size = 0, max = 0;
};

// An integer option's number; the transports define which they accept.
using SockOptInt = int;

struct LingerOption {
  bool enabled = false;
  Duration timeout{0};
  friend bool operator==(const LingerOption&, const LingerOption&) = default;
};

// Bits of a shutdown.
using ShutdownFlags = int;
inline constexpr ShutdownFlags ShutdownRead = 1;
inline constexpr ShutdownFlags ShutdownWrite = 2;

using PacketType = uint8_t;

struct IPPacketInfo {
  NICID nic = 0;
  Address local_addr;
  Address destination_addr;
};
struct IPv6PacketInfo {
  Address addr;
  NICID nic = 0;
};
struct LinkPacketInfo {
  NetworkProtocolNumber protocol = 0;
  PacketType pkt_type = 0;
};

// The origin of a queued socket error.
enum class SockErrOrigin : uint8_t { kNone = 0, kLocal = 1, kICMPv4 = 2, kICMPv6 = 3 };
inline bool IsICMPErr(SockErrOrigin o) {
  return o == SockErrOrigin::kICMPv4 || o == SockErrOrigin::kICMPv6;
}

struct SockErrorCause {
  uint8_t code = 0;
  uint32_t info = 0;
  SockErrOrigin origin = SockErrOrigin::kNone;
  uint8_t type = 0;
};

// A local error's cause: origin local, type and code 0, `info` as given.
inline SockErrorCause LocalSockError(uint32_t info) {
  return SockErrorCause{0, info, SockErrOrigin::kLocal, 0};
}

struct ViewReleaser {
  void operator()(buffer::View* v) const {
    if (v != nullptr) v->Release();
  }
};
using OwnedView = std::unique_ptr<buffer::View, ViewReleaser>;

// One entry of the socket error queue.
class SocketOptions;
struct SockError;

// The links of the error queue an error is on, kept by that queue under its lock. Copying or
// moving an error never copies its links: the copy is on no queue.
struct SockErrorLinks {
  SockErrorLinks() = default;
  SockErrorLinks(const SockErrorLinks&) {}
  SockErrorLinks& operator=(const SockErrorLinks&) { return *this; }
  void Reset() {
    next = prev = nullptr;
    queue = nullptr;
  }

  SockError* next = nullptr;
  SockError* prev = nullptr;
  const SocketOptions* queue = nullptr;  // the queue the error is on, or none
};

struct SockError {
  Error err;
  SockErrorCause cause;
  OwnedView payload;  // the packet or data that caused the error; may be empty
  FullAddress dst;
  FullAddress offender;  // the reporting node; empty for local errors
  NetworkProtocolNumber net_proto = 0;
  SockErrorLinks queue_links;  // owned by the queue the error is on
};

struct ReceivableControlMessages {
  WallTime timestamp{};
  bool has_inq = false;
  int32_t inq = 0;
  bool has_tos = false;
  uint8_t tos = 0;
  bool has_ttl = false;
  uint8_t ttl = 0;
  bool has_hop_limit = false;
  uint8_t hop_limit = 0;
  bool has_timestamp = false;
  bool has_tclass = false;
  uint32_t tclass = 0;
  bool has_ip_packet_info = false;
  IPPacketInfo packet_info;
  bool has_ipv6_packet_info = false;
  IPv6PacketInfo ipv6_packet_info;
  bool has_original_dst_address = false;
  FullAddress original_dst_address;
  std::shared_ptr<SockError> sock_err;
};

struct SendableControlMessages {
  bool has_ttl = false;
  uint8_t ttl = 0;
  bool has_hop_limit = false;
  uint8_t hop_limit = 0;
  bool has_ipv6_packet_info = false;
  IPv6PacketInfo ipv6_packet_info;
};

struct ReadOptions {
  bool peek = false;  // leave the data queued
  bool need_remote_addr = false;
  bool need_link_packet_info = false;
};

struct ReadResult {
  int count = 0;  // bytes copied
  int total = 0;  // bytes the message held
  ReceivableControlMessages control_messages;
  FullAddress remote_addr;
  LinkPacketInfo link_packet_info;
};

struct WriteOptions {
  const FullAddress* to = nullptr;  // the destination of a datagram, or none
  bool more = false;
  bool end_of_record = false;
  bool atomic = false;
  SendableControlMessages control_messages;
};

// What an option block may ask of the stack.
class StackHandler {
 public:
  virtual ~StackHandler() = default;
  // Fills a stack-wide option record in place.
  virtual Error Option(StackOption& option) = 0;
  virtual Error TransportProtocolOption(TransportProtocolNumber proto,
                                        GettableTransportProtocolOption& option) = 0;
};

// The owner of a SocketOptions block, told about option changes.
class SocketOptionsHandler {
 public:
  virtual ~SocketOptionsHandler() = default;
  virtual bool HasNIC(int32_t id) = 0;
  virtual Error LastError() = 0;
  virtual void OnCorkOptionSet(bool v) = 0;
  virtual void OnDelayOptionSet(bool v) = 0;
  virtual void OnKeepAliveSet(bool v) = 0;
  virtual void OnReuseAddressSet(bool v) = 0;
  virtual void OnReusePortSet(bool v) = 0;
  // Returns the size to store and an optional action to run after the store.
  virtual std::pair<int64_t, std::function<void()>> OnSetReceiveBufferSize(int64_t size,
                                                                           int64_t old_size) = 0;
  // Returns the size to store.
  virtual int64_t OnSetSendBufferSize(int64_t size) = 0;
  virtual void UpdateLastError(Error err) = 0;
  virtual void WakeupWriters() = 0;
};

// The handler that does nothing.
class DefaultSocketOptionsHandler : public SocketOptionsHandler {
 public:
  bool HasNIC(int32_t) override { return false; }
  Error LastError() override { return {}; }
  void OnCorkOptionSet(bool) override {}
  void OnDelayOptionSet(bool) override {}
  void OnKeepAliveSet(bool) override {}
  void OnReuseAddressSet(bool) override {}
  void OnReusePortSet(bool) override {}
  std::pair<int64_t, std::function<void()>> OnSetReceiveBufferSize(int64_t size, int64_t) override {
    return {size, nullptr};
  }
  int64_t OnSetSendBufferSize(int64_t size) override { return size; }
  void UpdateLastError(Error) override {}
  void WakeupWriters() override {}
};

using SendBufferLimitsFunc = std::function<SendBufferSizeOption(StackHandler*)>;
using ReceiveBufferLimitsFunc = std::function<ReceiveBufferSizeOption(StackHandler*)>;

// The stack's limits; an error from the stack is a fatal fault.
SendBufferSizeOption GetStackSendBufferLimits(StackHandler* s);
ReceiveBufferSizeOption GetStackReceiveBufferLimits(StackHandler* s);

// The boolean options: X(Getter/Setter suffix, field).
#define PKG_TCPIP_BOOL_OPTIONS(X)                             \
  X(Broadcast, broadcast_enabled_)                            \
  X(PassCred, pass_cred_enabled_)                             \
  X(NoChecksum, no_checksum_enabled_)                         \
  X(MulticastLoop, multicast_loop_enabled_)                   \
  X(ReceiveTOS, receive_tos_enabled_)                         \
  X(ReceiveTTL, receive_ttl_enabled_)                         \
  X(ReceiveHopLimit, receive_hop_limit_enabled_)              \
  X(ReceiveTClass, receive_tclass_enabled_)                   \
  X(ReceivePacketInfo, receive_packet_info_enabled_)          \
  X(IPv6ReceivePacketInfo, receive_ipv6_packet_info_enabled_) \
  X(HeaderIncluded, hdr_included_enabled_)                    \
  X(V6Only, v6_only_enabled_)                                 \
  X(QuickAck, quick_ack_enabled_)                             \
  X(ReceiveOriginalDstAddress, receive_original_dst_address_)

// The boolean options whose setter notifies the handler: X(suffix, field, notification).
#define PKG_TCPIP_NOTIFYING_BOOL_OPTIONS(X)                  \
  X(ReuseAddress, reuse_address_enabled_, OnReuseAddressSet) \
  X(ReusePort, reuse_port_enabled_, OnReusePortSet)          \
  X(KeepAlive, keep_alive_enabled_, OnKeepAliveSet)          \
  X(DelayOption, delay_option_enabled_, OnDelayOptionSet)    \
  X(CorkOption, cork_option_enabled_, OnCorkOptionSet)

class SocketOptions {
 public:
  SocketOptions() = default;
  ~SocketOptions() { PurgeErrQueue(); }
  SocketOptions(const SocketOptions&) = delete;
  SocketOptions& operator=(const SocketOptions&) = delete;

  // Called once by the owner at creation, before any other operation.
  void InitHandler(SocketOptionsHandler* handler, StackHandler* stack_handler,
                   SendBufferLimitsFunc send_limits, ReceiveBufferLimitsFunc receive_limits);

#define PKG_TCPIP_BOOL_ACCESSORS(Name, field)          \
  bool Get##Name() const { return field.load() != 0; } \
  void Set##Name(bool v) { field.exchange(v ? 1 : 0); }
  PKG_TCPIP_BOOL_OPTIONS(PKG_TCPIP_BOOL_ACCESSORS)
#undef PKG_TCPIP_BOOL_ACCESSORS

#define PKG_TCPIP_NOTIFYING_ACCESSORS(Name, field, notify) \
  bool Get##Name() const { return field.load() != 0; }     \
  void Set##Name(bool v) {                                 \
    field.exchange(v ? 1 : 0);                             \
    handler_->notify(v);                                   \
  }
  PKG_TCPIP_NOTIFYING_BOOL_OPTIONS(PKG_TCPIP_NOTIFYING_ACCESSORS)
#undef PKG_TCPIP_NOTIFYING_ACCESSORS

  bool GetIPv4RecvError() const { return ipv4_recv_err_enabled_.load() != 0; }
  // Turning it off empties the error queue.
  void SetIPv4RecvError(bool v);
  bool GetIPv6RecvError() const { return ipv6_recv_err_enabled_.load() != 0; }
  void SetIPv6RecvError(bool v);

  bool GetOutOfBandInline() const { return true; }
  void SetOutOfBandInline(bool) {}

  void SetLastError(Error err) { handler_->UpdateLastError(err); }
  Error GetLastError() { return handler_->LastError(); }

  LingerOption GetLinger();
  void SetLinger(const LingerOption& l);

  NICID GetBindToDevice() const { return bind_to_device_.load(); }
  // 0 always unbinds; another id must be known to the handler, else ErrUnknownDevice.
  Error SetBindToDevice(NICID id);

  int64_t GetSendBufferSize() const { return send_buffer_size_.load(); }
  int64_t GetReceiveBufferSize() const { return receive_buffer_size_.load(); }
  // {min, max} of the owner's limits.
  std::pair<int64_t, int64_t> SendBufferLimits();
  std::pair<int64_t, int64_t> ReceiveBufferLimits();
  void SetSendBufferSize(int64_t size, bool notify);
  void SetReceiveBufferSize(int64_t size, bool notify);

  int32_t GetRcvlowat() const { return 1; }
  Error SetRcvlowat(int32_t v) {
    rcvlowat_.store(v);
    return {};
  }

  // The error queue, oldest first. An error is on one queue at most: queueing one that is
  // already on a queue queues a copy of it (its payload shared, not copied).
  void QueueErr(std::shared_ptr<SockError> err);
  std::shared_ptr<SockError> PeekErr();
  std::shared_ptr<SockError> DequeueErr();
  void QueueLocalErr(Error err, NetworkProtocolNumber net, uint32_t info, const FullAddress& dst,
                     OwnedView payload);

 private:
  friend struct pkg::state::TypeOfImpl<SocketOptions>;  // its saved-state record
  void PurgeErrQueue();
  void PushErrLocked(std::shared_ptr<SockError> err) TAMS_REQUIRES(err_queue_mu_);

  SocketOptionsHandler* handler_ = nullptr;
  StackHandler* stack_handler_ = nullptr;

#define PKG_TCPIP_BOOL_FIELD(Name, field, ...) std::atomic<uint32_t> field{0};
  PKG_TCPIP_BOOL_OPTIONS(PKG_TCPIP_BOOL_FIELD)
  PKG_TCPIP_NOTIFYING_BOOL_OPTIONS(PKG_TCPIP_BOOL_FIELD)
#undef PKG_TCPIP_BOOL_FIELD
  std::atomic<uint32_t> ipv4_recv_err_enabled_{0};
  std::atomic<uint32_t> ipv6_recv_err_enabled_{0};

  sync::Mutex err_queue_mu_;
  // A list, not a deque: a deque allocates a block when it is made, and every endpoint has one
  // of these queues, which almost all of them never use.
  std::list<std::shared_ptr<SockError>> err_queue_ TAMS_GUARDED_BY(err_queue_mu_);

  std::atomic<int32_t> bind_to_device_{0};
  SendBufferLimitsFunc get_send_buffer_limits_;
  std::atomic<int64_t> send_buffer_size_{0};
  ReceiveBufferLimitsFunc get_receive_buffer_limits_;
  std::atomic<int64_t> receive_buffer_size_{0};

  sync::Mutex mu_;
  LingerOption linger_ TAMS_GUARDED_BY(mu_);
  std::atomic<int32_t> rcvlowat_{0};
};

// A communication endpoint (socket). The transport layer implements it.
class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Ends the endpoint at once, without a graceful close.
  virtual void Abort() = 0;
  // Takes one completed connection of a listening endpoint; ErrWouldBlock when none is ready.
  // `peer`, when given, receives the peer's address. The queue is the new endpoint's.
  struct Accepted {
    std::shared_ptr<Endpoint> endpoint;
    waiter::Queue* queue = nullptr;
  };
  virtual ErrorOr<Accepted> Accept(FullAddress* peer) = 0;
  virtual Error Bind(const FullAddress& addr) = 0;
  // Releases the endpoint; connection-oriented endpoints close gracefully.
  virtual void Close() = 0;
  // ErrConnectStarted when the attempt continues in the background.
  virtual Error Connect(const FullAddress& addr) = 0;
  virtual Error Disconnect() = 0;
  virtual ErrorOr<FullAddress> GetLocalAddress() = 0;
  virtual ErrorOr<FullAddress> GetRemoteAddress() = 0;
  virtual Error GetSockOpt(GettableSocketOption& opt) = 0;
  virtual ErrorOr<int> GetSockOptInt(SockOptInt opt) = 0;
  virtual EndpointInfo* Info() = 0;
  virtual Error LastError() = 0;
  virtual Error Listen(int backlog) = 0;
  // How much the reader consumed, for receive-buffer auto-tuning.
  virtual void ModerateRecvBuf(int copied) = 0;
  // Copies received data into `dst`.
  virtual ErrorOr<ReadResult> Read(io::Writer& dst, const ReadOptions& opts) = 0;
  virtual waiter::EventMask Readiness(waiter::EventMask mask) = 0;
  virtual void SetOwner(PacketOwner* owner) = 0;
  virtual Error SetSockOpt(SettableSocketOption& opt) = 0;
  virtual Error SetSockOptInt(SockOptInt opt, int v) = 0;
  virtual Error Shutdown(ShutdownFlags flags) = 0;
  virtual SocketOptions* GetSocketOptions() = 0;
  virtual uint32_t State() = 0;
  virtual EndpointStats* Stats() = 0;
  // Sends data taken from the payloader; returns the bytes written.
  virtual ErrorOr<int64_t> Write(Payloader& p, const WriteOptions& opts) = 0;
};

// The process-wide set of endpoints that the application closed while their connection still
// runs down; holding them here keeps them alive until the transport deletes them.
void AddDanglingEndpoint(std::shared_ptr<Endpoint> ep);
void DeleteDanglingEndpoint(Endpoint* ep);
std::vector<std::shared_ptr<Endpoint>> GetDanglingEndpoints();

// A writer over a byte slice: copies what fits and advances; kShortWrite when not all fit.
class SliceWriter : public io::Writer {
 public:
  explicit SliceWriter(std::span<uint8_t> dst) : dst_(dst) {}
  io::IoResult Write(std::span<const uint8_t> data) override;
  std::span<uint8_t> remaining() const { return dst_; }

 private:
  std::span<uint8_t> dst_;
};

}  // namespace pkg::tcpip

#endif  // TAMS_PKG_TCPIP_ENDPOINT_H_
