// IGMP, the host side of IPv4 multicast membership, plugged into the generic membership engine.
// The protocol is created with IGMP off in this system: memberships are counted, received
// messages are validated, and nothing is sent.
#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/igmp_mld.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"

namespace pkg::tcpip::network::ipv4 {

using namespace std::chrono_literals;
using stack::PacketBuffer;
using RecordType = internal::ip::MulticastGroupProtocolV2ReportRecordType;

namespace {

// Byte 0 of a message. All query versions share 0x11, so handleIGMP tells a version 3 query from
// the older ones by its length.
constexpr uint8_t kMembershipQuery = 0x11;
constexpr uint8_t kV1MembershipReport = 0x12;
constexpr uint8_t kV2MembershipReport = 0x16;
constexpr uint8_t kLeaveGroup = 0x17;
constexpr uint8_t kV3MembershipReport = 0x22;
// Each IGMPv1 query restarts this period, and a host in v2v3 mode sends version 1 reports until it
// runs out.
constexpr Duration kV1RouterPresentTimeout = 400s;
// Stands in for the zero response time of an IGMPv1 query, which would otherwise leave no room to
// spread the answers.
constexpr Duration kV1MaximumResponseDelay = 10s;
constexpr Duration kUnsolicitedReportDelay = 10s;

Address IGMPv3RoutersAddress() { return AddrFrom4({224, 0, 0, 22}); }

// Codes below 128 are tenths of a second; from 128 on the byte holds a 3-bit exponent and a 4-bit
// mantissa with an implied leading one. Code 130 gives mantissa 18 and exponent 0, so 18 << 3 =
// 144 tenths, 14.4 s. Bits above the low byte would be dropped, so callers must pass at most 255.
Duration DecodeV3Code(uint16_t code) {
  if (code < 128) return code * 100ms;
  const uint32_t mant = (code & 0xf) | 0x10;
  const uint32_t exp = (code >> 4) & 0x7;
  return (mant << (exp + 3)) * 100ms;
}

// Gathers records in the order added and turns them into as few reports as the link allows. Both
// pointers are borrowed, so a builder must not outlive the endpoint.
class igmpv3ReportBuilder : public internal::ip::MulticastGroupProtocolV2ReportBuilder {
 public:
  explicit igmpv3ReportBuilder(igmpState* s, const endpoint* ep) : igmp_(s), ep_(ep) {}
  void AddRecord(RecordType t, const Address& group) override {
    const int v = static_cast<int>(t);
    // The enum value goes onto the wire unchanged as the record type, so it has to be one of the
    // six the protocol defines.
    if (v < 1 || v > 6) Fatal("unrecognied genericRecordType = %d", v);
    records_.push_back({static_cast<uint8_t>(v), group});
  }
  ErrorOr<bool> Send() override {
    // Happens, for example, when a general query arrives and nothing is joined.
    if (records_.empty()) return false;
    // Records of 8 bytes (no sources) are packed while they fit into the endpoint's MTU less
    // the router-alert option and the report's own 8-byte header, so that no report exceeds the
    // link. Where not even one record fits (a link below the IPv4 minimum, MTU 0) nothing is
    // sent rather than empty reports.
    const int room = static_cast<int>(ep_->MTU()) - 4 - 8;
    // Room is signed so that an MTU of 0 gives -12 instead of wrapping to a huge size. Past this
    // check each turn of the outer loop takes at least one record, which is what makes it end.
    if (room < 8) return false;
    bool all = true;
    size_t i = 0;
    while (i < records_.size()) {
      size_t used = 0;
      size_t j = i;
      while (j < records_.size() && used + 8 <= static_cast<size_t>(room)) {
        used += 8;
        j++;
      }
      // Zero filling matters: the auxiliary length and source count of each record stay 0, and so
      // does the checksum field while the sum is taken.
      std::vector<uint8_t> msg(8 + (j - i) * 8, 0);
      msg[0] = kV3MembershipReport;
      msg[6] = static_cast<uint8_t>((j - i) >> 8);
      msg[7] = static_cast<uint8_t>(j - i);
      for (size_t k = i; k < j; k++) {
        uint8_t* r = &msg[8 + (k - i) * 8];
        r[0] = records_[k].first;
        auto g = records_[k].second.As4();
        std::copy(g.begin(), g.end(), r + 4);
      }
      const uint16_t sum = static_cast<uint16_t>(~checksum::Checksum(msg, 0));
      msg[2] = static_cast<uint8_t>(sum >> 8);
      msg[3] = static_cast<uint8_t>(sum);
      ErrorOr<bool> sent = igmp_->writePacketInner(msg, IGMPv3RoutersAddress());
      // A failed or unsent report makes the result false, but the remaining reports are still
      // tried. The error itself is not passed on.
      if (!sent || !*sent) all = false;
      i = j;
    }
    return all;
  }

 private:
  igmpState* igmp_;
  const endpoint* ep_;
  std::vector<std::pair<uint8_t, Address>> records_;
};

}  // namespace

// Must run before the other methods, which use ep_ and igmpV1Job_. The engine and the job both get
// the endpoint's mu_, and both keep a pointer to this object, so it must stay in place while they
// are in use.
void igmpState::init(endpoint* ep) {
  ep_ = ep;
  protocol* p = ep->proto();
  genericMulticastProtocol.Init(&ep->mu_, {.Int63n = [p](int64_t n) { return p->Int63n(n); },
                                           .Clock = p->stack()->GetClock(),
                                           .Protocol = this,
                                           .MaxUnsolicitedReportDelay = kUnsolicitedReportDelay});
  mode_ = protocolMode::v2v3;
  igmpV1Job_ = std::make_unique<Job>(p->stack()->GetClock(), &ep->mu_,
                                     [this] { mode_ = protocolMode::v2v3; });
}

// All four conditions must hold. handleMembershipQuery also asks this, so that a disabled host
// doesn't change its mode.
bool igmpState::Enabled() const {
  return ep_->proto()->options().IGMP.Enabled && !ep_->nic()->IsLoopback() &&
         ep_->nic()->Enabled() && ep_->enabled_.load() == 1;
}

// Each host belongs to the all-systems group by definition, so it is neither reported nor left on
// the wire.
bool igmpState::ShouldPerformProtocol(const Address& group) const {
  return group != header::IPv4AllSystems();
}

std::unique_ptr<internal::ip::MulticastGroupProtocolV2ReportBuilder>
igmpState::NewReportV2Builder() {
  return std::make_unique<igmpv3ReportBuilder>(this, ep_);
}

Duration igmpState::V2QueryMaxRespCodeToV2Delay(uint16_t code) const {
  if (code > 255) Fatal("got IGMPv3 MaxRespCode = %d, want <= %d", code, 255);
  return DecodeV3Code(code);
}

// Reads the code as plain tenths of a second with no exponent form: 130 is 13 s here but 14.4 s in
// the method above.
Duration igmpState::V2QueryMaxRespCodeToV1Delay(uint16_t code) const { return code * 100ms; }

// Sends the old style of report, addressed to the group itself so that other members hear it and
// can drop theirs. In v2v3 mode that is a version 2 report, because version 3 reports go through
// the builder.
ErrorOr<bool> igmpState::SendReport(const Address& group) {
  switch (mode_) {
    case protocolMode::v2v3:
      return writeMessage(group, group, kV2MembershipReport);
    case protocolMode::v1:
    case protocolMode::v1Compatibility:
      return writeMessage(group, group, kV1MembershipReport);
  }
  Fatal("unrecognized mode = %d", static_cast<int>(mode_));
}

// IGMPv1 has no leave message, so in both version 1 modes doing nothing counts as success.
Error igmpState::SendLeave(const Address& group) {
  switch (mode_) {
    case protocolMode::v2v3:
      return writeMessage(header::IPv4AllRoutersGroup(), group, kLeaveGroup).err();
    case protocolMode::v1:
    case protocolMode::v1Compatibility:
      return {};
  }
  Fatal("unrecognized mode = %d", static_cast<int>(mode_));
}

// Builds the 8-byte message of versions 1 and 2, with byte 1 left at 0. For reports dst equals
// group; a leave goes to the routers while the body still names the group.
ErrorOr<bool> igmpState::writeMessage(const Address& dst, const Address& group, uint8_t type) {
  if (type != kV1MembershipReport && type != kV2MembershipReport && type != kLeaveGroup) {
    Fatal("unrecognized igmp type = %d", type);
  }
  std::vector<uint8_t> msg(8, 0);
  msg[0] = type;
  auto g = group.As4();
  std::copy(g.begin(), g.end(), msg.begin() + 4);
  const uint16_t sum = static_cast<uint16_t>(~checksum::Checksum(msg, 0));
  msg[2] = static_cast<uint8_t>(sum >> 8);
  msg[3] = static_cast<uint8_t>(sum);
  return writePacketInner(msg, dst);
}

ErrorOr<bool> igmpState::writePacketInner(std::span<const uint8_t> msg, const Address& dst) {
  const stack::PacketRef pkt = stack::PacketRef::Adopt(
      stack::NewPacketBuffer({.ReserveHeaderBytes = ep_->nic()->MaxHeaderLength() + 60,
                              .Payload = buffer::Buffer::MakeWithData(msg)}));
  ep_->assertLocked();  // reports go out under the endpoint's lock, the protocol's lock
  // Without a usable source address the result is false and not an error, so the caller can tell
  // "not yet" from a failed write.
  stack::AddressEndpointRef src = ep_->acquireOutgoingPrimaryAddressRLocked(dst, false);
  if (!src) return false;  // kept queued until an address is added
  const Address local = src->GetAddressWithPrefix().address;
  src->DecRef();
  uint8_t ra[4];
  const int n = header::SerializeIPv4RouterAlertOption(ra);
  if (Error e = ep_->addIPHeader(pkt.get(), 2, 1, 0, std::span<const uint8_t>(ra, n), local, dst)) {
    Fatal("failed to add IP header: %s", std::string(e.String()).c_str());
  }
  // The link address is computed from the group address, so no neighbour lookup is needed.
  Error err = ep_->nic()->WritePacketToRemote(header::EthernetAddressFromMulticastIPv4Address(dst),
                                              pkt.get());
  if (err) return err;
  return true;
}

void igmpState::handleIGMP(PacketBuffer* pkt, bool hasRouterAlertOption) {
  // The whole message: the first 8 bytes (if parsed as a transport header) and the data.
  std::vector<uint8_t> msg;
  std::span<uint8_t> th = pkt->TransportHeader().Slice();
  msg.insert(msg.end(), th.begin(), th.end());
  std::vector<uint8_t> data = pkt->Data().AsRange().ToSlice();
  msg.insert(msg.end(), data.begin(), data.end());
  // The length test comes first because the code below reads bytes 0 to 7. A sum taken over a
  // message including its own checksum field is 0xffff when intact.
  if (msg.size() < 8 || checksum::Checksum(msg, 0) != 0xffff) return;
  const Address group = AddrFrom4Slice(std::span<const uint8_t>(msg).subspan(4, 4));
  switch (msg[0]) {
    case kMembershipQuery:
      if (!isPacketValidLocked(pkt, msg[0], hasRouterAlertOption)) return;
      // A version 3 query is at least 12 bytes; anything shorter is read as version 1 or 2, with
      // byte 1 in tenths of a second.
      if (msg.size() < 12) {
        handleMembershipQuery(group, msg[1] * 100ms);
      } else {
        handleMembershipQueryV3(msg);
      }
      return;
    case kV1MembershipReport:
    case kV2MembershipReport:
      if (!isPacketValidLocked(pkt, msg[0], hasRouterAlertOption)) return;
      genericMulticastProtocol.HandleReportLocked(group);
      return;
    // Another host's leave changes no state here, whatever the validation says.
    case kLeaveGroup:
      (void)isPacketValidLocked(pkt, msg[0], hasRouterAlertOption);
      return;
    default:
      return;
  }
}

bool igmpState::isPacketValidLocked(PacketBuffer* pkt, uint8_t type, bool hasRouterAlertOption) {
  if (!hasRouterAlertOption) return false;
  header::IPv4 h(pkt->NetworkHeader().Slice());
  // IGMP messages are sent with TTL 1, so another value marks a packet that does not follow the
  // protocol.
  if (h.TTL() != 1) return false;
  return isSourceIPValidLocked(h.SourceAddress(), type);
}

// Queries are accepted from any source. Other messages must come from the subnet of one of the
// primary addresses, so with no address none pass.
bool igmpState::isSourceIPValidLocked(const Address& src, uint8_t type) {
  if (type == kMembershipQuery) return true;
  bool ok = false;
  ep_->addressableEndpointState_.ForEachPrimaryEndpoint([&](stack::AddressEndpoint* e) {
    if (e->Subnet().Contains(src)) {
      ok = true;
      return false;
    }
    return true;
  });
  return ok;
}

void igmpState::handleMembershipQuery(const Address& group, Duration maxRespTime) {
  // A response time of 0 marks an IGMPv1 query.
  if (maxRespTime == Duration(0) && Enabled()) {
    switch (mode_) {
      case protocolMode::v2v3:
      case protocolMode::v1Compatibility:
        // Cancelling first makes the 400 s count from the latest IGMPv1 query.
        igmpV1Job_->Cancel();
        igmpV1Job_->Schedule(kV1RouterPresentTimeout);
        mode_ = protocolMode::v1Compatibility;
        break;
      // Version 1 set through setVersion gets no timer, since its expiry would switch the mode to
      // v2v3.
      case protocolMode::v1:
        break;
      default:
        Fatal("unrecognized mode = %d", static_cast<int>(mode_));
    }
    maxRespTime = kV1MaximumResponseDelay;
  }
  genericMulticastProtocol.HandleQueryLocked(group, maxRespTime);
}

void igmpState::handleMembershipQueryV3(std::span<const uint8_t> msg) {
  const size_t n = static_cast<size_t>(msg[10] << 8 | msg[11]);
  // The caller guarantees 12 bytes, so the subtraction can't wrap. A query claiming 3 sources but
  // carrying 2 has 8 bytes where 12 are needed and is dropped; surplus bytes are ignored.
  if (msg.size() - 12 < n * 4) return;
  std::vector<Address> sources;
  for (size_t i = 0; i < n; i++) sources.push_back(AddrFrom4Slice(msg.subspan(12 + 4 * i, 4)));
  // The querier's interval has the same two forms as the response code, but in whole seconds: 130
  // gives 18 << 3 = 144 s.
  const uint8_t q = msg[9];
  Duration interval;
  if (q < 128) {
    interval = std::chrono::seconds(q);
  } else {
    interval = std::chrono::seconds(((q & 0xf) | 0x10) << (((q >> 4) & 0x7) + 3));
  }
  // The response code goes in undecoded, as the two V2QueryMaxRespCode methods give different
  // delays for it. The mask keeps the three robustness bits of byte 8.
  genericMulticastProtocol.HandleQueryV2Locked(AddrFrom4Slice(msg.subspan(4, 4)), msg[1], sources,
                                               msg[8] & 0x7, interval);
}

// v1Compatibility yields 2 or 3, not 1, because it comes from a router heard and not from
// setVersion.
int igmpState::toIGMPVersion(protocolMode m, bool v1Generic) {
  switch (m) {
    case protocolMode::v1:
      return 1;
    case protocolMode::v2v3:
    case protocolMode::v1Compatibility:
      return v1Generic ? 2 : 3;
  }
  Fatal("unrecognized mode = %d", static_cast<int>(m));
}

// Returns the version in force before the call, so the old mode is saved first. The job is
// cancelled because a late expiry would turn a newly set version 1 back into v2v3.
int igmpState::setVersion(int v) {
  const protocolMode prev = mode_;
  igmpV1Job_->Cancel();
  bool prevGeneric;
  switch (v) {
    case 1:
      prevGeneric = genericMulticastProtocol.SetV1ModeLocked(true);
      mode_ = protocolMode::v1;
      break;
    case 2:
      prevGeneric = genericMulticastProtocol.SetV1ModeLocked(true);
      mode_ = protocolMode::v2v3;
      break;
    case 3:
      prevGeneric = genericMulticastProtocol.SetV1ModeLocked(false);
      mode_ = protocolMode::v2v3;
      break;
    default:
      Fatal("unrecognized version = %d", v);
  }
  return toIGMPVersion(prev, prevGeneric);
}

int igmpState::getVersion() const {
  return toIGMPVersion(mode_, genericMulticastProtocol.GetV1ModeLocked());
}

// Forgets an IGMPv1 router that was heard, while a version 1 chosen through setVersion stays.
void igmpState::resetV1Present() {
  igmpV1Job_->Cancel();
  switch (mode_) {
    case protocolMode::v2v3:
    case protocolMode::v1:
      break;
    case protocolMode::v1Compatibility:
      mode_ = protocolMode::v2v3;
      break;
    default:
      Fatal("unrecognized mode = %d", static_cast<int>(mode_));
  }
}

}  // namespace pkg::tcpip::network::ipv4
