/*
 * Connects TCP to its stack: it creates endpoints, passes matched packets to the dispatcher, and
 * answers packets that match no endpoint. Received packets enter through QueuePacket for a matched
 * endpoint, HandleClosedConnectionPacket for the TIME-WAIT table, or
 * HandleUnknownDestinationPacket, which validates the segment and may send a reset through
 * replyWithReset and sendTCP. The random generator, dispatcher and TIME-WAIT table belong to one
 * protocol, while the recycled endpoint memory is shared by all protocols in the process.
 */
#include "pkg/tcpip/transport/tcp/protocol.h"

#include <thread>
#include <vector>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/parse/parse.h"
#include "pkg/tcpip/transport/raw/endpoint.h"
#include "pkg/tcpip/transport/tcp/dispatcher.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/hash.h"
#include "pkg/tcpip/transport/tcp/output.h"

namespace pkg::tcpip::transport::tcp {

namespace {
constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;

// Endpoint blocks (an endpoint with its shared count) kept for the next endpoint: a churn of
// short connections takes and gives back a few blocks of one size instead of going through the
// allocator's path for large blocks twice per connection. At most this many wait here.
constexpr size_t kMaxPooledEndpoints = 64;

// Every block in free_ has size size_, which the first block given back fixes for good; blocks of
// another size go straight to the allocator. The list holds raw storage, so objects must be
// destroyed before give and constructed again after take.
class endpointBlocks {
 public:
  static endpointBlocks& get() {
    static endpointBlocks* p = new endpointBlocks();  // never destroyed: endpoints outlive statics
    return *p;
  }
  void* take(size_t n) {
    if (TAMS_POOLS) {
      sync::MutexLock l(&mu_);
      // Until the first give, size_ is 0 and the list is empty, so requests fall through to
      // operator new outside the lock.
      if (n == size_ && !free_.empty()) {
        void* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    return ::operator new(n);
  }
  void give(void* b, size_t n) {
    if (TAMS_POOLS) {
      sync::MutexLock l(&mu_);
      // Reserving the full capacity once means the push_back below never has to allocate while
      // memory is being released.
      if (size_ == 0) {
        size_ = n;
        free_.reserve(kMaxPooledEndpoints);
      }
      if (n == size_ && free_.size() < kMaxPooledEndpoints) {
        free_.push_back(b);
        return;
      }
    }
    ::operator delete(b);
  }

 private:
  sync::Mutex mu_;
  size_t size_ TAMS_GUARDED_BY(mu_) = 0;
  std::vector<void*> free_ TAMS_GUARDED_BY(mu_);
};

// std::allocate_shared rebinds this to its own block type, which holds the endpoint and its
// reference counts together, so n * sizeof(T) is the size of that combined block.
template <typename T>
struct endpointAllocator {
  using value_type = T;
  endpointAllocator() = default;
  template <typename U>
  endpointAllocator(const endpointAllocator<U>&) {}  // NOLINT: rebinding converts implicitly
  T* allocate(size_t n) { return static_cast<T*>(endpointBlocks::get().take(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { endpointBlocks::get().give(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const endpointAllocator<U>&) const {
    // The allocator has no state and all instances use the same list, so any of them may free what
    // another allocated.
    return true;
  }
};

}  // namespace

// The generator is ready before the body runs, since each secret and the dispatcher's seed is
// drawn from it.
protocol::protocol(stack::Stack* s, ProtocolSettings settings)
    : stack_(s), rand_(rand::ChaChaSource::NewSecure()) {
  seqnumSecret_ = randomUint32();
  portOffsetSecret_ = randomUint32();
  tsOffsetSecret_ = randomUint32();
  int n = settings.processors;
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown, and the dispatcher still needs
  // one processor. A setting of 0 on 8 logical CPUs gives 8.
  if (n <= 0) n = 1;
  dispatcher_ = std::make_unique<dispatcher>();
  dispatcher_->init(randomUint32(), n);
  timeWait_ = std::make_shared<timeWaitTable>(s, &options_, kMaxTimeWaitRecords);
}

// Stops the processors and waits for them before any member is destroyed. After an earlier Close
// and Wait both calls run again here, so the dispatcher must accept repetition.
protocol::~protocol() {
  dispatcher_->close();
  dispatcher_->wait();
}

int protocol::processorCount() const { return dispatcher_->size(); }

// Each draw changes the generator's state, so concurrent callers take turns under randMu_.
uint32_t protocol::randomUint32() {
  sync::MutexLock l(&randMu_);
  return rand_.Uint32();
}

int64_t protocol::randomInt63() {
  sync::MutexLock l(&randMu_);
  return rand_.Int63();
}

bool protocol::Parse(stack::PacketBuffer* pkt) { return header::parse::TCP(pkt); }

// Needs only the first four header bytes, both ports in network byte order: 0x1f 0x90 reads as
// 8080. Shorter input returns ErrMalformedHeader in err.
stack::TransportProtocol::Ports protocol::ParsePorts(std::span<const uint8_t> hdr) const {
  Ports p;
  if (hdr.size() < 4) {
    p.err = ErrMalformedHeader;
    return p;
  }
  p.src = static_cast<uint16_t>((hdr[0] << 8) | hdr[1]);
  p.dst = static_cast<uint16_t>((hdr[2] << 8) | hdr[3]);
  return p;
}

// Keyed by the secret and the ordered address pair, without ports, so connections from src to dst
// share one offset for the protocol's lifetime.
uint32_t protocol::tsOffset(const Address& src, const Address& dst) const {
  jenkinsHash h(tsOffsetSecret_);
  h.Write(src.AsSlice());
  h.Write(dst.AsSlice());
  return h.Sum32();
}

// init runs as a second step, when a shared_ptr already owns the endpoint; inside the constructor
// no owner exists yet.
std::shared_ptr<endpoint> protocol::newEndpoint(NetworkProtocolNumber net, waiter::Queue* wq) {
  auto ep = std::allocate_shared<endpoint>(endpointAllocator<endpoint>(), stack_, this, net, wq);
  ep->init();
  return ep;
}

ErrorOr<std::shared_ptr<tcpip::Endpoint>> protocol::NewEndpoint(NetworkProtocolNumber net,
                                                                waiter::Queue* wq) {
  return newEndpoint(net, wq);
}

ErrorOr<std::shared_ptr<tcpip::Endpoint>> protocol::NewRawEndpoint(NetworkProtocolNumber net,
                                                                   waiter::Queue* wq) {
  return raw::newEndpoint(stack_, net, ProtocolNumber, wq, /*associated=*/true);
}

// Only queues the packet. The cast is unchecked, so registering another endpoint type for this
// protocol would be undefined behavior.
void protocol::QueuePacket(const std::shared_ptr<stack::TransportEndpoint>& ep,
                           const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) {
  // Only TCP endpoints register for protocol 6.
  auto tep = std::static_pointer_cast<endpoint>(ep);
  dispatcher_->queuePacket(tep, id, stack_->GetClock(), pkt);
}

bool protocol::HandleClosedConnectionPacket(const stack::TransportEndpointID& id,
                                            stack::PacketBuffer* pkt) {
  // A new connection's SYN goes on to the listener or the forwarder.
  return timeWait_->handle(id, pkt) == timeWaitTable::verdict::kConsumed;
}

// A segment that cannot be parsed or has a bad checksum is reported as malformed and gets no
// reply, since its fields cannot be relied on.
stack::UnknownDestinationPacketDisposition protocol::HandleUnknownDestinationPacket(
    const stack::TransportEndpointID& id, stack::PacketBuffer* pkt) {
  auto seg = newIncomingSegment(id, stack_->GetClock(), pkt);
  if (!seg) return stack::UnknownDestinationPacketDisposition::UnknownDestinationMalformed;
  if (!(*seg)->csumValid) {
    return stack::UnknownDestinationPacketDisposition::UnknownDestinationMalformed;
  }
  // A reset is never answered with a reset, or two hosts could keep replying to each other. The
  // arguments 0 and -1 select the route's default TTL for IPv4 and IPv6, and a failed reply does
  // not change the result.
  if (!(*seg)->flagIsSet(header::TCPFlagRst)) {
    (void)replyWithReset(stack_, seg->get(), 0, 0, -1);
  }
  return stack::UnknownDestinationPacketDisposition::UnknownDestinationHandled;
}

void protocol::Close() { dispatcher_->close(); }
void protocol::Wait() { dispatcher_->wait(); }
void protocol::Pause() { dispatcher_->pause(); }
void protocol::Resume() { dispatcher_->resume(); }

// The two families mark "unset" differently: an IPv6 hop limit of 0 is used as given, while an
// IPv4 TTL of 0 selects the default.
uint8_t calculateTTL(stack::Route* r, uint8_t ipv4TTL, int16_t ipv6HopLimit) {
  switch (r->NetProto()) {
    case kIPv4:
      return ipv4TTL == 0 ? routeDefaultTTL(r) : ipv4TTL;
    case kIPv6:
      return ipv6HopLimit == -1 ? routeDefaultTTL(r) : static_cast<uint8_t>(ipv6HopLimit);
    default:
      Fatal("invalid protocol number = %d", static_cast<int>(r->NetProto()));
  }
}

Error replyWithReset(stack::Stack* st, segment* s, uint8_t tos, uint8_t ipv4TTL,
                     int16_t ipv6HopLimit) {
  // The route runs from the address the segment was sent to back to its sender, on the NIC it
  // arrived on.
  ErrorOr<std::shared_ptr<stack::Route>> found = st->FindRoute(
      s->pkt->NICID, s->id.LocalAddress, s->id.RemoteAddress, s->pkt->NetworkProtocolNumber, false);
  if (!found) return found.error();
  std::shared_ptr<stack::Route> route = std::move(*found);
  const uint8_t ttl = calculateTTL(route.get(), ipv4TTL, ipv6HopLimit);
  uint8_t flags = header::TCPFlagRst;
  uint32_t seq = 0;
  uint32_t ack = 0;
  // With an ACK, the reset takes its sequence number from the acknowledgment, the value the peer
  // expects next. Without one, it uses sequence 0 and acknowledges everything received: 100 data
  // bytes at 1000 give ack 1100.
  if (s->flagIsSet(header::TCPFlagAck)) {
    seq = s->ackNumber.raw();
  } else {
    flags |= header::TCPFlagAck;
    ack = s->sequenceNumber.Add(s->logicalLen()).raw();
  }
  // Room for a bare TCP header plus the lower layers is enough, as a reset here has no options or
  // payload. Adopt takes over the new packet's reference, which is dropped on return whether or
  // not the send succeeds.
  PacketRef p = PacketRef::Adopt(
      stack::NewPacketBuffer({.ReserveHeaderBytes = static_cast<int>(header::TCPMinimumSize) +
                                                    routeMaxHeaderLength(route.get())}));
  outgoingFields f;
  // The id needs no swapping: its local side is this stack, and buildTCPHdr writes LocalPort as
  // the source.
  f.id = s->id;
  f.ttl = ttl;
  f.tos = tos;
  f.flags = flags;
  f.seq = seq;
  f.ack = ack;
  f.rcvWnd = 0;
  f.txHash = 0;
  return sendTCP(route.get(), f, p.get(), stack::GSO{}, nullptr);
}

// The settings are captured by value, so the factory can outlive the caller's copy, and each call
// makes a separate protocol with its own secrets.
stack::TransportProtocolFactory NewProtocol(ProtocolSettings settings) {
  return [settings](stack::Stack* s) -> std::shared_ptr<stack::TransportProtocol> {
    return std::make_shared<protocol>(s, settings);
  };
}

}  // namespace pkg::tcpip::transport::tcp
