// MLD: the IPv6 side of the generic multicast membership engine.
#include <algorithm>
#include <vector>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/ipv6_ext.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"

namespace pkg::tcpip::network::ipv6 {

namespace {

using namespace std::chrono_literals;

// Builds MLD reports and done messages and sends them for the generic membership engine, which
// calls back through mldState. Version 2 records are gathered in a builder and cut into packets
// that fit the MTU, while a version 1 report or done message carries one group. Both routes end in
// writePacketInner, which picks the source, fills in the checksum and adds the router alert. Its
// result tells the report senders whether a link-local source was available. init must run first,
// since the other methods reach the endpoint through the pointer it sets.
constexpr uint8_t kMLDReport = 131;
constexpr uint8_t kMLDDone = 132;
constexpr uint8_t kMLDv2Report = 143;
constexpr size_t kMLDv2RecordSize = 20;  // no sources

Address MLDv2RoutersAddress() {
  std::array<uint8_t, 16> b{0xff, 0x02};
  b[15] = 0x16;
  return AddrFrom16(b);
}

class mldv2ReportBuilder final : public internal::ip::MulticastGroupProtocolV2ReportBuilder {
 public:
  mldv2ReportBuilder(mldState* mld, uint32_t mtu) : mld_(mld), mtu_(mtu) {}
  void AddRecord(internal::ip::MulticastGroupProtocolV2ReportRecordType type,
                 const Address& group) override {
    const int t = static_cast<int>(type);
    if (t < 1 || t > 6) Fatal("unrecognied genericRecordType = %d", t);
    records_.push_back({static_cast<uint8_t>(t), group});
  }
  ErrorOr<bool> Send() override {
    if (records_.empty()) return false;
    // The room per packet: the endpoint's MTU less the 8-byte hop-by-hop header, less the
    // 8-byte ICMPv6 header and report header. Below one record nothing can be sent at all.
    const int64_t room = static_cast<int64_t>(mtu_) - 8 - 8;
    // room is signed so that a small MTU goes negative instead of wrapping: an MTU of 0 gives -16
    // and returns false here. The check also keeps per at 1 or more, without which the loop would
    // never advance.
    if (room < static_cast<int64_t>(kMLDv2RecordSize)) return false;
    bool all = true;
    size_t i = 0;
    while (i < records_.size()) {
      const size_t per = static_cast<size_t>(room) / kMLDv2RecordSize;
      const size_t n = std::min(per, records_.size() - i);
      std::vector<uint8_t> msg(8 + n * kMLDv2RecordSize, 0);
      msg[0] = kMLDv2Report;
      msg[6] = static_cast<uint8_t>(n >> 8);
      msg[7] = static_cast<uint8_t>(n);
      for (size_t k = 0; k < n; k++) {
        uint8_t* r = &msg[8 + k * kMLDv2RecordSize];
        r[0] = records_[i + k].type;
        // Offsets 1 to 3 keep the zeros from the vector, so the record claims no auxiliary data
        // and no sources.
        std::copy_n(records_[i + k].group.AsSlice().begin(), 16, r + 4);
      }
      ErrorOr<bool> specified = mld_->writePacketInner(std::move(msg), MLDv2RoutersAddress());
      // A failed write or an unspecified source makes the whole result false, but the remaining
      // packets are still tried.
      if (!specified || !*specified) all = false;
      i += n;
    }
    return all;
  }

 private:
  struct Record {
    uint8_t type;
    Address group;
  };
  mldState* const mld_;
  const uint32_t mtu_;
  std::vector<Record> records_;
};

}  // namespace

void mldState::init(endpoint* ep) {
  ep_ = ep;
  protocol* p = ep->proto();
  // The random-number closure holds p as a raw pointer, so the protocol must outlive the engine.
  genericMulticastProtocol.Init(&ep->mu_, {.Int63n = [p](int64_t n) { return p->Int63n(n); },
                                           .Clock = p->Stack()->GetClock(),
                                           .Protocol = this,
                                           .MaxUnsolicitedReportDelay = 10s});
}

bool mldState::Enabled() const {
  return ep_->proto()->options().MLD.Enabled && !ep_->nic()->IsLoopback() && ep_->Enabled();
}

// Scopes 0 (reserved) and 1 (interface-local) are left out along with the all-nodes group, so MLD
// is not performed for them.
bool mldState::ShouldPerformProtocol(const Address& group) const {
  if (group == header::IPv6AllNodesMulticastAddress()) return false;
  const uint8_t scope = header::V6MulticastScope(group);
  return scope != 0 && scope != 1;
}

Duration mldState::V2QueryMaxRespCodeToV1Delay(uint16_t code) const {
  return std::chrono::milliseconds(code);
}

Duration mldState::V2QueryMaxRespCodeToV2Delay(uint16_t code) const {
  if (code < 32768) return std::chrono::milliseconds(code);
  // RFC 3810 section 5.1.3.
  const uint64_t mant = (code & 0x0fff) | 0x1000;
  // Codes from 32768 up are floating point: 0x9001 has mantissa 0x1001 = 4097 and shift 1 + 3 = 4,
  // giving 4097 * 16 = 65552 ms.
  const int exp = ((code >> 12) & 7) + 3;
  return std::chrono::milliseconds(mant << exp);
}

std::unique_ptr<internal::ip::MulticastGroupProtocolV2ReportBuilder>
mldState::NewReportV2Builder() {
  return std::make_unique<mldv2ReportBuilder>(this, ep_->MTU());
}

ErrorOr<bool> mldState::SendReport(const Address& group) {
  std::vector<uint8_t> msg(24, 0);
  msg[0] = kMLDReport;
  std::copy_n(group.AsSlice().begin(), 16, msg.begin() + 8);
  return writePacketInner(std::move(msg), group);
}

Error mldState::SendLeave(const Address& group) {
  std::vector<uint8_t> msg(24, 0);
  msg[0] = kMLDDone;
  std::copy_n(group.AsSlice().begin(), 16, msg.begin() + 8);
  // Taking only the error drops the flag for a missing link-local source, so a done message sent
  // from the unspecified address counts as success.
  return writePacketInner(std::move(msg), header::IPv6AllRoutersLinkLocalMulticastAddress()).err();
}

ErrorOr<bool> mldState::writePacketInner(std::vector<uint8_t> msg, const Address& dst)
    TAMS_NO_THREAD_SAFETY_ANALYSIS {  // the engine calls with the endpoint's lock held
  Address src = ep_->getLinkLocalAddressRLocked();
  // Must be read before src is replaced by the unspecified address, as this is the value returned
  // after a successful write.
  const bool specified = src.Len() != 0;
  if (!specified) src = header::IPv6Any();
  header::ICMPv6 icmp(msg);
  icmp.SetChecksum(0);
  uint16_t rest_sum = 0;
  uint16_t rest_len = 0;
  if (msg.size() > header::ICMPv6MinimumSize) {
    auto rest = std::span<uint8_t>(msg).subspan(header::ICMPv6MinimumSize);
    rest_sum = checksum::Checksum(rest, 0);
    rest_len = static_cast<uint16_t>(rest.size());
  }
  icmp.SetChecksum(
      static_cast<uint16_t>(~header::ICMPv6Checksum(icmp, src, dst, rest_sum, rest_len)));
  // MLD messages carry a router alert (RFC 2710 section 3).
  const header::IPv6RouterAlertOption ra(0);
  const header::IPv6SerializableHopByHopOption* opts[] = {&ra};
  const header::IPv6SerializableHopByHopExtHdr hbh(opts);
  const header::IPv6SerializableExtHdr* chain[] = {&hbh};
  // The headroom covers the link header, the 40-byte IPv6 header and the 8-byte hop-by-hop header,
  // which go in front of the message.
  const stack::PacketRef pkt = stack::PacketRef::Adopt(stack::NewPacketBuffer(
      {.ReserveHeaderBytes = static_cast<int>(ep_->nic()->MaxHeaderLength()) + 40 + 8,
       .Payload = buffer::Buffer::MakeWithData(msg)}));
  pkt->TransportProtocolNumber = header::ICMPv6ProtocolNumber;
  if (Error err = ep_->addIPHeader(src, dst, pkt.get(), {header::ICMPv6ProtocolNumber, 1, 0},
                                   header::IPv6ExtHdrSerializer(chain))) {
    Fatal("failed to add IP header: %s", std::string(err.String()).c_str());
  }
  Error err = ep_->nic()->WritePacketToRemote(ep_->ResolveStaticAddress(dst).first, pkt.get());
  if (err) return err;
  return specified;
}

}  // namespace pkg::tcpip::network::ipv6
