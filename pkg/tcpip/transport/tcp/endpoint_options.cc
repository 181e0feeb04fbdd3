// Socket options, binding, listening, accepting, connecting with local-port choice, shutdown and
// the address queries of the TCP endpoint.
#include <algorithm>
#include <tuple>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/transport/tcp/accept.h"
#include "pkg/tcpip/transport/tcp/dispatcher.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/hash.h"

namespace pkg::tcpip::transport::tcp {

namespace {
constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;
constexpr Duration kMaxLinger = std::chrono::seconds(120);
constexpr Duration kMaxDeferAccept = std::chrono::seconds(120);

bool isV4Mapped(const Address& a) {
  if (a.Len() != 16) return false;
  const auto& r = a.Raw();
  for (int i = 0; i < 10; i++) {
    if (r[i] != 0) return false;
  }
  return r[10] == 0xff && r[11] == 0xff;
}

bool isLoopback(const Address& a) {
  if (a.Len() == 4) return a.Raw()[0] == 127;
  if (a.Len() == 16) {
    const auto& r = a.Raw();
    for (int i = 0; i < 15; i++) {
      if (r[i] != 0) return false;
    }
    return r[15] == 1;
  }
  return false;
}
}  // namespace

// Turns the caller's address into the form the rest of the endpoint works with and names the
// network protocol to use for it. Bind and connect both go through here first. The user lock must
// be held, since info is read. On failure *err is set and the returned pair is empty, so callers
// have to test *err before using it.
std::pair<FullAddress, NetworkProtocolNumber> endpoint::checkV4MappedLocked(const FullAddress& a,
                                                                            Error* err) {
  *err = kNoError;
  FullAddress out = a;
  // An address that is neither IPv4 nor mapped, including an empty one, keeps the endpoint's own
  // protocol.
  NetworkProtocolNumber np = info.NetProto;
  const bool v6only = ops.GetV6Only();
  if (a.addr.Len() == 4) {
    np = kIPv4;
  } else if (isV4Mapped(a.addr)) {
    out.addr = a.addr.To4();
    if (out.addr.Unspecified()) out.addr = Address();
    np = kIPv4;
  }
  if (info.ID.LocalAddress.Len() == 4 && a.addr.Len() == 16) {
    *err = ErrInvalidEndpointState;
  } else if (info.ID.LocalAddress.Len() == 16 && a.addr.Len() == 4) {
    *err = ErrNetworkUnreachable;
  } else if (np == kIPv4 && info.NetProto == kIPv6 && v6only) {
    *err = ErrHostUnreachable;
  } else if (np != info.NetProto && !(np == kIPv4 && info.NetProto == kIPv6)) {
    *err = ErrInvalidEndpointState;
  }
  if (*err) return {FullAddress{}, 0};
  return {out, np};
}

// ---- options -----------------------------------------------------------------------------

Error endpoint::SetSockOptInt(SockOptInt opt, int v) {
  switch (opt) {
    case 0: {  // keep-alive probe count
      {
        // The count is guarded by keepalive.mu, which is released before the user lock is taken,
        // so the two are not nested here. The timer is then reset so that the new count takes
        // effect on a running connection.
        sync::MutexLock l(&keepalive.mu);
        keepalive.count = v;
      }
      LockUser();
      resetKeepaliveTimer(false);
      UnlockUser();
      return kNoError;
    }
    case 1:
    case 2:
      LockUser();
      // The value is cut to one byte and its two low bits, which IP uses for ECN, are cleared:
      // 0xb9 is stored as 0xb8. GetSockOptInt returns the masked value, not the one passed in.
      sendTOS = static_cast<uint8_t>(v) & 0xfc;
      UnlockUser();
      return kNoError;
    case 3:
      if (v < 88 || v > 65535) return ErrInvalidOptionValue;
      LockUser();
      userMSS = static_cast<uint16_t>(v);
      UnlockUser();
      return kNoError;
    case 4:
      return v == 1 ? kNoError : ErrNotSupported;
    case 8:
      LockUser();
      ipv4TTL = static_cast<uint8_t>(v);
      UnlockUser();
      return kNoError;
    case 9:
      LockUser();
      ipv6HopLimit = static_cast<int16_t>(v);
      UnlockUser();
      return kNoError;
    case 10:
      if (v < 1 || v > 255) return ErrInvalidOptionValue;
      LockUser();
      maxSynRetries = static_cast<uint8_t>(v);
      UnlockUser();
      return kNoError;
    case 11: {
      LockUser();
      const tcp::EndpointState st = EndpointState();
      // Zero removes the clamp, and is only accepted while the endpoint is closed or has not been
      // used yet.
      if (v == 0) {
        if (st != tcp::EndpointState::StateClose && st != tcp::EndpointState::StateInitial) {
          UnlockUser();
          return ErrInvalidOptionValue;
        }
        windowClamp = 0;
      } else {
        // A non-zero clamp has a floor of half the smallest receive buffer. With a minimum of
        // 4096, a request for 1000 is stored as 2048 and a request for 3000 stays 3000.
        const int half = protocol_->options().recvBufferSize().min / 2;
        windowClamp = static_cast<uint32_t>(std::max(v, half));
      }
      UnlockUser();
      return kNoError;
    }
    default:
      return kNoError;  // accepted and ignored
  }
}

ErrorOr<int> endpoint::GetSockOptInt(SockOptInt opt) {
  switch (opt) {
    case 0: {
      sync::MutexLock l(&keepalive.mu);
      return keepalive.count;
    }
    case 1:
    case 2: {
      LockUser();
      int v = sendTOS;
      UnlockUser();
      return v;
    }
    case 3: {
      // The segment size in use: the advertised one once a route is known, else what was set,
      // else the protocol's default of 536.
      LockUser();
      int v = amss != 0 ? amss : (userMSS != 0 ? userMSS : 536);
      UnlockUser();
      return v;
    }
    case 4:
    case 5:
      return 1;
    case 6: {
      // A listening endpoint holds connections rather than bytes, so asking it for the unread byte
      // count is an error.
      if (EndpointState() == tcp::EndpointState::StateListen) {
        return std::unexpected(ErrInvalidEndpointState);
      }
      sync::MutexLock l(&rcvQueueMu);
      return RcvBufUsed;
    }
    case 8: {
      LockUser();
      int v = ipv4TTL;
      UnlockUser();
      return v;
    }
    case 9: {
      LockUser();
      int v = ipv6HopLimit;
      UnlockUser();
      return v;
    }
    case 10: {
      LockUser();
      int v = maxSynRetries;
      UnlockUser();
      return v;
    }
    case 11: {
      LockUser();
      int v = static_cast<int>(windowClamp);
      UnlockUser();
      return v;
    }
    default:
      return std::unexpected(ErrUnknownProtocolOption);
  }
}

// The option's dynamic type selects the branch. The parameter is not const because the linger and
// defer-accept branches write the value really applied back into the caller's object.
Error endpoint::SetSockOpt(SettableSocketOption& opt) {
  if (auto* v = dynamic_cast<KeepaliveIdleOption*>(&opt)) {
    {
      sync::MutexLock l(&keepalive.mu);
      keepalive.idle = v->value;
    }
    LockUser();
    resetKeepaliveTimer(false);
    UnlockUser();
    return kNoError;
  }
  if (auto* v = dynamic_cast<KeepaliveIntervalOption*>(&opt)) {
    {
      sync::MutexLock l(&keepalive.mu);
      keepalive.interval = v->value;
    }
    LockUser();
    resetKeepaliveTimer(false);
    UnlockUser();
    return kNoError;
  }
  if (auto* v = dynamic_cast<TCPUserTimeoutOption*>(&opt)) {
    LockUser();
    userTimeout = v->value;
    UnlockUser();
    return kNoError;
  }
  if (auto* v = dynamic_cast<CongestionControlOption*>(&opt)) {
    TCPAvailableCongestionControlOption avail;
    if (Error e = protocol_->Option(avail)) return e;
    // The view points into avail, so avail has to outlive the loop. Names are separated by single
    // spaces: for "reno cubic", find gives 4, "reno" is compared, five characters are dropped, and
    // then "cubic" is compared as the last name because no space is left.
    std::string_view names = avail.value;
    bool found = false;
    while (!names.empty()) {
      size_t sp = names.find(' ');
      std::string_view n = names.substr(0, sp);
      if (n == v->value) found = true;
      if (sp == std::string_view::npos) break;
      names.remove_prefix(sp + 1);
    }
    if (!found) return ErrNoSuchFile;
    LockUser();
    cc = v->value;
    // An established connection switches its sender over at once. In other states only the name is
    // stored, and a sender that already exists is left as it is.
    if (snd != nullptr && EndpointState() == tcp::EndpointState::StateEstablished) {
      snd->initCongestionControl(cc);
    }
    UnlockUser();
    return kNoError;
  }
  if (auto* v = dynamic_cast<TCPLingerTimeoutOption*>(&opt)) {
    LockUser();
    Duration d = v->value;
    // Any negative timeout is stored as -1, zero selects the protocol's default, and longer values
    // are capped: 300 seconds becomes 120. The cap is not applied to the protocol's default.
    if (d < Duration(0)) {
      d = Duration(-1);
    } else if (d == Duration(0)) {
      d = protocol_->options().lingerTimeout();
    } else if (d > kMaxLinger) {
      d = kMaxLinger;
    }
    tcpLingerTimeout = d;
    v->value = d;
    UnlockUser();
    return kNoError;
  }
  if (auto* v = dynamic_cast<TCPDeferAcceptOption*>(&opt)) {
    LockUser();
    v->value = std::min(v->value, kMaxDeferAccept);
    deferAccept = v->value;
    UnlockUser();
    return kNoError;
  }
  return kNoError;  // accepted and ignored
}

Error endpoint::GetSockOpt(GettableSocketOption& opt) {
  if (auto* v = dynamic_cast<KeepaliveIdleOption*>(&opt)) {
    sync::MutexLock l(&keepalive.mu);
    v->value = keepalive.idle;
    return kNoError;
  }
  if (auto* v = dynamic_cast<KeepaliveIntervalOption*>(&opt)) {
    sync::MutexLock l(&keepalive.mu);
    v->value = keepalive.interval;
    return kNoError;
  }
  if (auto* v = dynamic_cast<TCPUserTimeoutOption*>(&opt)) {
    LockUser();
    v->value = userTimeout;
    UnlockUser();
    return kNoError;
  }
  if (auto* v = dynamic_cast<CongestionControlOption*>(&opt)) {
    LockUser();
    v->value = cc;
    UnlockUser();
    return kNoError;
  }
  if (auto* v = dynamic_cast<TCPLingerTimeoutOption*>(&opt)) {
    LockUser();
    v->value = tcpLingerTimeout;
    UnlockUser();
    return kNoError;
  }
  if (auto* v = dynamic_cast<TCPDeferAcceptOption*>(&opt)) {
    LockUser();
    v->value = deferAccept;
    UnlockUser();
    return kNoError;
  }
  if (auto* v = dynamic_cast<TCPInfoOption*>(&opt)) {
    LockUser();
    const tcp::EndpointState st = EndpointState();
    *v = TCPInfoOption{};
    // States that internalState picks out are the stack's own and are shown to the user as closed.
    v->state = static_cast<uint8_t>(internalState(st) ? tcp::EndpointState::StateClose : st);
    // Without a sender the round-trip, timeout and congestion fields keep the defaults given by
    // the reset above.
    if (snd != nullptr) {
      {
        sync::MutexLock l(&snd->rtt.mu);
        v->rtt = snd->rtt.SRTT;
        v->rtt_var = snd->rtt.RTTVar;
      }
      v->rto = snd->RTO;
      v->cc_state = static_cast<CongestionControlState>(snd->state);
      // The reported fields are 32 bits wide while the sender's counters can be larger, so they
      // are capped at 0xffffffff rather than wrapped to a small number.
      v->snd_cwnd = static_cast<uint32_t>(std::min<int64_t>(snd->cs.SndCwnd, 0xffffffff));
      v->snd_ssthresh = static_cast<uint32_t>(std::min<int64_t>(snd->cs.Ssthresh, 0xffffffff));
    }
    UnlockUser();
    return kNoError;
  }
  if (dynamic_cast<OriginalDestinationOption*>(&opt) != nullptr) return ErrNotConnected;
  return ErrUnknownProtocolOption;
}

// Zero means no particular interface, so it is accepted without asking the stack.
bool endpoint::HasNIC(int32_t id) { return id == 0 || stack_->CheckNIC(id); }

void endpoint::OnReuseAddressSet(bool v) {
  LockUser();
  // Port flags are copied when a port gets reserved, so a change made after Bind does not alter
  // boundPortFlags.
  portFlags.TupleOnly = v;
  UnlockUser();
}

void endpoint::OnReusePortSet(bool v) {
  LockUser();
  portFlags.LoadBalanced = v;
  UnlockUser();
}

void endpoint::OnKeepAliveSet(bool) {
  LockUser();
  resetKeepaliveTimer(false);
  UnlockUser();
}

void endpoint::OnDelayOptionSet(bool v) {
  // Turning the delay on needs no action. Turning it off may free data that was being held back,
  // so a send is tried at once instead of waiting for the next write or ACK. Clearing cork goes
  // through here for the same reason.
  if (v) return;
  LockUser();
  if (connected(EndpointState())) sendData(nullptr);
  UnlockUser();
}

void endpoint::OnCorkOptionSet(bool v) { OnDelayOptionSet(v); }

// ---- binding -----------------------------------------------------------------------------

Error endpoint::Bind(const FullAddress& addr) {
  LockUser();
  Error err = bindLocked(addr);
  UnlockUser();
  return err;
}

// Reserves a local port and moves the endpoint from Initial to Bound. Needs the user lock; listen
// also calls it with an empty address to bind implicitly. The state and the bound fields are only
// written once the port is reserved.
Error endpoint::bindLocked(const FullAddress& addr) {
  if (EndpointState() != tcp::EndpointState::StateInitial) return ErrAlreadyBound;
  info.BindAddr = addr.addr;
  Error err;
  auto [a, np] = checkV4MappedLocked(addr, &err);
  if (err) return err;
  std::vector<NetworkProtocolNumber> protos{np};
  // A wildcard bind on a dual-stack IPv6 endpoint claims the port for IPv4 as well, so protos is
  // {IPv6, IPv4}. With V6Only set, a specific address, or no IPv4 in the stack, it holds one
  // protocol.
  if (np == kIPv6 && !ops.GetV6Only() && a.addr.Len() == 0 &&
      stack_->NetworkProtocolInstance(kIPv4) != nullptr) {
    protos.push_back(kIPv4);
  }
  NICID nic = 0;
  if (a.addr.Len() != 0) {
    nic = stack_->CheckLocalAddress(a.nic, np, a.addr);
    if (nic == 0) return ErrBadLocalAddress;
    info.ID.LocalAddress = a.addr;
  }
  // Device and flags are read once, so the tester, the reservation and the fields saved below all
  // agree. A later release or registration has to present the same values as the reservation.
  const NICID device = ops.GetBindToDevice();
  stack::TransportEndpointID id = info.ID;
  ports::Flags flags = portFlags;
  // Run for a candidate port to ask whether a registration with this ID would succeed. It
  // registers nothing. A clash makes it answer false instead of an error, so the port counts as
  // unavailable.
  ports::PortTester tester = [&](uint16_t p) -> ErrorOr<bool> {
    stack::TransportEndpointID tid = id;
    tid.LocalPort = p;
    Error e = stack_->CheckRegisterTransportEndpoint(protos, ProtocolNumber, tid, flags, device);
    return !e;
  };
  protocol* pr = protocol_;
  ErrorOr<uint16_t> port = protocol_->portManager().ReservePort([pr] { return pr->randomInt63(); },
                                                                {.Networks = protos,
                                                                 .Transport = ProtocolNumber,
                                                                 .Addr = a.addr,
                                                                 .Port = a.port,
                                                                 .Flags = flags,
                                                                 .BindToDevice = device},
                                                                &tester);
  if (!port) {
    // The address was stored before the port was known, so it is cleared again to leave the
    // endpoint unbound.
    info.ID.LocalAddress = Address();
    return port.error();
  }
  boundBindToDevice = device;
  boundPortFlags = flags;
  boundNICID = nic;
  isPortReserved = true;
  effectiveNetProtos = protos;
  info.ID.LocalPort = *port;
  setEndpointState(tcp::EndpointState::StateBound);
  return kNoError;
}

// ---- listening ---------------------------------------------------------------------------

Error endpoint::Listen(int backlog) {
  LockUser();
  Error err = listen(backlog);
  UnlockUser();
  return err;
}

Error endpoint::listen(int backlog) {
  // Calling listen again only changes the backlog. It also undoes an earlier read shutdown of the
  // listener by clearing the shutdown flags and RcvClosed, after which Accept works again.
  if (EndpointState() == tcp::EndpointState::StateListen && !closed) {
    {
      sync::MutexLock l(&acceptMu);
      // The backlog cannot shrink below what is already waiting: with 3 queued connections a
      // backlog of 2 is refused, and 3 is accepted.
      if (static_cast<int>(acceptQueue.endpoints.size()) > backlog) return ErrInvalidEndpointState;
      acceptQueue.capacity = backlog;
      acceptQueue.pendingMade = true;
    }
    shutdownFlags = 0;
    sync::MutexLock l(&rcvQueueMu);
    RcvClosed = false;
    return kNoError;
  }
  if (EndpointState() == tcp::EndpointState::StateInitial) {
    if (Error err = bindLocked({}); err) return err;
  }
  if (EndpointState() != tcp::EndpointState::StateBound) return ErrInvalidEndpointState;
  // The state changes before registration, because once registered the endpoint can be found for
  // incoming segments and must already be a listener by then.
  setEndpointState(tcp::EndpointState::StateListen);
  Error err = stack_->RegisterTransportEndpoint(effectiveNetProtos, ProtocolNumber, info.ID, self(),
                                                boundPortFlags, boundBindToDevice);
  if (err) {
    // A failed registration closes the endpoint; it does not fall back to Bound, so listen cannot
    // simply be tried again on it.
    transitionToStateCloseLocked();
    return err;
  }
  isRegistered = true;
  {
    sync::MutexLock l(&acceptMu);
    acceptQueue.pendingMade = true;
    // A capacity that is already set is kept.
    if (acceptQueue.capacity == 0) acceptQueue.capacity = backlog;
  }
  listenCtx = std::make_unique<listenContext>(stack_, protocol_, this,
                                              static_cast<seqnum::Size>(ops.GetReceiveBufferSize()),
                                              ops.GetV6Only(), info.NetProto);
  return kNoError;
}

// Never blocks: an empty queue gives ErrWouldBlock, and the caller is expected to wait for an
// event and try again. Connections leave in the order they were queued. peer may be null when the
// caller does not want the address.
ErrorOr<tcpip::Endpoint::Accepted> endpoint::Accept(FullAddress* peer) {
  LockUser();
  bool rcvClosed;
  {
    sync::MutexLock l(&rcvQueueMu);
    rcvClosed = RcvClosed;
  }
  if (rcvClosed || EndpointState() != tcp::EndpointState::StateListen) {
    UnlockUser();
    return std::unexpected(ErrInvalidEndpointState);
  }
  std::shared_ptr<endpoint> n;
  {
    sync::MutexLock l(&acceptMu);
    if (!acceptQueue.endpoints.empty()) {
      n = std::move(acceptQueue.endpoints.front());
      acceptQueue.endpoints.pop_front();
    }
  }
  UnlockUser();
  if (!n) return std::unexpected(ErrWouldBlock);
  if (peer != nullptr) *peer = {n->boundNICID, n->info.ID.RemoteAddress, n->info.ID.RemotePort, {}};
  return Accepted{n, n->waiterQueue()};
}

bool endpoint::acceptQueueIsFull() {
  sync::MutexLock l(&acceptMu);
  // With a capacity of 2, one queued connection leaves room and two do not. A capacity of zero is
  // always full.
  return static_cast<int>(acceptQueue.endpoints.size()) >= acceptQueue.capacity;
}

// Claims the endpoint's complete four-tuple, taking the ports and addresses from info.ID and the
// flags saved at bind time. The user lock must be held and those fields already filled in. On
// failure nothing in the endpoint changes.
bool endpoint::reserveTupleLocked() {
  FullAddress dest{0, info.ID.RemoteAddress, info.ID.RemotePort, {}};
  ports::Reservation r{.Networks = effectiveNetProtos,
                       .Transport = ProtocolNumber,
                       .Addr = info.ID.LocalAddress,
                       .Port = info.ID.LocalPort,
                       .Flags = boundPortFlags,
                       .BindToDevice = boundBindToDevice,
                       .Dest = dest};
  if (!protocol_->portManager().ReserveTuple(r)) return false;
  isPortReserved = true;
  boundDest = dest;
  return true;
}

// ---- connecting --------------------------------------------------------------------------

Error endpoint::Connect(const FullAddress& addr) {
  LockUser();
  Error err = connect(addr, true);
  // Waiters are woken on a failed attempt, unless the error is one that asks not to be counted.
  if (err && !err.IgnoreStats()) waiterQueue_->Notify(kAllEvents);
  UnlockUser();
  return err;
}

// Starts a connection and returns ErrConnectStarted when it is under way; kNoError is only
// returned by a later call that finds it connected. Needs the user lock. The order is route,
// registration, then handshake, since registration needs the local address that the route
// supplies.
Error endpoint::connect(const FullAddress& addr, bool withHandshake) {
  const Address given = addr.addr;
  Error err;
  auto [a, np] = checkV4MappedLocked(addr, &err);
  if (err) return err;
  const tcp::EndpointState st = EndpointState();
  if (connected(st)) {
    // The first call after the connection is up reports success, which lets a non-blocking caller
    // learn the outcome by calling Connect again. Later calls get ErrAlreadyConnected.
    if (!isConnectNotified) {
      isConnectNotified = true;
      return kNoError;
    }
    return ErrAlreadyConnected;
  }
  NICID nic = a.nic;
  switch (st) {
    case tcp::EndpointState::StateBound:
      // A socket bound to an interface may only connect through it. If it is bound to 2, asking
      // for 3 fails, while asking for 0 or 2 uses 2.
      if (boundNICID != 0) {
        if (a.nic != 0 && a.nic != boundNICID) return ErrHostUnreachable;
        nic = boundNICID;
      }
      break;
    case tcp::EndpointState::StateInitial:
      break;
    case tcp::EndpointState::StateSynSent:
    case tcp::EndpointState::StateSynRecv:
    case tcp::EndpointState::StateConnecting:
      return ErrAlreadyConnecting;
    case tcp::EndpointState::StateError:
      // The stored error is handed out once and cleared, so the next call gets
      // ErrConnectionAborted.
      if (hardError) return std::exchange(hardError, kNoError);
      return ErrConnectionAborted;
    default:
      return ErrInvalidEndpointState;
  }
  ErrorOr<std::shared_ptr<stack::Route>> found =
      stack_->FindRoute(nic, info.ID.LocalAddress, a.addr, np, false);
  if (!found) return found.error();
  std::shared_ptr<stack::Route> r = std::move(*found);
  // registerEndpoint hashes and registers info.ID, so both addresses and the remote port have to
  // be in place before it runs.
  info.ID.LocalAddress = r->LocalAddress();
  info.ID.RemoteAddress = r->RemoteAddress();
  info.ID.RemotePort = a.port;
  const tcp::EndpointState old = EndpointState();
  setEndpointState(tcp::EndpointState::StateConnecting);
  if (Error e = registerEndpoint(a.addr, np, r->NICID()); e) {
    // Registration failed, so the earlier state returns and the remote side is cleared. An
    // endpoint that was never bound also gives up the local address taken from the route.
    setEndpointState(old);
    if (old == tcp::EndpointState::StateInitial) {
      info.ID.LocalAddress = Address();
    }
    info.ID.RemoteAddress = Address();
    info.ID.RemotePort = 0;
    return e == ErrPortInUse ? ErrBadLocalAddress : e;
  }
  isRegistered = true;
  route = std::move(r);
  boundNICID = nic;
  effectiveNetProtos = {np};
  connectingAddress = given;
  initGSO();
  // The caller wants the endpoint registered and routed but will bring up the connection itself.
  // The state stays Connecting and no handshake object is made.
  if (!withHandshake) return ErrConnectStarted;
  h = std::make_unique<handshake>(this);
  // The state is set before start so that the handshake already runs in SynSent when its first
  // segment goes out.
  setEndpointState(tcp::EndpointState::StateSynSent);
  h->start();
  return ErrConnectStarted;
}

Error endpoint::registerEndpoint(const Address& dst, NetworkProtocolNumber proto, NICID nic) {
  // A bound endpoint already owns its port, so it only has to be registered. The port search below
  // is for endpoints without one.
  if (info.ID.LocalPort != 0) {
    return stack_->RegisterTransportEndpoint({proto}, ProtocolNumber, info.ID, self(),
                                             boundPortFlags, boundBindToDevice);
  }
  const bool sameAddr = info.ID.LocalAddress == info.ID.RemoteAddress;
  // The search starts at an offset derived from a secret and the addresses and remote port. The
  // same destination therefore starts from the same place each time, while different destinations
  // are spread out and the starting point is hard to predict from outside.
  jenkinsHash hh(protocol_->portOffsetSecret());
  hh.Write(info.ID.LocalAddress.AsSlice());
  hh.Write(info.ID.RemoteAddress.AsSlice());
  hh.WriteU16LE(info.ID.RemotePort);
  const uint32_t offset = hh.Sum32();
  TCPTimeWaitReuseOption reuseOpt;
  if (Error e = protocol_->Option(reuseOpt); e) {
    Fatal("e.stack.TransportProtocolOption(%d, %s) = %s", 6, "TCPTimeWaitReuseOption",
          std::string(e.String()).c_str());
  }
  bool reuse = false;
  if (reuseOpt.value == kTimeWaitReuseGlobal) {
    reuse = true;
  } else if (reuseOpt.value == kTimeWaitReuseLoopbackOnly) {
    reuse = isLoopback(info.ID.LocalAddress) && isLoopback(info.ID.RemoteAddress);
  }
  const NICID device = ops.GetBindToDevice();
  const FullAddress dest{0, dst, info.ID.RemotePort, {}};
  Error stop;
  // Tries one candidate port: reserve it, take over any TIME-WAIT record, then register. False
  // means go on to another port, an error ends the search, and true means the port is now owned.
  // Each failure after the reservation releases it first, otherwise rejected ports would stay
  // taken.
  ports::PortTester tester = [&](uint16_t p) -> ErrorOr<bool> {
    // With equal addresses, using the remote port as local port would connect the endpoint to
    // itself.
    if (sameAddr && p == info.ID.RemotePort) return false;
    ports::Reservation res{.Networks = {proto},
                           .Transport = ProtocolNumber,
                           .Addr = info.ID.LocalAddress,
                           .Port = p,
                           .Flags = portFlags,
                           .BindToDevice = device,
                           .Dest = dest};
    if (ErrorOr<uint16_t> got = protocol_->portManager().ReservePort({}, res, nullptr); !got) {
      // Only a port that is in use can be won back, and only when reuse is allowed. Other failures
      // just rule out this candidate.
      if (got.error() != ErrPortInUse || !reuse) return false;
      stack::TransportEndpointID tid = info.ID;
      tid.LocalPort = p;
      auto found = stack_->FindTransportEndpoint(proto, ProtocolNumber, tid, nic);
      auto tep = std::dynamic_pointer_cast<endpoint>(found);
      // The caller already holds this endpoint's user lock, so finding itself must stop here,
      // before the lock is taken on the endpoint found.
      if (!tep || tep.get() == this) return false;
      tep->LockUser();
      // The old connection must be in TIME-WAIT with its last timestamp at least one second old:
      // recorded at 10.0 s, it is refused at 10.6 s and accepted at 11.0 s. The gap lets
      // timestamps tell old segments from new ones.
      const bool old_enough =
          tep->EndpointState() == tcp::EndpointState::StateTimeWait &&
          clock()->NowMonotonic().Sub(tep->recentTSTime) >= std::chrono::seconds(1);
      if (!old_enough) {
        tep->UnlockUser();
        return false;
      }
      // The close happens under the old endpoint's lock, which is released before its queue is
      // drained and its waiters are told.
      tep->transitionToStateCloseLocked();
      tep->UnlockUser();
      tep->drainClosingSegmentQueue();
      tep->waiterQueue()->Notify(kAllEvents);
      // The port is asked for again after the close. This can still fail, for example if another
      // user got there first, and then the search moves on.
      if (!protocol_->portManager().ReservePort({}, res, nullptr)) return false;
    }
    stack::TransportEndpointID tid = info.ID;
    tid.LocalPort = p;
    // A TIME-WAIT record holds no reservation: it keeps its four-tuple by itself.
    if (!protocol_->timeWaitRecords().takeOver(tid, reuse)) {
      protocol_->portManager().ReleasePort(res);
      return false;
    }
    Error e =
        stack_->RegisterTransportEndpoint({proto}, ProtocolNumber, tid, self(), portFlags, device);
    if (e) {
      protocol_->portManager().ReleasePort(res);
      if (e == ErrPortInUse) return false;
      return e;
    }
    // Written only after registration succeeded, so rejected candidates leave no trace in the
    // endpoint. The saved flags, device and destination match the reservation and are needed to
    // release it later.
    info.ID.LocalPort = p;
    isPortReserved = true;
    boundBindToDevice = device;
    boundPortFlags = portFlags;
    boundDest = dest;
    return true;
  };
  (void)stop;
  return protocol_->portManager().PickEphemeralPortStable(offset, tester).err();
}

// ---- shutdown and addresses ---------------------------------------------------------------

Error endpoint::Shutdown(ShutdownFlags flags) {
  LockUser();
  Error err;
  // During a handshake there is no stream to close in one direction, so any shutdown ends the
  // attempt, whatever the flags say, and the call reports no error.
  if (connecting(EndpointState())) {
    handshakeFailed(ErrConnectionReset);
    waiterQueue_->Notify(waiter::WritableMask | waiter::EventHUp | waiter::EventErr);
  } else {
    err = shutdownLocked(flags);
  }
  // As after a read: the peer's answer to a FIN just sent (its ACK, its own FIN) often arrives
  // while this task holds the endpoint, and is served here rather than by a processor's wake-up.
  unlockUserAndServe();
  return err;
}

Error endpoint::shutdownLocked(ShutdownFlags flags) {
  // Flags add up over calls. Shutting down reading first and writing later is treated by the
  // second call as a full close, including the check for unread data.
  shutdownFlags |= flags;
  const tcp::EndpointState st = EndpointState();
  if (connected(st)) {
    if ((shutdownFlags & ShutdownRead) != 0) {
      bool unread;
      {
        sync::MutexLock l(&rcvQueueMu);
        RcvClosed = true;
        unread = RcvBufUsed > 0;
      }
      // With both directions closed nobody can read the buffered bytes any more, so the connection
      // is reset instead of ending with a FIN that would suggest all data was consumed.
      if ((shutdownFlags & ShutdownWrite) != 0 && unread) {
        resetConnectionLocked(ErrConnectionAborted);
        return kNoError;
      }
      waiter::EventMask m = waiter::ReadableMask;
      // The read hang-up event is added only while writing is still open, which marks a
      // half-closed connection.
      if ((shutdownFlags & ShutdownWrite) == 0) m |= waiter::EventRdHUp;
      waiterQueue_->Notify(m);
    }
    if ((shutdownFlags & ShutdownWrite) != 0) {
      segment* fin = nullptr;
      {
        sync::MutexLock l(&sndQueueMu);
        // A second write shutdown must not queue another FIN. It succeeds quietly, except in
        // TIME-WAIT, where the connection is already over.
        if (SndClosed) {
          return st == tcp::EndpointState::StateTimeWait ? ErrNotConnected : kNoError;
        }
        if (snd != nullptr) {
          // The FIN is an empty segment at the end of the write list, so data queued earlier goes
          // out before it. Queuing it and setting SndClosed under one hold of sndQueueMu keeps the
          // two in step for other holders of that lock.
          segmentPtr s = newOutgoingSegment(info.ID, clock(), buffer::Buffer());
          fin = s.release();
          snd->writeList.PushBack(fin);  // the list holds the creator's reference
        }
        SndClosed = true;
      }
      // Sending waits until the queue lock is released. Without a sender there is no FIN to send,
      // and only SndClosed is recorded.
      if (fin != nullptr) {
        sendData(fin);
        snd->Closed = true;
      }
      waiterQueue_->Notify(waiter::WritableMask);
    }
    return kNoError;
  }
  if (st == tcp::EndpointState::StateListen) {
    // Shutting down reading stops a listener: Accept then fails, pending connections are closed
    // and waiters are woken. A write-only shutdown has no further effect and still returns
    // success.
    if ((flags & ShutdownRead) != 0) {
      {
        sync::MutexLock l(&rcvQueueMu);
        RcvClosed = true;
      }
      closePendingAcceptableConnectionsLocked();
      waiterQueue_->Notify(kAllEvents);
    }
    return kNoError;
  }
  return ErrNotConnected;
}

// Works in any state; before a bind the port is zero and the address empty.
ErrorOr<FullAddress> endpoint::GetLocalAddress() {
  LockUser();
  FullAddress a{boundNICID, info.ID.LocalAddress, info.ID.LocalPort, {}};
  UnlockUser();
  return a;
}

ErrorOr<FullAddress> endpoint::GetRemoteAddress() {
  LockUser();
  // A remote address may already be stored while connecting, but it is reported only once the
  // connection is up.
  if (!connected(EndpointState())) {
    UnlockUser();
    return std::unexpected(ErrNotConnected);
  }
  FullAddress a{boundNICID, info.ID.RemoteAddress, info.ID.RemotePort, {}};
  UnlockUser();
  return a;
}

// ---- the state snapshot ------------------------------------------------------------------

void endpoint::completeStateLocked(stack::TCPEndpointState* st) {
  // Fills a snapshot of the connection for the probe, with the user lock held. The clock is read
  // once so that SegTime and the time since the last congestion event refer to the same instant.
  // Send queue, receive queue and round-trip fields are each copied under their own lock, one
  // after the other.
  const MonotonicTime now = clock()->NowMonotonic();
  st->TSOffset = TSOffset;
  st->SACKPermitted = SACKPermitted;
  st->SendTSOk = SendTSOk;
  st->RecentTS = RecentTS;
  st->ID = {info.ID.LocalPort, info.ID.LocalAddress, info.ID.RemotePort, info.ID.RemoteAddress};
  st->SegTime = now;
  {
    sync::MutexLock l(&sndQueueMu);
    st->SndBufState = {
        .SndBufSize = ops.GetSendBufferSize(),
        .SndBufUsed = SndBufUsed,
        .SndClosed = SndClosed,
        .PacketTooBigCount = 0,  // nothing counts them: the path MTU is what they leave behind
        .SndMTU = SndMTU,
        .AutoTuneSndBufDisabled = AutoTuneSndBufDisabled ? 1u : 0u,
    };
  }
  {
    sync::MutexLock l(&rcvQueueMu);
    st->RcvBufState = {RcvBufUsed, RcvAutoParams, RcvClosed};
  }
  const auto blocks = sack.blocks();
  st->SACK.Blocks.assign(blocks.begin(), blocks.end());
  // Cleared first because the scoreboard belongs to the sender; without one, these must not keep
  // values from an earlier use of st.
  st->SACK.ReceivedBlocks.clear();
  st->SACK.MaxSACKED = {};
  if (rcv != nullptr) {
    st->Receiver = {rcv->RcvNxt, rcv->RcvAcc, rcv->RcvWndScale, rcv->PendingBufUsed};
  } else {
    st->Receiver = {};
  }
  st->Sender = {};
  // Before a sender exists the Sender part stays at its defaults, and the receiver and buffer
  // parts above are already complete.
  if (snd == nullptr) return;
  sender& sn = *snd;
  std::tie(st->SACK.ReceivedBlocks, st->SACK.MaxSACKED) = sn.scoreboard.Copy();
  stack::TCPSenderState& ss = st->Sender;
  ss.LastSendTime = sn.LastSendTime;
  ss.DupAckCount = sn.DupAckCount;
  ss.SndCwnd = sn.cs.SndCwnd;
  ss.Ssthresh = sn.cs.Ssthresh;
  ss.SndCAAckCount = sn.cs.SndCAAckCount;
  ss.Outstanding = sn.cs.Outstanding;
  ss.SackedOut = sn.SackedOut;
  ss.SndWnd = sn.SndWnd;
  ss.SndUna = sn.SndUna;
  ss.SndNxt = sn.SndNxt;
  ss.RTTMeasureSeqNum = sn.RTTMeasureSeqNum;
  ss.RTTMeasureTime = sn.RTTMeasureTime;
  ss.Closed = sn.Closed;
  ss.RTO = sn.RTO;
  {
    sync::MutexLock l(&sn.rtt.mu);
    ss.RTTState = {sn.rtt.SRTT, sn.rtt.RTTVar, sn.rtt.SRTTInited};
  }
  ss.MaxPayloadSize = sn.MaxPayloadSize;
  ss.SndWndScale = static_cast<uint8_t>(sn.SndWndScale);
  ss.MaxSentAck = sn.MaxSentAck;
  ss.FastRecovery = sn.FastRecovery;
  // Cubic fields are filled only if that algorithm is in use; with another one the cast gives null
  // and they stay at their defaults.
  if (auto* cu = dynamic_cast<cubicState*>(sn.cc.get())) {
    ss.Cubic = cu->state();
    ss.Cubic.TimeSinceLastCongestion = now.Sub(ss.Cubic.T);
  }
  ss.RACKState = sn.rc;
  ss.RetransmitTS = sn.retransmitTS;
  ss.SpuriousRecovery = sn.spuriousRecovery;
}

void endpoint::probeSegmentLocked() {
  // Checked first so that connections without a probe do not pay for the locks and copies of a
  // snapshot.
  if (probe == nullptr) return;
  stack::TCPEndpointState st;
  completeStateLocked(&st);
  (*probe)(st);
}

}  // namespace pkg::tcpip::transport::tcp
