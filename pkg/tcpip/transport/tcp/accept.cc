/*
 * Turns segments that reach a listening TCP endpoint into new connections. handleListenSegment
 * sorts them: a SYN either gets a pending endpoint through startHandshake or, when no slot is
 * left, a stateless reply whose sequence number is a cookie that handleCookieAck decodes from the
 * returning ACK. performHandshake and finishHandshake serve a caller that waits for the outcome.
 * makeHalfOpen, sendHalfOpenSynAck and establishHalfOpen instead carry a small record from SYN to
 * ACK and build the endpoint last. All endpoints come from createConnectingEndpoint and are then
 * locked and registered with the stack.
 */
#include "pkg/tcpip/transport/tcp/accept.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "pkg/fatal/fatal.h"
#include "pkg/rand/rand.h"
#include "pkg/tcpip/transport/tcp/dispatcher.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/output.h"

namespace pkg::tcpip::transport::tcp {

namespace {
constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;
// The largest shift TCP window scaling allows (RFC 7323).
constexpr int kMaxWndScale = 14;
}  // namespace

// Scans down for the highest index whose table entry does not exceed mss, which needs mssTable in
// ascending order. The peer's MSS is thereby rounded down to a table entry, and a value below all
// entries still gives 0.
int mssClass(uint16_t mss) {
  for (int i = static_cast<int>(mssTable.size()) - 1; i > 0; i--) {
    if (mss >= mssTable[i]) return i;
  }
  return 0;
}

listenContext::listenContext(stack::Stack* s, protocol* p, endpoint* listenEP, seqnum::Size rcvWnd,
                             bool v6Only, NetworkProtocolNumber netProto)
    : stack_(s),
      protocol_(p),
      rcvWnd_(rcvWnd),
      listenEP_(listenEP),
      v6Only_(v6Only),
      netProto_(netProto) {
  // The keys make cookies unpredictable, so running on without random bytes is not an option.
  // Index 0 keys the hash without a timestamp, index 1 the one with it.
  for (auto& n : nonce_) {
    if (!rand::Read(n)) Fatal("tcp: cannot read SYN-cookie keys from the secure random source");
  }
}

// Counts 64-second ticks in 8 bits: 1000 seconds gives 15. The count wraps after 256 ticks, about
// four and a half hours, so users must compare it modulo 256.
uint32_t listenContext::timeStamp(Clock* clock) {
  return static_cast<uint32_t>((clock->NowMonotonic().Nanoseconds() / 1000000000) >> 6) & 0xff;
}

// Hashes ports, timestamp, the chosen 64-byte key and both addresses, and returns the first four
// digest bytes. The buffer is sized for two 16-byte addresses; with IPv4 only 80 of its 104 bytes
// are filled and hashed.
uint32_t listenContext::cookieHash(const stack::TransportEndpointID& id, uint32_t ts,
                                   int nonceIndex) const {
  uint8_t buf[8 + 64 + 16 + 16];
  size_t n = 0;
  buf[n++] = static_cast<uint8_t>(id.LocalPort >> 8);
  buf[n++] = static_cast<uint8_t>(id.LocalPort);
  buf[n++] = static_cast<uint8_t>(id.RemotePort >> 8);
  buf[n++] = static_cast<uint8_t>(id.RemotePort);
  buf[n++] = static_cast<uint8_t>(ts >> 24);
  buf[n++] = static_cast<uint8_t>(ts >> 16);
  buf[n++] = static_cast<uint8_t>(ts >> 8);
  buf[n++] = static_cast<uint8_t>(ts);
  std::memcpy(buf + n, nonce_[nonceIndex].data(), 64);
  n += 64;
  auto la = id.LocalAddress.AsSlice();
  std::memcpy(buf + n, la.data(), la.size());
  n += la.size();
  auto ra = id.RemoteAddress.AsSlice();
  std::memcpy(buf + n, ra.data(), ra.size());
  n += ra.size();
  uint8_t d[SHA_DIGEST_LENGTH];
  SHA1(buf, n, d);
  return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
}

// Adds the connection hash, the peer's sequence number, the tick in the top byte and the masked
// data, all modulo 2^32. data must fit in 24 bits. If the low 24 bits of the second hash are
// 0xfffffe and data is 3, the low part becomes 1, and isCookieValid gets 3 back by subtracting
// under the same mask.
seqnum::Value listenContext::createCookie(const stack::TransportEndpointID& id, seqnum::Value seq,
                                          uint32_t data) const {
  const uint32_t ts = timeStamp(stack_->GetClock());
  const uint32_t v =
      cookieHash(id, 0, 0) + seq.raw() + (ts << 24) + ((cookieHash(id, ts, 1) + data) & 0xffffff);
  return seqnum::Value(v);
}

// Undoes createCookie by subtraction. The returned flag covers only the age, so the caller must
// also check that the data is in range: a wrong cookie can pass here and yield an arbitrary 24-bit
// number.
std::pair<uint32_t, bool> listenContext::isCookieValid(const stack::TransportEndpointID& id,
                                                       seqnum::Value cookie,
                                                       seqnum::Value seq) const {
  const uint32_t ts = timeStamp(stack_->GetClock());
  const uint32_t v = cookie.raw() - cookieHash(id, 0, 0) - seq.raw();
  const uint32_t cookieTS = v >> 24;
  // Accepts the current tick and the two before it, across the wrap: at tick 1 a cookie from tick
  // 255 has age 2 and passes, one from 254 has age 3 and fails.
  if (((ts - cookieTS) & 0xff) > 2) return {0, false};
  return {(v - cookieHash(id, cookieTS, 1)) & 0xffffff, true};
}

// Builds an endpoint in StateConnecting from the segment's addresses and the given SYN options. It
// comes back unlocked and not yet registered, so callers take mu, finish the setup and register
// it.
ErrorOr<std::shared_ptr<endpoint>> listenContext::createConnectingEndpoint(
    segment* s, const header::TCPSynOptions& opts, waiter::Queue* wq) {
  // A nonzero netProto_ decides the endpoint's own protocol, while the route and
  // effectiveNetProtos follow the packet. With netProto_ 0x86dd and an IPv4 SYN, the endpoint is
  // an IPv6 one registered under 0x0800.
  NetworkProtocolNumber np = netProto_ != 0 ? netProto_ : s->pkt->NetworkProtocolNumber;
  ErrorOr<std::shared_ptr<stack::Route>> route = stack_->FindRouteCached(
      s->pkt->NICID, s->id.LocalAddress, s->id.RemoteAddress, s->pkt->NetworkProtocolNumber);
  if (!route) return route.error();
  std::shared_ptr<endpoint> n = protocol_->newEndpoint(np, wq);
  sync::MutexLock l(&n->mu);
  n->ops.SetV6Only(v6Only_);
  n->info.ID = s->id;
  n->boundNICID = s->pkt->NICID;
  n->route = std::move(*route);
  n->effectiveNetProtos = {s->pkt->NetworkProtocolNumber};
  n->ops.SetReceiveBufferSize(static_cast<int64_t>(rcvWnd_), false);
  n->amss = n->calculateAdvertisedMSS(n->userMSS, n->route.get());
  n->setEndpointState(EndpointState::StateConnecting);
  n->maybeEnableTimestamp(opts);
  n->maybeEnableSACKPermitted(opts);
  n->initGSO();
  const uint32_t irw = n->initialReceiveWindow();
  {
    sync::MutexLock l(&n->rcvQueueMu);
    n->RcvAutoParams.PrevCopiedBytes = static_cast<int64_t>(irw);
  }
  return n;
}

// Has to run before registration, which reads boundPortFlags and boundBindToDevice from the new
// endpoint.
void listenContext::copyInheritable(endpoint* from, endpoint* to) {
  to->userTimeout = from->userTimeout;
  to->portFlags = from->portFlags;
  to->ops.SetBindToDevice(from->ops.GetBindToDevice()).ok();
  to->boundBindToDevice = from->boundBindToDevice;
  to->boundPortFlags = from->boundPortFlags;
  to->userMSS = from->userMSS;
}

// Creates, registers and starts a passive handshake without waiting for its end. Failure paths
// release mu before calling Close. With serveOnRelease the caller acts as a user of the endpoint,
// and the release call must match: unlockUserAndServe instead of unlockAndHandOver.
ErrorOr<std::shared_ptr<endpoint>> listenContext::startHandshake(segment* s,
                                                                 const header::TCPSynOptions& opts,
                                                                 waiter::Queue* wq,
                                                                 PacketOwner* owner,
                                                                 bool serveOnRelease) {
  const seqnum::Value isn = generateSecureISN(s->id, stack_->GetClock(), protocol_->seqnumSecret());
  const seqnum::Value irs = s->sequenceNumber;
  auto made = createConnectingEndpoint(s, opts, wq);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<endpoint> n = std::move(*made);
  n->mu.Lock();
  n->owner = owner;
  Duration defer{0};
  if (listenEP_ != nullptr) {
    // The listener may have stopped listening since the SYN arrived; a connection started now
    // would have nobody to accept it.
    if (listenEP_->EndpointState() != EndpointState::StateListen) {
      n->mu.Unlock();
      n->Close();
      return std::unexpected(ErrConnectionAborted);
    }
    copyInheritable(listenEP_, n.get());
    if (!n->reserveTupleLocked()) {
      n->mu.Unlock();
      n->Close();
      return std::unexpected(ErrConnectionAborted);
    }
    defer = listenEP_->deferAccept;
  }
  // From its registration on, segments can reach the endpoint: a user holder makes the
  // delivering task leave them in the inbox for this task (see releaseUser).
  if (serveOnRelease) n->ownedByUser.store(1);
  Error err = stack_->RegisterTransportEndpoint(n->effectiveNetProtos, ProtocolNumber, n->info.ID,
                                                n, n->boundPortFlags, n->boundBindToDevice);
  if (err) {
    // The user mark is taken back before the unlock, as this task will not serve the inbox.
    // Segments queued in the meantime are drained after Close.
    if (serveOnRelease) n->ownedByUser.store(0);
    n->mu.Unlock();
    n->Close();
    n->drainClosingSegmentQueue();
    return std::unexpected(err);
  }
  n->isRegistered = true;
  n->h = std::make_unique<handshake>(n.get());
  // The handshake is set up under mu after registration, so a segment delivered early waits until
  // h exists.
  n->h->resetToSynRcvd(isn, irs, opts, defer);
  if (listenEP_ != nullptr) n->h->listenEP = listenEP_->self();
  n->h->start();
  if (serveOnRelease) {
    n->unlockUserAndServe();
  } else {
    n->unlockAndHandOver();
  }
  return n;
}

ErrorOr<std::shared_ptr<endpoint>> listenContext::performHandshake(
    segment* s, const header::TCPSynOptions& opts, waiter::Queue* wq, PacketOwner* owner) {
  waiter::ChannelEntry ce(waiter::WritableMask);
  // Registered before the handshake starts; otherwise a quick completion could signal before
  // anyone listens and the Wait below would miss it.
  wq->EventRegister(&ce.entry);
  auto started = startHandshake(s, opts, wq, owner);
  if (!started) {
    wq->EventUnregister(&ce.entry);
    return std::unexpected(started.error());
  }
  std::shared_ptr<endpoint> n = std::move(*started);
  ce.notifier.Wait();
  wq->EventUnregister(&ce.entry);
  // The wake-up does not say how the handshake ended; finishHandshake finds that out from the
  // endpoint state.
  return finishHandshake(std::move(n));
}

ErrorOr<std::shared_ptr<endpoint>> listenContext::finishHandshake(std::shared_ptr<endpoint> n,
                                                                  bool serveOnRelease) {
  n->mu.Lock();
  if (serveOnRelease) n->ownedByUser.store(1);
  // A connection already in TIME-WAIT has been through a complete handshake and counts as a
  // success too.
  if (handshakeDone(n->EndpointState()) || n->EndpointState() == EndpointState::StateTimeWait) {
    n->isConnectNotified = true;
    // The scale must be copied out before h is reset, because the handshake object holds it.
    if (n->rcv != nullptr && n->h != nullptr) {
      n->rcv->RcvWndScale = static_cast<uint8_t>(n->h->effectiveRcvWndScale());
    }
    n->h.reset();
    if (serveOnRelease) {
      n->unlockUserAndServe();
    } else {
      // Not a user: hand back what arrived while this task held the lock.
      n->unlockAndHandOver();
    }
    return n;
  }
  n->h.reset();
  if (serveOnRelease) n->ownedByUser.store(0);
  n->mu.Unlock();
  n->Close();
  n->waiterQueue()->Notify(kAllEvents);
  n->drainClosingSegmentQueue();
  // If the endpoint recorded no error of its own, the failure is reported as an aborted
  // connection, so the caller never gets an empty error.
  Error err = n->LastError();
  return std::unexpected(err ? err : ErrConnectionAborted);
}

// Answers a SYN without storing anything about it. What the connection will need must come back in
// the ACK: both initial sequence numbers, the MSS index inside the cookie, and the timestamps.
Error listenContext::sendCookieSynAck(endpoint* e, segment* s, const header::TCPSynOptions& opts) {
  ErrorOr<std::shared_ptr<stack::Route>> found = stack_->FindRouteCached(
      s->pkt->NICID, s->id.LocalAddress, s->id.RemoteAddress, s->pkt->NetworkProtocolNumber);
  if (!found) return found.error();
  std::shared_ptr<stack::Route> route = std::move(*found);
  header::TCPSynOptions o;
  o.MSS = e->calculateAdvertisedMSS(e->userMSS, route.get());
  o.WS = -1;  // the cookie cannot carry the peer's window scale
  if (opts.TS) {
    o.TS = true;
    // handleCookieAck gives the endpoint the same tsOffset, so its timestamps continue from the
    // value sent here.
    o.TSVal = protocol_->tsOffset(s->id.LocalAddress, s->id.RemoteAddress) +
              static_cast<uint32_t>(stack_->GetClock()->NowMonotonic().Nanoseconds() / 1000000);
    o.TSEcr = opts.TSVal;
  }
  // There is no room in the cookie for SACK either, and the options rebuilt from the ACK leave it
  // unset.
  o.SACKPermitted = false;
  outgoingFields f;
  f.id = s->id;
  f.ttl = calculateTTL(route.get(), e->ipv4TTL, e->ipv6HopLimit);
  f.tos = e->sendTOS;
  f.flags = header::TCPFlagSyn | header::TCPFlagAck;
  f.seq = createCookie(s->id, s->sequenceNumber, static_cast<uint32_t>(mssClass(opts.MSS))).raw();
  f.ack = s->sequenceNumber.Add(1).raw();
  // The window field has 16 bits and no scale is offered, so a larger buffer is announced as
  // 65535.
  f.rcvWnd = std::min<uint32_t>(rcvWnd_, 0xffff);
  e->sendSynTCP(route.get(), f, o);
  return kNoError;
}

// Rebuilds the connection from the ACK alone. The handshake's ACK acknowledges the cookie plus one
// and carries the peer's initial sequence number plus one, so stepping both back by one, modulo
// 2^32, recovers the inputs of createCookie.
Error listenContext::handleCookieAck(endpoint* e, segment* s) {
  const seqnum::Value iss = s->ackNumber.Add(-1u);
  const seqnum::Value irs = s->sequenceNumber.Add(-1u);
  auto [data, valid] = isCookieValid(s->id, iss, irs);
  if (!valid || data >= mssTable.size()) {
    return replyWithReset(stack_, s, e->sendTOS, e->ipv4TTL, e->ipv6HopLimit);
  }
  // A copy of this ACK queued before the connection was registered goes to that connection.
  std::vector<NetworkProtocolNumber> protos{s->pkt->NetworkProtocolNumber};
  // An IPv4 connection may be registered under either protocol, so both are searched, using the
  // 4-byte address form for the IPv4 lookup.
  if (s->id.LocalAddress.To4().Len() == 4) protos = {kIPv4, kIPv6};
  for (NetworkProtocolNumber np : protos) {
    stack::TransportEndpointID id = s->id;
    if (np == kIPv4) {
      id.LocalAddress = s->id.LocalAddress.To4();
      id.RemoteAddress = s->id.RemoteAddress.To4();
      if (id.RemoteAddress.Len() != 4) continue;
    }
    auto found = stack_->FindTransportEndpoint(np, ProtocolNumber, id, s->pkt->NICID);
    auto other = std::static_pointer_cast<endpoint>(found);
    // The lookup can also return the listener itself, or an endpoint still in its handshake;
    // neither may take this segment.
    if (other && other.get() != e && handshakeDone(other->EndpointState())) {
      if (other->enqueueSegment(s)) other->notifyProcessor();
      return kNoError;
    }
  }
  // Held from the capacity test to the push_back, so that concurrent ACKs cannot overfill the
  // accept queue.
  e->acceptMu.Lock();
  if (static_cast<int>(e->acceptQueue.endpoints.size()) >= e->acceptQueue.capacity) {
    e->acceptMu.Unlock();
    // The ACK is dropped without a reset. A repeat of it can still succeed while the cookie is
    // fresh.
    return kNoError;
  }
  header::TCPSynOptions opts;
  opts.MSS = mssTable[data];
  opts.WS = -1;
  if (s->parsedOptions.TS) {
    opts.TS = true;
    opts.TSVal = s->parsedOptions.TSVal;
    opts.TSEcr = s->parsedOptions.TSEcr;
  }
  auto made = createConnectingEndpoint(s, opts, nullptr);
  if (!made) {
    e->acceptMu.Unlock();
    return made.error();
  }
  std::shared_ptr<endpoint> n = std::move(*made);
  n->mu.Lock();
  copyInheritable(e, n.get());
  if (!n->reserveTupleLocked()) {
    n->mu.Unlock();
    e->acceptMu.Unlock();
    n->Close();
    return kNoError;
  }
  Error err = stack_->RegisterTransportEndpoint(n->effectiveNetProtos, ProtocolNumber, n->info.ID,
                                                n, n->boundPortFlags, n->boundBindToDevice);
  if (err) {
    n->mu.Unlock();
    e->acceptMu.Unlock();
    n->Close();
    return err;
  }
  n->isRegistered = true;
  n->TSOffset =
      internal::tcp::TSOffset(protocol_->tsOffset(s->id.LocalAddress, s->id.RemoteAddress));
  n->isConnectNotified = true;
  {
    // No handshake is run here: the object only carries the negotiated values into the transition
    // to the established state.
    handshake hs(n.get(), handshake::completedTag{});
    hs.iss = iss;
    hs.ackNum = irs.Add(1);
    hs.rcvWnd = n->initialReceiveWindow();
    hs.sndWnd = s->window;
    hs.rcvWndScale = e->rcvWndScaleForHandshake();
    // The cookie SYN-ACK offered no window scale, so s->window is used unshifted.
    hs.sndWndScale = -1;
    hs.mss = mssTable[data];
    hs.sampleRTTWithTSOnly = true;
    hs.transitionToStateEstablishedLocked(s);
  }
  n->unlockAndHandOver();
  // The ACK itself is spent by now, but any data or FIN it carries must still go through the new
  // endpoint's queue.
  if (s->flagIsSet(header::TCPFlagFin) || s->payloadSize() > 0) {
    if (n->enqueueSegment(s)) n->notifyProcessor();
  }
  e->acceptQueue.endpoints.push_back(n);
  // Released before Notify, so a woken acceptor does not run into the lock.
  e->acceptMu.Unlock();
  e->waiterQueue()->Notify(waiter::ReadableMask);
  return kNoError;
}

// Works out once what the SYN-ACK will promise and keeps it in the record, so that the endpoint
// built later starts with the same sequence numbers, scale and window.
halfOpen listenContext::makeHalfOpen(segment* s, const header::TCPSynOptions& opts) const {
  halfOpen h;
  h.iss = generateSecureISN(s->id, stack_->GetClock(), protocol_->seqnumSecret());
  h.irs = s->sequenceNumber;
  h.peer = opts;
  h.nic = s->pkt->NICID;
  h.proto = s->pkt->NetworkProtocolNumber;
  // What a new endpoint with this context's receive buffer would offer in its SYN-ACK
  // (endpoint::rcvWndScaleForHandshake and initialReceiveWindow, its buffer still empty).
  uint32_t size = rcvWnd_;
  if (protocol_->options().moderateReceiveBuffer()) {
    size = static_cast<uint32_t>(protocol_->options().recvBufferSize().max);
  }
  int scale = 0;
  // Finds the smallest shift that covers size. For 1048576, 65535 << 4 is 1048560 and just too
  // small, so the scale is 5.
  if (size >= 65536) {
    while (scale < kMaxWndScale && (uint64_t{65535} << scale) < size) scale++;
  }
  // Scaling works only if both sides offer it, so without the peer's offer the scale is 0.
  h.rcvWndScale = static_cast<int8_t>(opts.WS >= 0 ? scale : 0);
  // The IPv4 default MSS, kept when no route is found or its MTU is 20 or less.
  uint32_t mss = 536;
  if (auto r = stack_->FindRouteCached(h.nic, s->id.LocalAddress, s->id.RemoteAddress, h.proto)) {
    const uint32_t mtu = routeMTU(r->get());
    if (mtu > 20) mss = mtu - 20;
  }
  int64_t w = std::min<int64_t>(int64_t{rcvWnd_} / 2, 65535);
  w = std::min<int64_t>(w, int64_t{20} * mss);
  // Clears the bits that a scaled window field cannot express. With a 1 MiB buffer, scale 5 and an
  // mss of 1460, the limit of 20 segments gives 29200, which becomes 29184. A result of 0 is
  // raised to 1 below.
  w = (w >> h.rcvWndScale) << h.rcvWndScale;
  h.rcvWnd = w == 0 ? 1 : static_cast<uint32_t>(w);
  return h;
}

// Builds the SYN-ACK from the record alone and changes nothing in it, so a repeated call sends the
// same sequence numbers and window; only the timestamp moves on.
Error listenContext::sendHalfOpenSynAck(const stack::TransportEndpointID& id,
                                        const halfOpen& h) const {
  ErrorOr<std::shared_ptr<stack::Route>> found =
      stack_->FindRouteCached(h.nic, id.LocalAddress, id.RemoteAddress, h.proto);
  if (!found) return found.error();
  stack::Route* r = found->get();
  header::TCPSynOptions o;
  const uint32_t mtu = routeMTU(r);
  o.MSS = static_cast<uint16_t>(mtu > 20 ? mtu - 20 : 0);
  // Window scale, timestamps and SACK are each offered only if the peer's SYN had them.
  o.WS = h.peer.WS >= 0 ? h.rcvWndScale : -1;
  if (h.peer.TS) {
    o.TS = true;
    o.TSVal = internal::tcp::TSOffset(protocol_->tsOffset(id.LocalAddress, id.RemoteAddress))
                  .TSVal(stack_->GetClock()->NowMonotonic());
    o.TSEcr = h.peer.TSVal;
  }
  o.SACKPermitted = h.peer.SACKPermitted && protocol_->options().sackEnabled();
  optionBuffer ob;
  makeSynOptions(o, &ob);
  outgoingFields f;
  f.id = id;
  f.ttl = calculateTTL(r, 0, -1);
  f.flags = header::TCPFlagSyn | header::TCPFlagAck;
  f.seq = h.iss.raw();
  f.ack = h.irs.Add(1).raw();
  f.rcvWnd = h.rcvWnd;
  f.opts = ob.bytes();
  PacketRef p = PacketRef::Adopt(stack::NewPacketBuffer(
      {.ReserveHeaderBytes = static_cast<int>(header::TCPMinimumSize + routeMaxHeaderLength(r) +
                                              ob.bytes().size())}));
  return sendTCP(r, f, p.get(), stack::GSO{}, nullptr);
}

// Turns a record and the ACK that completes it into an established endpoint. The acknowledgement
// number is not compared with h.iss here, so matching the segment to its record is up to the
// caller.
ErrorOr<std::shared_ptr<endpoint>> listenContext::establishHalfOpen(segment* s, const halfOpen& h,
                                                                    waiter::Queue* wq) {
  // Both sides offered timestamps: every later segment carries one (RFC 7323 section 3.2).
  if (h.peer.TS && !s->parsedOptions.TS) return std::unexpected(ErrInvalidEndpointState);
  auto made = createConnectingEndpoint(s, h.peer, wq);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<endpoint> n = std::move(*made);
  n->mu.Lock();
  Error err = stack_->RegisterTransportEndpoint(n->effectiveNetProtos, ProtocolNumber, n->info.ID,
                                                n, n->boundPortFlags, n->boundBindToDevice);
  if (err) {
    n->mu.Unlock();
    n->Close();
    return std::unexpected(err);
  }
  n->isRegistered = true;
  n->TSOffset =
      internal::tcp::TSOffset(protocol_->tsOffset(s->id.LocalAddress, s->id.RemoteAddress));
  n->isConnectNotified = true;
  {
    handshake hs(n.get(), handshake::completedTag{});
    hs.active = false;
    hs.iss = h.iss;
    hs.ackNum = h.irs.Add(1);
    hs.rcvWnd = h.rcvWnd;
    hs.sndWndScale = h.peer.WS;
    hs.rcvWndScale = h.rcvWndScale;
    hs.sndWnd = s->window;
    // The ACK's window is already scaled, unlike the one in a SYN: 502 with scale 7 means 64256
    // bytes. A scale of -1 means none was offered.
    if (hs.sndWndScale > 0) hs.sndWnd <<= hs.sndWndScale;
    hs.mss = h.peer.MSS;
    hs.sampleRTTWithTSOnly = true;
    // Must come before the transition, while the values of the completing ACK are at hand.
    if (n->SendTSOk) n->updateRecentTimestamp(s->parsedOptions.TSVal, hs.ackNum, s->sequenceNumber);
    hs.state = handshakeState::Completed;
    hs.transitionToStateEstablishedLocked(s);
  }
  n->unlockAndHandOver();
  if (s->flagIsSet(header::TCPFlagFin) || s->payloadSize() > 0) {
    if (n->enqueueSegment(s)) n->notifyProcessor();
  }
  return n;
}

// Entry point for segments addressed to a listener. The combined SYN and ACK test comes first,
// because the later branches look at one flag at a time.
Error listenContext::handleListenSegment(endpoint* e, segment* s) {
  bool rcvClosed;
  {
    sync::MutexLock l(&e->rcvQueueMu);
    rcvClosed = e->RcvClosed;
  }
  if (rcvClosed || s->flagIsSet(header::TCPFlagSyn | header::TCPFlagAck)) {
    return replyWithReset(stack_, s, e->sendTOS, e->ipv4TTL, e->ipv6HopLimit);
  }
  if (s->flagIsSet(header::TCPFlagRst)) return kNoError;
  if (s->flagIsSet(header::TCPFlagSyn)) {
    // SYN+FIN is no connection request: dropped, as the Linux kernel does in LISTEN.
    if (s->flagIsSet(header::TCPFlagFin)) return kNoError;
    // Dropped in silence, so the peer's retransmitted SYN can succeed once the queue has room.
    if (e->acceptQueueIsFull()) return kNoError;
    header::TCPSynOptions opts = header::ParseSynOptions(s->options, false);
    if (opts.TS) {
      s->parsedOptions.TS = true;
      s->parsedOptions.TSVal = opts.TSVal;
      s->parsedOptions.TSEcr = opts.TSEcr;
    }
    bool cookie = protocol_->options().alwaysUseSynCookies();
    if (!cookie) {
      sync::MutexLock l(&e->acceptMu);
      // One place is held back: with capacity 5, four handshakes may be pending and the next SYN
      // gets a cookie. Count and insert share one hold of acceptMu, so two SYNs cannot both take
      // the last place.
      if (static_cast<int>(e->acceptQueue.pendingEndpoints.size()) >= e->acceptQueue.capacity - 1) {
        cookie = true;
      } else {
        auto started = startHandshake(s, opts, nullptr, e->owner);
        if (!started) return started.error();
        e->acceptQueue.pendingEndpoints.insert(std::move(*started));
        return kNoError;
      }
    }
    return sendCookieSynAck(e, s, opts);
  }
  if (s->flagIsSet(header::TCPFlagAck)) return handleCookieAck(e, s);
  return kNoError;
}

}  // namespace pkg::tcpip::transport::tcp
