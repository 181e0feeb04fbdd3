/*
 * Carries guest pings out through host ICMP sockets and brings replies and ICMP errors back as
 * packets written into the network stack. The stack's handlers enter at HandleRequest, which
 * records a ping-socket request in an echo table and sends it; one task per open family reads
 * replies and queued errors, finds the record and restores the guest's values. Raw sockets send
 * without a record. Errors of the guest's UDP flows are rebuilt too, and each packet for the guest
 * leaves through SendReply. Open comes before Install and StartReplies, and Close joins the tasks
 * before it drops the sockets.
 */
#include "vodu/vnet/icmpfwd/icmpfwd.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "platform/icmp/icmp.h"
#include "vodu/vnet/icmpfwd/icmpfwd_internal.h"
#include "vodu/vnet/netutil/netutil.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/tcpiperr/tcpiperr.h"

namespace vodu::vnet::icmpfwd {

namespace tcpip = pkg::tcpip;
namespace stack = pkg::tcpip::stack;
using tcpip::Address;

namespace internal {
namespace {

constexpr const char* kArea = "vodu/vnet/icmpfwd";
// Datagrams and error entries handled per wake-up of a reply task before it looks at the stop
// signal again.
constexpr int kBatch = 64;
// The largest receive. Buffers add kHeadroom in front of it, so that headers can be written before
// the message without moving it.
constexpr size_t kMaxMessage = 65535;

// Reads two bytes in network order: 0x12, 0x34 gives 0x1234. There is no bounds check, so callers
// test the length first.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
void Put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

base::Error ErrnoError(int e, std::string_view what) { return base::Error::FromErrno(e, what); }

// Anything not 4 bytes long is treated as IPv6 and 16 bytes are copied, so the address must be 4
// or 16 bytes. The port stays zero, as ICMP has none.
sockaddr_storage SockAddrOf(const Address& a) {
  sockaddr_storage ss{};
  if (a.Len() == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    std::memcpy(&s->sin_addr, a.AsSlice().data(), 4);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    std::memcpy(&s->sin6_addr, a.AsSlice().data(), 16);
  }
  return ss;
}

// A receive into `data` with room for the sender's (or, on the error queue, the original
// destination's) address and for ancillary data.
struct Receive {
  sockaddr_storage name{};
  alignas(cmsghdr) std::array<uint8_t, 256> control{};
  iovec iov{};
  msghdr m{};

  // The msghdr points at this object's own members, so a copy would still point into the original;
  // that is why copying is deleted. recvmsg overwrites the name, control length and flags, so the
  // loops build a new Receive for each call.
  explicit Receive(std::span<uint8_t> data) {
    iov = {data.data(), data.size()};
    m.msg_name = &name;
    m.msg_namelen = sizeof name;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control.data();
    m.msg_controllen = control.size();
  }
  Receive(const Receive&) = delete;
  Receive& operator=(const Receive&) = delete;
};

// The ICMP message of a packet from the stack: its transport header and everything after it.
std::vector<uint8_t> MessageOf(stack::PacketBuffer* pkt) {
  // Copied into one contiguous vector, so HandleRequest can rewrite the sequence number without
  // touching the stack's packet.
  std::span<uint8_t> th = pkt->TransportHeader().Slice();
  std::vector<uint8_t> data = pkt->Data().AsRange().ToSlice();
  std::vector<uint8_t> msg;
  msg.reserve(th.size() + data.size());
  msg.insert(msg.end(), th.begin(), th.end());
  msg.insert(msg.end(), data.begin(), data.end());
  return msg;
}

// The packet from its network header on, at most `max` bytes.
std::vector<uint8_t> PacketBytes(stack::PacketBuffer* pkt, size_t max) {
  std::vector<uint8_t> out;
  // out never grows past max, so max - out.size() cannot wrap. With max 68, a 20-byte network
  // header and an 8-byte transport header leave room for 40 bytes of data.
  for (std::span<uint8_t> h : {pkt->NetworkHeader().Slice(), pkt->TransportHeader().Slice()}) {
    out.insert(out.end(), h.begin(),
               h.begin() + static_cast<ptrdiff_t>(std::min(h.size(), max - out.size())));
  }
  if (out.size() < max) {
    std::vector<uint8_t> d =
        pkt->Data().AsRange().Capped(static_cast<int>(max - out.size())).ToSlice();
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

}  // namespace

// The forwarder's state, shared by the handle, the stack's handlers and the reply tasks.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(stack::Stack* s, tcpip::NICID nic, const Address& last4, const Address& last6,
       const Address& gw4, const Address& gw6, Options opts)
      : stack_(s),
        nic_(nic),
        gw4_(gw4),
        gw6_(gw6),
        opts_(std::move(opts)),
        last4_(last4),
        last6_(last6) {}

  base::Status Open();
  void Install() TAMS_LOCKS_EXCLUDED(mu_);
  void StartReplies() TAMS_LOCKS_EXCLUDED(mu_);
  void Close() TAMS_LOCKS_EXCLUDED(mu_);

  // An echo message of the guest that no ping endpoint took (`family` AF_INET or AF_INET6).
  bool HandleRequest(int family, const stack::TransportEndpointID& id, stack::PacketBuffer* pkt);
  base::Status InjectDestUnreachable4(std::span<const uint8_t> packet, uint8_t code);
  base::Status InjectDestUnreachable6(std::span<const uint8_t> packet, uint8_t code);
  void ForwardUdpErrors(int fd);

  // Tells whether Open got a socket for the family. The flags are not changed after Open, so they
  // are read without a lock, and they stay true after Close.
  bool Forwarding(int family) const { return family == AF_INET ? have4_ : have6_; }
  // Meaningful only when Forwarding is true for the family; without a socket the kind is its
  // initial kPing.
  bool Raw(int family) const {
    return (family == AF_INET ? kind4_ : kind6_) == platform::icmp::IcmpSocketKind::kRaw;
  }

 private:
  // Sends an echo request message to `dst` with the guest's TTL and TOS; returns 0 or an errno.
  int SendRequest(int family, std::span<uint8_t> msg, const Address& dst, uint8_t ttl, uint8_t tos)
      TAMS_LOCKS_EXCLUDED(mu_);
  void ReplyLoop(int family);
  // Reads queued datagrams; false when the socket failed for good (logged).
  bool ReadReplies(int family, std::vector<uint8_t>& buf);
  void DrainErrors(int family, std::vector<uint8_t>& buf);
  base::Status HandleReply4(std::span<uint8_t> buf, size_t len, uint8_t ttl, uint8_t tos,
                            const Address& src);
  base::Status HandleReply6(std::span<uint8_t> buf, size_t len, uint8_t hop, uint8_t tclass,
                            const Address& src);
  base::Status HandleError(int family, std::span<uint8_t> buf, size_t len, const QueuedError& e);
  // What a raw socket delivered: an IPv4 packet with its header, or an ICMPv6 message with the
  // hop limit, traffic class and destination it arrived with.
  base::Status HandleRawReply4(std::span<uint8_t> buf, size_t len);
  base::Status HandleRawReply6(std::span<uint8_t> buf, size_t len, uint8_t hop, uint8_t tclass,
                               const Address& src, const Address& arrived_at);
  base::Status SendReply(tcpip::NetworkProtocolNumber proto, std::span<const uint8_t> packet,
                         const Address& src, const Address& dst);
  // The echo reply of the gateway address `gw` to the echo request `msg` (ICMP header and data)
  // of `guest`.
  base::Status AnswerAsGateway(bool v4, std::vector<uint8_t> msg, const Address& guest,
                               const Address& gw, uint8_t tos);
  uint32_t FlowLabel() const {
    return static_cast<uint32_t>(static_cast<uint64_t>(stack_->Rand()()) % 0xfffff);
  }
  Address Last4() const TAMS_LOCKS_EXCLUDED(last_mu_) {
    base::MutexLock l(&last_mu_);
    return last4_;
  }
  Address Last6() const TAMS_LOCKS_EXCLUDED(last_mu_) {
    base::MutexLock l(&last_mu_);
    return last6_;
  }
  // Only guest addresses on the link become the destination of later replies: a packet with a
  // spoofed source must not send them anywhere else.
  void NoteSource(const Address& src) TAMS_LOCKS_EXCLUDED(last_mu_) {
    // An address outside the link leaves the previous value in place. HandleRequest calls this
    // before its other checks, so a packet it then discards can still move the reply address.
    base::MutexLock l(&last_mu_);
    if (src.Len() == 4 && pellitonaddr::LinkSubnet4().Contains(src)) last4_ = src;
    if (src.Len() == 16 && pellitonaddr::LinkSubnet6().Contains(src)) last6_ = src;
  }

  // Constant after construction.
  stack::Stack* const stack_;
  const tcpip::NICID nic_;
  const Address gw4_, gw6_;
  const Options opts_;
  // Set by Open before the core is shared; reset by Close after the reply tasks ended, under mu_
  // so that no request is being written then.
  base::UniqueFd sock4_, sock6_;
  // The reply tasks poll it but do not read it, so a single write stays visible to both.
  base::UniqueFd stop_;                 // an eventfd that Close makes readable
  bool have4_ = false, have6_ = false;  // the sockets Open made
  platform::icmp::IcmpSocketKind kind4_ = platform::icmp::IcmpSocketKind::kPing;
  platform::icmp::IcmpSocketKind kind6_ = platform::icmp::IcmpSocketKind::kPing;
  // Reached without mu_ from two sides: HandleRequest puts records in, and the reply tasks look
  // them up.
  EchoTable echo4_, echo6_;

  // Not held while packets are written into the stack, or while Close joins the tasks.
  base::Mutex mu_;  // serialises request writes (options, then the write) and the life cycle
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
  bool installed_ TAMS_GUARDED_BY(mu_) = false;
  bool started_ TAMS_GUARDED_BY(mu_) = false;
  base::Task reply4_ TAMS_GUARDED_BY(mu_);
  base::Task reply6_ TAMS_GUARDED_BY(mu_);

  // Separate from mu_, so noting a source or reading the reply address does not wait for a socket
  // write in SendRequest.
  mutable base::Mutex last_mu_;
  Address last4_ TAMS_GUARDED_BY(last_mu_);
  Address last6_ TAMS_GUARDED_BY(last_mu_);
};

// Prepares the stop signal and one ICMP socket per family. A family the host refuses for lack of
// permission is left off and the rest goes on, so success may mean one socket or none; another
// failure ends the whole set-up.
base::Status Core::Open() {
  stop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_.valid()) return ErrnoError(errno, "eventfd");
  std::string off;  // the families the host refuses, for one log line
  std::string why;
  std::string kinds;
  for (int family : {AF_INET, AF_INET6}) {
    const bool v4 = family == AF_INET;
    base::Result<platform::icmp::IcmpSocket> sock =
        platform::icmp::OpenIcmpSocket(family, opts_.icmp_sockets);
    if (!sock) {
      if (sock.error().kind() != base::ErrorKind::kPermissionDenied) return sock.error();
      // Builds the list for the log: "IPv4", "IPv6", or "IPv4 IPv6" when both are refused. In the
      // last case why holds the IPv6 message, as the later one overwrites the earlier.
      off += off.empty() ? (v4 ? "IPv4" : "IPv6") : (v4 ? " IPv4" : " IPv6");
      why = sock.error().message();
      continue;
    }
    kinds += std::string(kinds.empty() ? "" : " ") + (v4 ? "IPv4 " : "IPv6 ") +
             std::string(platform::icmp::KindName(sock->kind));
    (v4 ? kind4_ : kind6_) = sock->kind;
    (v4 ? sock4_ : sock6_) = std::move(sock->fd);
    (v4 ? have4_ : have6_) = true;
  }
  if (!kinds.empty()) base::LogDebug("ICMP forwarding sockets", {{"sockets", kinds}});
  if (!off.empty()) {
    base::LogWarn(
        "ICMP forwarding off: the host refuses ICMP sockets; guest pings to outside addresses "
        "go unanswered (net.ipv4.ping_group_range must include the service's group)",
        {{"family", off}, {"error", why}, {"gid", static_cast<int64_t>(getegid())}});
  }
  return base::Ok();
}

// Registers the handlers for ICMPv4 (protocol 1) and ICMPv6 (58), once and not after Close. It
// does so even for a family without a host socket, because HandleRequest still answers pings to
// the gateway then.
void Core::Install() {
  {
    // The lock covers only the flags; it is released before the stack is called, so mu_ is not
    // held across the stack's own locking.
    base::MutexLock l(&mu_);
    if (closed_ || installed_) return;
    installed_ = true;
  }
  // Each handler holds a shared reference, so Core outlives the IcmpFwd handle for as long as the
  // stack keeps a handler.
  std::shared_ptr<Core> self = shared_from_this();
  stack_->SetTransportProtocolHandler(
      1, [self](const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) {
        return self->HandleRequest(AF_INET, id, pkt);
      });
  stack_->SetTransportProtocolHandler(
      58, [self](const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) {
        return self->HandleRequest(AF_INET6, id, pkt);
      });
}

// Starts one reader per open socket; a second call, or one after Close, does nothing. The tasks
// use the descriptors without mu_, which works because Close joins them before resetting the
// sockets.
void Core::StartReplies() {
  base::MutexLock l(&mu_);
  if (closed_ || started_) return;
  started_ = true;
  std::shared_ptr<Core> self = shared_from_this();
  if (have4_) {
    reply4_ = base::StartTask("icmp4 replies", kArea, [self] { self->ReplyLoop(AF_INET); });
  }
  if (have6_) {
    reply6_ = base::StartTask("icmp6 replies", kArea, [self] { self->ReplyLoop(AF_INET6); });
  }
}

// Stops in a fixed order: mark closed, take the handlers off the stack, signal the tasks, join
// them, then drop the sockets. A second call returns at once, even if the first is still joining.
void Core::Close() {
  base::Task t4, t6;
  bool installed = false;
  {
    base::MutexLock l(&mu_);
    if (closed_) return;
    closed_ = true;
    installed = installed_;
    // Moved out so that the joins below run without mu_. A request arriving meanwhile can then
    // take the lock in SendRequest, see closed_ and fail with EBADF instead of waiting.
    t4 = std::move(reply4_);
    t6 = std::move(reply6_);
  }
  if (installed) {
    stack_->SetTransportProtocolHandler(1, nullptr);
    stack_->SetTransportProtocolHandler(58, nullptr);
  }
  const uint64_t one = 1;
  // Makes the eventfd readable, which wakes both polls. Without this write an idle task would stay
  // in poll and the joins would not return.
  if (stop_.valid() && ::write(stop_.get(), &one, sizeof one) < 0) {
    base::LogError("icmp stop signal failed", {{"error", ErrnoError(errno, "write")}});
  }
  if (t4.joinable()) t4.Join();
  if (t6.joinable()) t6.Join();
  // Taken again to wait for a write that passed the closed_ check before it was set. Later ones
  // see closed_, so the descriptors are no longer in use when they are closed.
  base::MutexLock l(&mu_);
  sock4_.reset();
  sock6_.reset();
}

int Core::SendRequest(int family, std::span<uint8_t> msg, const Address& dst, uint8_t ttl,
                      uint8_t tos) {
  // TTL and TOS are options of the shared socket, not of one datagram. The lock keeps them
  // together with their sendto, or two pings sent at once could swap values.
  base::MutexLock l(&mu_);
  const int fd = family == AF_INET ? sock4_.get() : sock6_.get();
  // Covers a closed forwarder and a family without a socket; the caller gets EBADF, for which it
  // sends the guest no ICMP error.
  if (closed_ || fd < 0) return EBADF;
  const int t = ttl, c = tos;
  const bool v4 = family == AF_INET;
  if (::setsockopt(fd, v4 ? SOL_IP : SOL_IPV6, v4 ? IP_TTL : IPV6_UNICAST_HOPS, &t, sizeof t) !=
          0 ||
      ::setsockopt(fd, v4 ? SOL_IP : SOL_IPV6, v4 ? IP_TOS : IPV6_TCLASS, &c, sizeof c) != 0) {
    return errno;
  }
  const sockaddr_storage to = SockAddrOf(dst);
  const socklen_t to_len = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // MSG_DONTWAIT makes a full socket buffer return an errno at once, so the stack's handler thread
  // is not blocked and mu_ is not held for long.
  if (::sendto(fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), to_len) < 0) {
    return errno;
  }
  return 0;
}

// Returns true when the gateway answered or the request went out, and false for discarded packets
// and failed sends. The checks run from cheap to specific, and the length check must precede the
// reads of msg and nh.
bool Core::HandleRequest(int family, const stack::TransportEndpointID& id,
                         stack::PacketBuffer* pkt) {
  const bool v4 = family == AF_INET;
  const char* name = v4 ? "ICMPv4" : "ICMPv6";
  const Address src = id.RemoteAddress;
  const Address dst = id.LocalAddress;
  NoteSource(src);
  // The host's NAT address is not for this path, so its packets are left alone here.
  if (dst == (v4 ? pellitonaddr::HostNatIP4() : pellitonaddr::HostNatIP6())) {
    base::LogTrace("discarding ICMP packet: host", {{"dst", dst.String()}});
    return false;
  }
  std::span<uint8_t> nh = pkt->NetworkHeader().Slice();
  std::vector<uint8_t> msg = MessageOf(pkt);
  // Guarantees the 8 bytes of echo header and a full minimum IP header, which the fixed offsets
  // below rely on.
  if (msg.size() < kICMPHeaderSize ||
      nh.size() < (v4 ? tcpip::header::IPv4MinimumSize : tcpip::header::IPv6MinimumSize)) {
    base::LogTrace(std::string("discarding ") + name + " packet: too short",
                   {{"src", src.String()}});
    return false;
  }
  if (msg[0] != (v4 ? tcpip::header::ICMPv4Echo : tcpip::header::ICMPv6EchoRequest)) {
    base::LogTrace(std::string("discarding ") + name + " packet: not echo",
                   {{"src", src.String()}});
    return false;
  }
  // NoteSource merely ignores such a source; here the packet itself is refused, so it cannot lead
  // to a request whose reply would go to another guest address.
  if (!(v4 ? pellitonaddr::LinkSubnet4() : pellitonaddr::LinkSubnet6()).Contains(src)) {
    base::LogTrace(std::string("discarding ") + name + " packet: source outside the link",
                   {{"src", src.String()}});
    return false;
  }
  if (dst == (v4 ? gw4_ : gw6_)) {
    // The gateway is this network's own router: it answers, as a kernel answers for an address
    // it holds, instead of the request going out to a host that does not have the address.
    base::Status st = AnswerAsGateway(v4, std::move(msg), src, dst, v4 ? nh[1] : 0);
    if (!st)
      base::LogTrace(std::string(name) + " gateway echo reply failed", {{"error", st.error()}});
    // The message counts as handled even if the reply could not be written; the failure is only
    // traced.
    return true;
  }
  if (!netutil::ShouldForward(dst)) {
    base::LogTrace(std::string("discarding ") + name + " packet: destination not forwarded",
                   {{"dst", dst.String()}});
    return false;
  }
  // Placed after the gateway check, so gateway pings are answered even when the host refused the
  // ICMP socket.
  if (!Forwarding(family)) return false;
  // The guest's TTL and TOS (hop limit and traffic class for IPv6) go with the request.
  const EchoRecord rec{.ident = Get16(msg, 4),
                       .seq = Get16(msg, 6),
                       .checksum = Get16(msg, 2),
                       .ttl = v4 ? nh[8] : nh[7],
                       .tos = v4 ? nh[1] : static_cast<uint8_t>((nh[0] & 0x0f) << 4 | nh[1] >> 4),
                       .dst = dst};
  // A raw socket sends the guest's message as it is. A ping socket puts its own identifier and
  // the checksum in; the sequence number is the table's, so that the reply can be matched to
  // this request.
  const bool raw = Raw(family);
  // If the guest sent sequence number 7 and the table gives 300, the wire carries 300, and the
  // reply path finds the record under 300 and writes 7 back.
  if (!raw) Put16(msg, 6, (v4 ? echo4_ : echo6_).Put(rec));
  // The IPv6 traffic class in rec.tos spans two bytes: a header starting 0x6b 0x80 gives 0xb0 |
  // 0x08 = 0xb8.
  const int e = SendRequest(family, msg, dst, rec.ttl, rec.tos);
  if (e == 0) return true;
  const std::string tag = v4 ? "icmp4" : "icmp6";
  base::LogError(tag + " write failed",
                 {{"error", ErrnoError(e, "sendto")}, {"dst", dst.String()}});
  // Network unreachable is code 0 in both families; host (IPv4) or address (IPv6) unreachable
  // is 1 or 3.
  uint8_t code = 0xff;
  // 0xff means that the guest gets no ICMP error. For example EHOSTUNREACH becomes 1 for IPv4 and
  // 3 for IPv6, while a full buffer or a closed socket is only logged.
  if (e == ENETUNREACH) code = 0;
  if (e == EHOSTUNREACH || e == EHOSTDOWN) code = v4 ? 1 : 3;
  if (code != 0xff) {
    if (!raw) Put16(msg, 6, rec.seq);  // quote the request as the guest sent it
    // The quote is the network header as received followed by the message, whose sequence number
    // was just restored. The guest's ICMP layer can match the error only by its own values.
    std::vector<uint8_t> quoted(nh.begin(), nh.end());
    quoted.insert(quoted.end(), msg.begin(), msg.end());
    base::Status st =
        v4 ? InjectDestUnreachable4(quoted, code) : InjectDestUnreachable6(quoted, code);
    if (!st) base::LogError(tag + " inject unreachable failed", {{"error", st.error()}});
  }
  return false;
}

// Waits for the socket or the stop signal and handles one batch of each kind per wake-up. The
// buffer is reused for all messages, so each must be finished with before the next receive.
void Core::ReplyLoop(int family) {
  const bool v4 = family == AF_INET;
  const int fd = v4 ? sock4_.get() : sock6_.get();
  std::vector<uint8_t> buf(kHeadroom + kMaxMessage);
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    p[0].revents = p[1].revents = 0;
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      base::LogError(v4 ? "icmp4 socket read failed" : "error reading from icmp6 socket",
                     {{"error", ErrnoError(errno, "poll")}});
      return;
    }
    // Checked before the socket, so a steady stream of replies delays the end by one round at
    // most.
    if (p[1].revents != 0) return;  // closed
    // An invalid descriptor is reported at once by each poll, so going on would spin.
    if (p[0].revents & POLLNVAL) return;
    // poll reports POLLERR without being asked and keeps doing so while errors are queued, so the
    // queue is emptied here or the loop would not sleep again.
    if (p[0].revents & POLLERR) DrainErrors(family, buf);
    if (!ReadReplies(family, buf)) return;
  }
}

// Handles up to kBatch receive attempts; a retry after an error uses one up as well. True means an
// empty queue or a full batch, and ReplyLoop polls again. One failed message is logged and does
// not end the loop.
bool Core::ReadReplies(int family, std::vector<uint8_t>& buf) {
  const bool v4 = family == AF_INET;
  const int fd = v4 ? sock4_.get() : sock6_.get();
  for (int i = 0; i < kBatch; i++) {
    // The message lands kHeadroom bytes into buf, and the handlers write the IP header into the
    // space in front of it.
    Receive r{std::span<uint8_t>(buf).subspan(kHeadroom, kMaxMessage)};
    msghdr& m = r.m;
    const sockaddr_storage& from = r.name;
    const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return true;
      if (e == EINTR) continue;
      if (e == EBADF || e == ENOTSOCK || e == EFAULT || e == EINVAL) {
        base::LogError(v4 ? "icmp4 socket read failed" : "error reading from icmp6 socket",
                       {{"error", ErrnoError(e, "recvmsg")}});
        return false;
      }
      // A pending socket error (host unreachable, refused, ...) that the kernel reports once on
      // an ordinary read; the error itself waits on the error queue.
      continue;
    }
    // A message that was cut cannot be passed on with a correct length and content, so it is
    // dropped.
    if (m.msg_flags & MSG_TRUNC) continue;
    // Used when the kernel attached no such value: hop limit 64, TOS 0 and an empty arrival
    // address.
    uint8_t hop = 64, tos = 0;
    Address arrived_at;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      // For a cmsg_len below the header size this subtraction wraps, so the next line tests
      // cmsg_len itself before dlen is trusted for a read.
      const size_t dlen = c->cmsg_len - CMSG_LEN(0);
      if (c->cmsg_len < CMSG_LEN(0) || dlen == 0) continue;
      const uint8_t* d = CMSG_DATA(c);
      int v = d[0];
      // The values come as an int or as a single byte, depending on the option; the first byte is
      // the fallback when fewer than four arrived. memcpy is used because the data may not be
      // aligned for an int.
      if (dlen >= sizeof(int)) std::memcpy(&v, d, sizeof v);
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_TTL) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
        hop = static_cast<uint8_t>(v);
      } else if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_TOS) {
        tos = d[0];
      } else if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        tos = static_cast<uint8_t>(v);
      } else if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                 dlen >= sizeof(in6_pktinfo)) {
        in6_pktinfo pi;
        std::memcpy(&pi, d, sizeof pi);
        arrived_at = tcpip::AddrFrom16Slice(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&pi.ipi6_addr), 16));
      }
    }
    if (from.ss_family != family) continue;
    const Address src = netutil::AddrFromNetip(from);
    const size_t len = static_cast<size_t>(n);
    base::Status st = base::Ok();
    if (Raw(family)) {
      // The IPv4 raw handler needs no TTL, TOS or source, since its packet still has the IP
      // header. ICMPv6 raw sockets deliver no header, so those values are passed along.
      st = v4 ? HandleRawReply4(buf, len) : HandleRawReply6(buf, len, hop, tos, src, arrived_at);
    } else {
      st = v4 ? HandleReply4(buf, len, hop, tos, src) : HandleReply6(buf, len, hop, tos, src);
    }
    if (!st) {
      base::LogError(v4 ? "icmp4 reply failed" : "failed to handle icmp6 reply",
                     {{"error", st.error()}});
    }
  }
  return true;
}

// Reads the socket's error queue, where each entry carries the request that failed as data, its
// destination as the address, and the error itself as ancillary data. Entries beyond kBatch stay
// queued and raise POLLERR at the next poll.
void Core::DrainErrors(int family, std::vector<uint8_t>& buf) {
  const bool v4 = family == AF_INET;
  const int fd = v4 ? sock4_.get() : sock6_.get();
  for (int i = 0; i < kBatch; i++) {
    Receive r{std::span<uint8_t>(buf).subspan(kHeadroom, kMaxMessage)};
    msghdr& m = r.m;
    const ssize_t n = ::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // empty
    }
    std::optional<QueuedError> e = ParseQueuedError(m, family);
    if (!e) continue;
    if (base::Status st = HandleError(family, buf, static_cast<size_t>(n), *e); !st) {
      base::LogError(v4 ? "icmp4 reply failed" : "failed to handle icmp6 reply",
                     {{"error", st.error()}});
    }
  }
}

// Turns an echo reply from a ping socket into a packet for the guest, in place. The checks drop
// quietly what is not a reply to a guest request; only a message shorter than its header is an
// error.
base::Status Core::HandleReply4(std::span<uint8_t> buf, size_t len, uint8_t ttl, uint8_t tos,
                                const Address& src) {
  if (len < kICMPHeaderSize) return base::Error(base::ErrorKind::kProtocol, "packet too small");
  std::span<uint8_t> m = buf.subspan(kHeadroom, len);
  if (m[0] != tcpip::header::ICMPv4EchoReply) return base::Ok();
  // The lookup uses the table's sequence number and the replying address, before either number is
  // overwritten below.
  std::optional<EchoRecord> rec = echo4_.Find(Get16(m, 6), src);
  if (!rec) return base::Ok();  // no request of the guest's, or its record is gone
  const Address dst = Last4();
  if (dst.Len() != 4) return base::Ok();
  Put16(m, 4, rec->ident);
  Put16(m, 6, rec->seq);
  // Must follow both writes above. The kernel put its own identifier in the request, so the
  // checksum that came with the reply does not fit the guest's values.
  SetICMPv4Checksum(m);
  // Widens the view backwards over the headroom: a 64-byte message gives an 84-byte packet that
  // starts 20 bytes before it. The IPv4 length field counts the header, so p.size() is passed.
  std::span<uint8_t> p =
      buf.subspan(kHeadroom - tcpip::header::IPv4MinimumSize, tcpip::header::IPv4MinimumSize + len);
  WriteIPv4Header(p, tos, ttl, 1, static_cast<uint16_t>(p.size()), src, dst);
  return SendReply(tcpip::header::IPv4ProtocolNumber, p, src, dst);
}

base::Status Core::HandleReply6(std::span<uint8_t> buf, size_t len, uint8_t hop, uint8_t tclass,
                                const Address& src) {
  if (len < kICMPHeaderSize) return base::Ok();
  std::span<uint8_t> m = buf.subspan(kHeadroom, len);
  if (m[0] != tcpip::header::ICMPv6EchoReply) return base::Ok();
  std::optional<EchoRecord> rec = echo6_.Find(Get16(m, 6), src);
  if (!rec) return base::Ok();
  const Address dst = Last6();
  if (dst.Len() != 16) return base::Ok();
  Put16(m, 4, rec->ident);
  Put16(m, 6, rec->seq);
  // The ICMPv6 checksum also covers the source and destination addresses, so it can be computed
  // only once the guest address is known.
  SetICMPv6Checksum(m, src, dst);
  std::span<uint8_t> p =
      buf.subspan(kHeadroom - tcpip::header::IPv6MinimumSize, tcpip::header::IPv6MinimumSize + len);
  // Unlike IPv4, the length here is the payload alone, without the 40-byte header.
  WriteIPv6Header(p, tclass, FlowLabel(), static_cast<uint16_t>(len), 58, hop, src, dst);
  return SendReply(tcpip::header::IPv6ProtocolNumber, p, src, dst);
}

// Turns a queued error about a ping-socket request into an ICMP error quoting the guest's own
// request. Entries of another origin, such as errors the host raised locally, other ICMP types and
// requests without a record are dropped.
base::Status Core::HandleError(int family, std::span<uint8_t> buf, size_t len,
                               const QueuedError& e) {
  const bool v4 = family == AF_INET;
  if (e.origin != (v4 ? SO_EE_ORIGIN_ICMP : SO_EE_ORIGIN_ICMP6)) return base::Ok();
  const bool pass = v4 ? (e.type == tcpip::header::ICMPv4DstUnreachable ||
                          e.type == tcpip::header::ICMPv4TimeExceeded)
                       : (e.type == tcpip::header::ICMPv6DstUnreachable ||
                          e.type == tcpip::header::ICMPv6TimeExceeded);
  if (!pass) return base::Ok();
  // The quote starts with the echo request as the host socket sent it.
  if (len < kICMPHeaderSize) return base::Ok();
  std::span<uint8_t> q = buf.subspan(kHeadroom, len);
  if (q[0] != (v4 ? tcpip::header::ICMPv4Echo : tcpip::header::ICMPv6EchoRequest))
    return base::Ok();
  // The quote holds the table's sequence number, and e.dst is where the request went, so the pair
  // finds the same record a reply would.
  std::optional<EchoRecord> rec = (v4 ? echo4_ : echo6_).Find(Get16(q, 6), e.dst);
  if (!rec) return base::Ok();
  const Address last = v4 ? Last4() : Last6();
  if (last.Len() != (v4 ? 4 : 16)) return base::Ok();
  // The guest's original checksum fits again because identifier and sequence number are put back
  // with it, so nothing is recomputed.
  Put16(q, 2, rec->checksum);
  Put16(q, 4, rec->ident);
  Put16(q, 6, rec->seq);
  // Type and code pass through unchanged. Only IPv4 code 4, fragmentation needed, uses the rest of
  // the header, whose low 16 bits carry the next-hop MTU. The error comes from the host that
  // reported it, while the quoted packet runs from the guest to its original destination with the
  // TTL and TOS the guest chose.
  ErrorFields f{.type = e.type,
                .code = e.code,
                .rest = (v4 && e.type == tcpip::header::ICMPv4DstUnreachable && e.code == 4)
                            ? (e.info & 0xffff)
                            : 0,
                .src = e.offender,
                .dst = last,
                .quoted_proto = static_cast<uint8_t>(v4 ? 1 : 58),
                .quoted_tos = rec->tos,
                .quoted_ttl = rec->ttl,
                .quoted_src = last,
                .quoted_dst = e.dst};
  std::span<uint8_t> p = v4 ? PrependError4(buf, kHeadroom, len, f)
                            : PrependError6(buf, kHeadroom, len, f, FlowLabel());
  return SendReply(v4 ? tcpip::header::IPv4ProtocolNumber : tcpip::header::IPv6ProtocolNumber, p,
                   f.src, f.dst);
}

base::Status Core::HandleRawReply4(std::span<uint8_t> buf, size_t len) {
  std::span<uint8_t> p = buf.subspan(kHeadroom, len);
  // The rewrite works on the packet in place and is given the UDP flow lookup, as a raw socket
  // also delivers errors that belong to UDP flows. An empty result means the packet is not for the
  // guest.
  TAMS_ASSIGN_OR_RETURN(std::optional<Address> dst,
                        RewriteRawReply4(p, Last4(), opts_.lookup_external_conn));
  if (!dst) return base::Ok();
  // The source is read from bytes 12 to 15 of the header only after the rewrite, so the route is
  // looked up with the address the packet now carries.
  return SendReply(tcpip::header::IPv4ProtocolNumber, p, tcpip::AddrFrom4Slice(p.subspan(12, 4)),
                   *dst);
}

base::Status Core::HandleRawReply6(std::span<uint8_t> buf, size_t len, uint8_t hop, uint8_t tclass,
                                   const Address& src, const Address& arrived_at) {
  std::span<uint8_t> m = buf.subspan(kHeadroom, len);
  // The rewrite covers the ICMPv6 message alone. The IPv6 header is written afterwards, because it
  // needs the destination the rewrite returns.
  std::optional<Address> dst =
      RewriteRawReply6(m, src, arrived_at, Last6(), opts_.lookup_external_conn);
  if (!dst) return base::Ok();
  std::span<uint8_t> p =
      buf.subspan(kHeadroom - tcpip::header::IPv6MinimumSize, tcpip::header::IPv6MinimumSize + len);
  WriteIPv6Header(p, tclass, FlowLabel(), static_cast<uint16_t>(len), 58, hop, src, *dst);
  return SendReply(tcpip::header::IPv6ProtocolNumber, p, src, *dst);
}

// Empties up to kBatch entries from a UDP socket's error queue and rebuilds each ICMP error for
// the guest flow that owns the socket. It runs in the caller's task and reports nothing back: a
// descriptor without a usable local address is ignored, and failed writes are logged.
void Core::ForwardUdpErrors(int fd) {
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return;
  const int family = local.ss_family;
  if (family != AF_INET && family != AF_INET6) return;
  const bool v4 = family == AF_INET;
  const Address local_ip = netutil::AddrFromNetip(local);
  // A raw ICMP socket of the family receives these errors itself (HandleRawReply4/6): the
  // socket's queue is only emptied, so that no error reaches the guest twice.
  const bool drop = Raw(family) && Forwarding(family);
  const uint16_t local_port = ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  // A quote longer than an error may carry is cut anyway.
  std::array<uint8_t, kHeadroom + kMaxError6> buf{};
  for (int i = 0; i < kBatch; i++) {
    // The quoted payload is received at kHeadroom, which leaves room in front for the UDP header
    // and then for the outer headers.
    Receive r{std::span<uint8_t>(buf).subspan(kHeadroom)};
    msghdr& m = r.m;
    const ssize_t n = ::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The receive above already took the entry off the queue, so skipping it here is what empties
    // the queue.
    if (drop) continue;
    std::optional<QueuedError> e = ParseQueuedError(m, family);
    if (!e || e->origin != (v4 ? SO_EE_ORIGIN_ICMP : SO_EE_ORIGIN_ICMP6)) continue;
    const bool pass = v4 ? (e->type == tcpip::header::ICMPv4DstUnreachable ||
                            e->type == tcpip::header::ICMPv4TimeExceeded)
                         : (e->type == tcpip::header::ICMPv6DstUnreachable ||
                            e->type == tcpip::header::ICMPv6TimeExceeded);
    // Without a registry there is no way to name the guest flow, so the entry is dropped but still
    // consumed.
    if (!pass || !opts_.lookup_external_conn) continue;
    std::optional<GuestFlow> g = opts_.lookup_external_conn(local_ip, local_port);
    if (!g) continue;
    // An IPv4 flow's address is brought to its 4-byte form, and the length check below drops a
    // flow of the wrong family.
    const Address guest = v4 ? g->addr.To4() : g->addr;
    if (guest.Len() != (v4 ? 4 : 16)) continue;
    // The quoted datagram as the guest sent it: its address and port, the destination's, and
    // the payload the offender quoted (the error queue holds what follows the UDP header).
    const size_t at = kHeadroom - tcpip::header::UDPMinimumSize;
    // For 32 quoted payload bytes the datagram is 8 + 32 = 40 bytes and starts 8 bytes before
    // kHeadroom. The same length goes into the UDP header.
    const size_t len = tcpip::header::UDPMinimumSize + static_cast<size_t>(n);
    std::span<uint8_t> udp(buf.data() + at, len);
    Put16(udp, 0, g->port);
    Put16(udp, 2, e->dst_port);
    Put16(udp, 4, static_cast<uint16_t>(len));
    // The checksum field must be zero while the sum is taken over the header that contains it.
    Put16(udp, 6, 0);
    Put16(udp, 6, UDPChecksum(udp, guest, e->dst));
    // The guest's original TOS and TTL are not known here, unlike for pings, so the quoted header
    // gets the fixed values 0 and 64.
    ErrorFields f{.type = e->type,
                  .code = e->code,
                  .rest = (v4 && e->type == tcpip::header::ICMPv4DstUnreachable && e->code == 4)
                              ? (e->info & 0xffff)
                              : 0,
                  .src = e->offender,
                  .dst = guest,
                  .quoted_proto = 17,
                  .quoted_tos = 0,
                  .quoted_ttl = 64,
                  .quoted_src = guest,
                  .quoted_dst = e->dst};
    std::span<uint8_t> p =
        v4 ? PrependError4(buf, at, len, f) : PrependError6(buf, at, len, f, FlowLabel());
    if (base::Status st =
            SendReply(v4 ? tcpip::header::IPv4ProtocolNumber : tcpip::header::IPv6ProtocolNumber, p,
                      f.src, f.dst);
        !st) {
      base::LogError(v4 ? "icmp4 reply failed" : "failed to handle icmp6 reply",
                     {{"error", st.error()}});
    }
  }
}

// Sends the guest a destination unreachable error from the gateway address about one of its own
// packets. The packet must begin with its IPv4 header, as the source is read at bytes 12 to 15 and
// becomes the destination of the error.
base::Status Core::InjectDestUnreachable4(std::span<const uint8_t> packet, uint8_t code) {
  if (packet.size() < tcpip::header::IPv4MinimumSize || (packet[0] >> 4) != 4) {
    return base::Error(base::ErrorKind::kInvalidArgument, "not an IPv4 packet");
  }
  const Address src = tcpip::AddrFrom4Slice(packet.subspan(12, 4));
  // The source is taken from the packet's bytes, so it is checked again here; callers other than
  // HandleRequest have not done so.
  if (!pellitonaddr::LinkSubnet4().Contains(src)) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "packet source outside the link: " + src.String());
  }
  std::vector<uint8_t> p = BuildDestUnreachable4(packet, code, gw4_, src);
  return SendReply(tcpip::header::IPv4ProtocolNumber, p, gw4_, src);
}

// The IPv6 counterpart: the header is at least 40 bytes and the source is at bytes 8 to 23.
base::Status Core::InjectDestUnreachable6(std::span<const uint8_t> packet, uint8_t code) {
  if (packet.size() < tcpip::header::IPv6MinimumSize || (packet[0] >> 4) != 6) {
    return base::Error(base::ErrorKind::kInvalidArgument, "not an IPv6 packet");
  }
  const Address src = tcpip::AddrFrom16Slice(packet.subspan(8, 16));
  if (!pellitonaddr::LinkSubnet6().Contains(src)) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "packet source outside the link: " + src.String());
  }
  std::vector<uint8_t> p = BuildDestUnreachable6(packet, code, gw6_, src, FlowLabel());
  return SendReply(tcpip::header::IPv6ProtocolNumber, p, gw6_, src);
}

// Changes the type byte and keeps the identifier, sequence number and data, as an echo reply must
// return them. The message must have its full ICMP header, which HandleRequest has checked. No
// host socket or echo table is involved.
base::Status Core::AnswerAsGateway(bool v4, std::vector<uint8_t> msg, const Address& guest,
                                   const Address& gw, uint8_t tos) {
  constexpr uint8_t kDefaultHops = 64;
  msg[0] = v4 ? tcpip::header::ICMPv4EchoReply : tcpip::header::ICMPv6EchoReply;
  const size_t hl = v4 ? tcpip::header::IPv4MinimumSize : tcpip::header::IPv6MinimumSize;
  std::vector<uint8_t> p(hl + msg.size());
  std::span<uint8_t> m = std::span<uint8_t>(p).subspan(hl);
  std::copy(msg.begin(), msg.end(), m.begin());
  if (v4) {
    SetICMPv4Checksum(m);
    WriteIPv4Header(p, tos, kDefaultHops, 1, static_cast<uint16_t>(p.size()), gw, guest);
  } else {
    // The addresses are in reply order, gateway to guest, because the checksum covers them and
    // must agree with the header written next.
    SetICMPv6Checksum(m, gw, guest);
    WriteIPv6Header(p, 0, FlowLabel(), static_cast<uint16_t>(m.size()), 58, kDefaultHops, gw,
                    guest);
  }
  return SendReply(v4 ? tcpip::header::IPv4ProtocolNumber : tcpip::header::IPv6ProtocolNumber, p,
                   gw, guest);
}

// Writes a finished IP packet to the guest's network interface; the packet must already have its
// IP header and checksums. A missing route, a missing endpoint and a failed write come back as
// errors.
base::Status Core::SendReply(tcpip::NetworkProtocolNumber proto, std::span<const uint8_t> packet,
                             const Address& src, const Address& dst) {
  tcpip::ErrorOr<std::shared_ptr<stack::Route>> found =
      stack_->FindRoute(nic_, src, dst, proto, false);
  if (!found) return tcpiperr::ToError(found.error());
  std::shared_ptr<stack::Route> route = std::move(*found);
  if (!route) return tcpiperr::ToError(tcpip::ErrHostUnreachable);
  // MaxHeaderLength reserves room in front for the headers of the layers below; the payload is the
  // whole IP packet.
  stack::PacketBuffer* pkt =
      stack::NewPacketBuffer({.ReserveHeaderBytes = route->MaxHeaderLength(),
                              .Payload = pkg::buffer::Buffer::MakeWithData(packet)});
  // From here on failures are stored rather than returned, so that each path reaches the DecRef
  // and Release below. An early return would leak the packet and the route.
  base::Status st = base::Ok();
  tcpip::ErrorOr<std::shared_ptr<stack::NetworkEndpoint>> ep =
      stack_->GetNetworkEndpoint(nic_, proto);
  if (!ep) {
    st = tcpiperr::ToError(ep.error());
  } else if (!*ep) {
    st = tcpiperr::ToError(tcpip::ErrUnknownProtocol);
  } else if (tcpip::Error w = (*ep)->WriteHeaderIncludedPacket(route.get(), pkt); w) {
    st = tcpiperr::ToError(w);
  }
  pkt->DecRef();
  route->Release();
  return st;
}

}  // namespace internal

// Sets variables of the IPv4 and IPv6 packages, so it applies to the whole process and not to one
// forwarder. The values are the same addresses whose echo requests HandleRequest discards.
void SetHostNatAddresses() {
  tcpip::network::ipv4::KAddrHost4 = pellitonaddr::HostNatIP4();
  tcpip::network::ipv6::KAddrHost6 = pellitonaddr::HostNatIP6();
}

// Closing here ends the reply tasks, which hold their own reference to Core and would otherwise
// run on. It does nothing after an explicit Close.
IcmpFwd::~IcmpFwd() { (void)Close(); }

void IcmpFwd::ProxyRequests() { core_->Install(); }

void IcmpFwd::MonitorReplies() { core_->StartReplies(); }

base::Status IcmpFwd::Close() {
  core_->Close();
  return base::Ok();
}

base::Status IcmpFwd::InjectDestUnreachable4(stack::PacketBuffer* pkt, uint8_t code) {
  // Cuts the quote to at most 68 bytes from the network header on, before the source address is
  // checked.
  return core_->InjectDestUnreachable4(internal::PacketBytes(pkt, 68), code);
}

base::Status IcmpFwd::InjectDestUnreachable6(stack::PacketBuffer* pkt, uint8_t code) {
  // The limit leaves room for the outer IPv6 and ICMP headers, so the finished error is no longer
  // than kMaxError6.
  return core_->InjectDestUnreachable6(
      internal::PacketBytes(
          pkt, internal::kMaxError6 - tcpip::header::IPv6MinimumSize - internal::kICMPHeaderSize),
      code);
}

base::Status IcmpFwd::InjectDestUnreachable4(std::span<const uint8_t> packet, uint8_t code) {
  return core_->InjectDestUnreachable4(packet, code);
}

base::Status IcmpFwd::InjectDestUnreachable6(std::span<const uint8_t> packet, uint8_t code) {
  return core_->InjectDestUnreachable6(packet, code);
}

// Needs no StartReplies: the caller decides when to read a socket's errors, and the work is done
// in its own task.
void IcmpFwd::ForwardUdpErrors(int fd) { core_->ForwardUdpErrors(fd); }

bool IcmpFwd::Forwarding4() const { return core_->Forwarding(AF_INET); }
bool IcmpFwd::Forwarding6() const { return core_->Forwarding(AF_INET6); }

base::Result<std::unique_ptr<IcmpFwd>> NewIcmpFwd(stack::Stack* s, tcpip::NICID nic,
                                                  const Address& last_source4,
                                                  const Address& last_source6,
                                                  const Address& gateway4, const Address& gateway6,
                                                  Options opts) {
  // Created through make_shared because Install and StartReplies call shared_from_this, which
  // needs an owning shared_ptr.
  auto core = std::make_shared<internal::Core>(s, nic, last_source4, last_source6, gateway4,
                                               gateway6, std::move(opts));
  // On failure Core is destroyed with whatever Open had made, and no handler or task exists yet.
  // On success nothing is forwarded until ProxyRequests and MonitorReplies are called.
  if (base::Status st = core->Open(); !st) return st.error();
  return std::unique_ptr<IcmpFwd>(new IcmpFwd(std::move(core)));
}

}  // namespace vodu::vnet::icmpfwd
