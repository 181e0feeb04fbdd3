// Test fixtures of the UDP forwarding. Test code only.
//
// `GuestAndService`: two stacks on one FakeClock joined by an in-memory wire. The guest stack
// (198.19.248.2, fd07:b51a:cc66:f0::2) plays the VM; the service stack (198.19.248.1,
// fd07:b51a:cc66:f0::1, promiscuous and spoofing, as the network set-up makes it) has the UDP
// flow forwarder installed with a relay. The host side of every flow is the real host: UDP
// sockets on 127.0.0.1 and ::1.
//
// `HostPeer`: a host UDP socket on the loopback that reads datagrams with their TTL or hop limit.
#ifndef TAMS_VODU_VNET_UDPFWD_UDPFWD_TEST_UTIL_H_
#define TAMS_VODU_VNET_UDPFWD_UDPFWD_TEST_UTIL_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/udp/protocol.h"
#include "tests/support/wait.h"
#include "vodu/vnet/stackconn/udp.h"
#include "vodu/vnet/udpfwd/udpfwd.h"
#include "vodu/vnet/udpfwd/udpfwd_internal.h"

namespace vodu::vnet::udpfwd::testing {

namespace tcpip = pkg::tcpip;
namespace stack = pkg::tcpip::stack;

inline tcpip::Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return tcpip::AddrFrom4({a, b, c, d});
}
// The text must be a plain IPv6 literal, without a prefix length or zone. The result of inet_pton
// is not checked, and text it rejects leaves the zeroed array, which is the address ::.
inline tcpip::Address V6(const char* text) {
  std::array<uint8_t, 16> b{};
  inet_pton(AF_INET6, text, b.data());
  return tcpip::AddrFrom16(b);
}
inline const tcpip::Address kGuest4 = V4(198, 19, 248, 2);
inline const tcpip::Address kService4 = V4(198, 19, 248, 1);
// Neither stack is given this address or kHostNat6. The service stack accepts packets sent to them
// only because its NIC is promiscuous, and can answer from them only because it may spoof.
inline const tcpip::Address kHostNat4 = V4(198, 19, 248, 254);
inline const tcpip::Address kGuest6 = V6("fd07:b51a:cc66:f0::2");
inline const tcpip::Address kService6 = V6("fd07:b51a:cc66:f0::1");
inline const tcpip::Address kHostNat6 = V6("fd07:b51a:cc66:f0::fe");

inline UDPAddr Addr(const tcpip::Address& a, uint16_t port) {
  auto s = a.AsSlice();
  return UDPAddr{std::vector<uint8_t>(s.begin(), s.end()), port};
}

// The span borrows the string's storage, so the string must outlive it and stay unmodified
// meanwhile.
inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Polls `pred` in real time (tests/support/wait.h: every millisecond, 5 s by default, scaled).
using tests::support::Eventually;

// One end of an in-memory wire: what the stack writes is delivered to the peer end's stack on a
// thread of that end, in order, as IPv4 or IPv6 by the version nibble.
class WireEnd : public stack::LinkEndpoint {
 public:
  // The thread starts inside the constructor and uses the lock, the queue and the flags at once.
  // That works because t_ is declared last, so the other members are already initialised.
  WireEnd() : t_([this] { Run(); }) {}
  ~WireEnd() override { Stop(); }

  // The peer is held as a bare pointer and must stay alive until this end's stack has stopped
  // writing.
  void Connect(WireEnd* peer) { peer_.store(peer); }
  // Can be called repeatedly, since a joined thread is no longer joinable; the destructor relies
  // on this after an explicit call. It must not run on the wire's own thread, which would then
  // join itself.
  void Stop() {
    {
      // Setting the flag under the lock keeps Run from missing the signal between testing its
      // condition and going to sleep.
      base::MutexLock l(&mu_);
      stop_ = true;
    }
    cv_.SignalAll();
    if (t_.joinable()) t_.join();
  }

  uint32_t MTU() const override { return 1500; }
  uint16_t MaxHeaderLength() const override { return 0; }
  tcpip::LinkAddress LinkAddress() const override { return tcpip::LinkAddress(); }
  stack::LinkEndpointCapabilities Capabilities() const override { return 0; }
  void Attach(stack::NetworkDispatcher* d) override {
    base::MutexLock l(&mu_);
    dispatcher_ = d;
  }
  bool IsAttached() const override {
    base::MutexLock l(&mu_);
    return dispatcher_ != nullptr;
  }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 1; }
  void AddHeader(stack::PacketBuffer*) override {}
  bool ParseHeader(stack::PacketBuffer*) override { return true; }
  // Each packet is flattened into a byte vector of its own, so the two stacks share no buffers.
  // The packets' references are left untouched. Without a peer the data is dropped, yet the full
  // count is still reported, as on a wire with nobody listening.
  stack::WritePacketsResult WritePackets(std::vector<stack::PacketBuffer*>& pkts) override {
    for (auto* p : pkts) {
      std::vector<uint8_t> b;
      for (auto s : p->AsSlices()) b.insert(b.end(), s.begin(), s.end());
      if (WireEnd* peer = peer_.load()) peer->Post(std::move(b));
    }
    return {static_cast<int>(pkts.size()), tcpip::kNoError};
  }

 private:
  // Runs on the writing stack's thread but on the receiving end's object. It only queues, so the
  // receiving stack does its work on its own end's thread and never inside the sender's write
  // call.
  void Post(std::vector<uint8_t> b) {
    {
      base::MutexLock l(&mu_);
      q_.push_back(std::move(b));
    }
    cv_.SignalAll();
  }
  void Run() {
    base::MutexLock l(&mu_);
    for (;;) {
      while (!stop_ && q_.empty()) cv_.Wait(&mu_);
      // Stop is tested before the queue is read, so packets still queued at that moment are
      // discarded.
      if (stop_) return;
      auto b = std::move(q_.front());
      q_.pop_front();
      stack::NetworkDispatcher* d = dispatcher_;
      // Delivery must run unlocked. The stack may answer during the call, which posts to the other
      // end and takes that end's lock; if both threads held their own lock while delivering, each
      // could wait for the other forever.
      mu_.Unlock();
      if (d != nullptr && !b.empty()) {
        stack::PacketBuffer* pkt =
            stack::NewPacketBuffer({.Payload = pkg::buffer::Buffer::MakeWithData(b)});
        // The upper four bits of the first byte are the IP version: 0x45 gives 4 and 0x60 gives 6.
        // Anything other than 6 is handed over as IPv4.
        d->DeliverNetworkPacket((b[0] >> 4) == 6 ? tcpip::header::IPv6ProtocolNumber
                                                 : tcpip::header::IPv4ProtocolNumber,
                                pkt);
        // Gives back the reference obtained on creation; a stack that keeps the packet has to hold
        // its own.
        pkt->DecRef();
      }
      mu_.Lock();
    }
  }

  std::atomic<WireEnd*> peer_{nullptr};
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::vector<uint8_t>> q_ TAMS_GUARDED_BY(mu_);
  stack::NetworkDispatcher* dispatcher_ TAMS_GUARDED_BY(mu_) = nullptr;
  bool stop_ TAMS_GUARDED_BY(mu_) = false;
  std::thread t_;
};

// A guest datagram crosses guest_link to service_link's thread, enters the service stack, and is
// counted and passed to the relay by the forwarder's callback. Replies take the same wire back.
class GuestAndService {
 public:
  explicit GuestAndService(Options opts = {}) : clock(std::make_shared<tcpip::FakeClock>()) {
    guest_link = std::make_shared<WireEnd>();
    service_link = std::make_shared<WireEnd>();
    guest_link->Connect(service_link.get());
    service_link->Connect(guest_link.get());
    guest = NewStack(guest_link, kGuest4, kGuest6);
    service = NewStack(service_link, kService4, kService6);
    // These calls return an error value that tests true on failure, hence EXPECT_FALSE.
    // Promiscuous mode accepts packets for addresses the NIC does not own, and spoofing permits
    // sending from them.
    EXPECT_FALSE(service->SetPromiscuousMode(1, true));
    EXPECT_FALSE(service->SetSpoofing(1, true));
    // If creation fails the test is marked failed but construction goes on with a null relay; the
    // callback below then counts requests without handling them.
    auto r = Relay::New(service.get(), std::move(opts));
    EXPECT_TRUE(r) << r.error().message();
    if (r) relay = std::move(*r);
    forwarder = tcpip::transport::udp::NewForwarder(
        service.get(), [this](tcpip::transport::udp::ForwarderRequest& req) {
          requests.fetch_add(1);
          if (relay) relay->HandleFlow(req);
        });
    // 17 is the IP protocol number of UDP.
    service->SetTransportProtocolHandler(17, forwarder->Handler());
  }

  // The order matters. Removing the handler first stops new flows from reaching the relay, which
  // is then closed while both stacks and the wire still work. Stopping the links joins their
  // threads, so nothing is delivered into a stack that is being closed.
  ~GuestAndService() {
    service->SetTransportProtocolHandler(17, nullptr);
    if (relay) relay->Close();
    guest_link->Stop();
    service_link->Stop();
    for (auto* s : {guest.get(), service.get()}) {
      s->Close();
      s->Wait();
    }
  }

  // A guest UDP socket on `local` port, connected to `remote`.
  std::unique_ptr<stackconn::UDPConn> GuestDial(const tcpip::Address& local, uint16_t port,
                                                const tcpip::Address& remote,
                                                uint16_t remote_port) {
    // The length of `local` picks the family, 4 bytes for IPv4 and otherwise IPv6, so `remote`
    // must be of the same family. A failed dial marks the test failed and returns null, which the
    // caller has to check.
    auto c = stackconn::DialUDP(
        guest.get(), tcpip::FullAddress{0, local, port, {}},
        tcpip::FullAddress{0, remote, remote_port, {}},
        local.Len() == 4 ? tcpip::header::IPv4ProtocolNumber : tcpip::header::IPv6ProtocolNumber);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  std::shared_ptr<tcpip::FakeClock> clock;
  std::shared_ptr<WireEnd> guest_link, service_link;
  std::unique_ptr<stack::Stack> guest, service;
  // Declared after the stacks so that it is destroyed before the service stack whose pointer it
  // was given.
  std::unique_ptr<Relay> relay;
  std::unique_ptr<tcpip::transport::udp::Forwarder> forwarder;
  std::atomic<int> requests{0};  // datagrams the flow forwarder offered the relay

 private:
  std::unique_ptr<stack::Stack> NewStack(std::shared_ptr<WireEnd> link, const tcpip::Address& a4,
                                         const tcpip::Address& a6) {
    stack::Options o;
    o.NetworkProtocols = {tcpip::network::ipv4::NewProtocol, tcpip::network::ipv6::NewProtocol};
    o.TransportProtocols = {tcpip::transport::udp::NewProtocol};
    // Both stacks share the fake clock, so their timers move only when a test advances it, while
    // the wire threads and the receive helpers run in real time.
    o.Clock = clock;
    auto s = stack::Stack::New(std::move(o));
    EXPECT_FALSE(s->CreateNIC(1, std::move(link)));
    EXPECT_FALSE(s->AddProtocolAddress(1, {tcpip::header::IPv4ProtocolNumber, {a4, 24}}));
    EXPECT_FALSE(s->AddProtocolAddress(1, {tcpip::header::IPv6ProtocolNumber, {a6, 64}}));
    // Default routes for both families through NIC 1, so a destination outside the /24 or /64 also
    // goes onto the wire.
    s->SetRouteTable({{tcpip::AddressWithPrefix{V4(0, 0, 0, 0), 0}.Subnet(), {}, 1},
                      {tcpip::AddressWithPrefix{V6("::"), 0}.Subnet(), {}, 1}});
    return s;
  }
};

// A datagram read by a host peer.
struct HostDatagram {
  std::string data;
  UDPAddr from;
  int ttl = -1;  // the TTL or hop limit it arrived with
};

// A host UDP socket on the loopback of one family, port 0 for a free one.
class HostPeer {
 public:
  // Failures are not asserted here, so callers check ok(). A socket that could not be created
  // shows up there too, because bind fails on its invalid descriptor.
  explicit HostPeer(bool v6, uint16_t port = 0) : v6_(v6) {
    fd_.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    if (v6) {
      ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one);
    } else {
      ::setsockopt(fd_.get(), IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    }
    UDPAddr a = v6 ? Addr(V6("::1"), port) : Addr(V4(127, 0, 0, 1), port);
    sockaddr_storage ss;
    socklen_t len = internal::ToSockaddr(a, &ss);
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0;
    // getsockname takes the buffer's capacity in len and overwrites it with the length used, so it
    // is reset after bind. Reading the address back is what reveals the port the kernel chose for
    // port 0.
    len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    local_ = internal::FromSockaddr(ss);
  }

  bool ok() const { return ok_; }
  int fd() const { return fd_.get(); }
  const UDPAddr& local() const { return local_; }
  uint16_t port() const { return local_.port; }

  // One datagram, waiting up to `limit` (real time).
  std::optional<HostDatagram> Receive(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    // Larger than the biggest UDP payload over IPv4, 65535 - 20 - 8 = 65507 bytes, so such a
    // datagram is not truncated.
    char buf[65536];
    char control[256];
    sockaddr_storage from{};
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // The waiting was done by poll; this flag keeps the read from blocking if nothing is there
    // after all. A result of 0 is a valid empty datagram and is returned as one, unlike a timeout
    // or error, which gives nullopt.
    const ssize_t n = ::recvmsg(fd_.get(), &m, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    HostDatagram d;
    d.data.assign(buf, static_cast<size_t>(n));
    d.from = internal::FromSockaddr(from);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      // The option that requests the value is IP_RECVTTL or IPV6_RECVHOPLIMIT, but the control
      // message carrying it has type IP_TTL or IPV6_HOPLIMIT.
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
          (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
        int v = 0;
        // Copied bytewise because CMSG_DATA need not be aligned for an int.
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        d.ttl = v;
      }
    }
    return d;
  }

  // `to` must be of this socket's family. True means the kernel took the whole datagram, not that
  // anyone received it.
  bool SendTo(const std::string& data, const UDPAddr& to) {
    sockaddr_storage ss;
    const socklen_t len = internal::ToSockaddr(to, &ss);
    return ::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss),
                    len) == static_cast<ssize_t>(data.size());
  }

 private:
  const bool v6_;
  base::UniqueFd fd_;
  bool ok_ = false;
  UDPAddr local_;
};

// One datagram from a stack connection, waiting (real time) up to `limit`.
inline std::optional<std::pair<std::string, UDPAddr>> StackReceive(
    stackconn::UDPConn* c, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  std::vector<uint8_t> buf(65536);
  std::optional<std::pair<std::string, UDPAddr>> got;
  // The result is not needed: after a timeout `got` is still empty. An empty datagram yields an
  // engaged optional holding an empty string, so the two cases stay distinct.
  Eventually(
      [&] {
        auto d = c->TryReadFrom(buf);
        if (!d) return false;
        got.emplace(std::string(buf.begin(), buf.begin() + static_cast<long>(d->n)), d->from);
        return true;
      },
      limit);
  return got;
}

}  // namespace vodu::vnet::udpfwd::testing

#endif  // TAMS_VODU_VNET_UDPFWD_UDPFWD_TEST_UTIL_H_
