/*
 * Drives a stack from both sides of a fake link: tests push hand-built IP packets in through the
 * link's dispatcher and read what the stack sends from CaptureLink's recorded frames. Inject4 and
 * Inject6 put a network header before transport bytes. UDPBytes prepares such bytes with a
 * checksum over the address pair, so it needs the same src and dst as the injection. BytesPayload
 * and BytesWriter are in-memory source and sink for endpoint writes and reads.
 */
#include "pkg/tcpip/transport/internal/testutil/dgram_fixture.h"

#include <algorithm>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/udp.h"

namespace pkg::tcpip::transport::testutil {

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return AddrFrom4({a, b, c, d}); }

Address V6(uint8_t last) {
  std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
  b[15] = last;
  return AddrFrom16(b);
}

tcpip::LinkAddress CaptureLink::LinkAddress() const {
  // The explicit length keeps the embedded zero bytes; as a plain C string this would stop after
  // the first byte.
  return tcpip::LinkAddress(std::string("\x02\x00\x00\x00\x00\x01", 6));
}

stack::WritePacketsResult CaptureLink::WritePackets(std::vector<stack::PacketBuffer*>& pkts) {
  // Kind 0 means no failure was chosen. A refused batch counts zero packets written.
  if (fail_kind.load() != 0) return {0, Error(static_cast<ErrorKind>(fail_kind.load()))};
  std::lock_guard l(mu_);
  for (auto* p : pkts) {
    std::vector<uint8_t> bytes;
    // Joins the packet's slices into one owned copy, so a frame stays readable after the packet is
    // released.
    for (auto s : p->AsSlices()) bytes.insert(bytes.end(), s.begin(), s.end());
    frames_.push_back(std::move(bytes));
  }
  return {static_cast<int>(pkts.size()), kNoError};
}

std::vector<std::vector<uint8_t>> CaptureLink::Frames() {
  std::lock_guard l(mu_);
  // Returns a copy made under the lock, so a test can inspect it while more frames arrive.
  return frames_;
}

DgramFixture::DgramFixture(std::vector<stack::TransportProtocolFactory> transports,
                           bool promiscuous) {
  stack::Options o;
  o.NetworkProtocols = {stack::testutil::MinimalIPv4Factory(),
                        stack::testutil::MinimalIPv6Factory()};
  o.TransportProtocols = std::move(transports);
  s = stack::Stack::New(std::move(o));
  link = std::make_shared<CaptureLink>();
  // The NIC has to exist before addresses are added to it. A setup failure aborts, since a
  // constructor has no error to return.
  if (Error e = s->CreateNIC(1, link)) std::abort();
  if (Error e = s->AddProtocolAddress(1, {kIPv4, {V4(192, 0, 2, 1), 24}})) std::abort();
  if (Error e = s->AddProtocolAddress(1, {kIPv6, {V6(1), 64}})) std::abort();
  if (promiscuous) {
    (void)s->SetPromiscuousMode(1, true);
    (void)s->SetSpoofing(1, true);
  }
  // Prefix length 0 matches every address of its family, hence one entry each for IPv4 and IPv6.
  s->SetRouteTable({{AddressWithPrefix{V4(0, 0, 0, 0), 0}.Subnet(), Address(), 1},
                    {AddressWithPrefix{AddrFrom16({}), 0}.Subnet(), Address(), 1}});
}

DgramFixture::~DgramFixture() {
  s->Close();
  s->Wait();
}

void DgramFixture::Inject4(const Address& src, const Address& dst, uint8_t proto,
                           std::span<const uint8_t> transport, uint8_t ttl, uint8_t tos,
                           bool link_checksummed) {
  // 20 bytes is an IPv4 header without options; an 8-byte transport part gives a total length of
  // 28.
  std::vector<uint8_t> b(20 + transport.size());
  header::IPv4 ip(std::span<uint8_t>(b).first(20));
  header::IPv4Fields f;
  f.TOS = tos;
  f.TotalLength = static_cast<uint16_t>(b.size());
  f.TTL = ttl;
  f.Protocol = proto;
  f.SrcAddr = src;
  f.DstAddr = dst;
  ip.Encode(f);
  // Must follow Encode, because the sum covers the encoded fields. The payload is not part of it
  // and can be copied in later.
  ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
  std::copy(transport.begin(), transport.end(), b.begin() + 20);
  auto* pkt = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
  pkt->RXChecksumValidated = link_checksummed;
  link->dispatcher->DeliverNetworkPacket(kIPv4, pkt);
  // Drops the reference held here since NewPacketBuffer.
  pkt->DecRef();
}

void DgramFixture::Inject6(const Address& src, const Address& dst, uint8_t proto,
                           std::span<const uint8_t> transport, uint8_t hop_limit,
                           bool link_checksummed) {
  std::vector<uint8_t> b(40 + transport.size());
  header::IPv6 ip(std::span<uint8_t>(b).first(40));
  header::IPv6Fields f;
  // Unlike IPv4's total length, this leaves out the 40-byte header. IPv6 has no header checksum to
  // fill in.
  f.PayloadLength = static_cast<uint16_t>(transport.size());
  f.TransportProtocol = proto;
  f.HopLimit = hop_limit;
  f.SrcAddr = src;
  f.DstAddr = dst;
  ip.Encode(f);
  std::copy(transport.begin(), transport.end(), b.begin() + 40);
  auto* pkt = stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(b)});
  pkt->RXChecksumValidated = link_checksummed;
  link->dispatcher->DeliverNetworkPacket(kIPv6, pkt);
  pkt->DecRef();
}

std::vector<uint8_t> UDPBytes(const Address& src, const Address& dst, uint16_t sport,
                              uint16_t dport, std::span<const uint8_t> payload, bool bad_checksum) {
  std::vector<uint8_t> b(8 + payload.size());
  std::copy(payload.begin(), payload.end(), b.begin() + 8);
  header::UDP u(b);
  const uint16_t len = static_cast<uint16_t>(b.size());
  // The checksum field is zero while the sum is taken, and the payload is already in place because
  // the sum covers it.
  u.Encode({sport, dport, len, 0});
  uint16_t sum = header::PseudoHeaderChecksum(17, src, dst, len);
  sum = checksum::Checksum(b, sum);
  uint16_t field = static_cast<uint16_t>(~sum);
  // In UDP a zero field means no checksum was computed, so a computed zero is sent as 0xffff, its
  // equal in ones' complement.
  if (field == 0) field = 0xffff;
  if (bad_checksum) field = static_cast<uint16_t>(field ^ 0x0101);
  u.SetChecksum(field);
  return b;
}

io::IoResult BytesPayload::Read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), b_.size() - off_);
  std::copy_n(b_.begin() + static_cast<long>(off_), n, out.begin());
  off_ += n;
  // The end is reported together with the last bytes: 10 bytes read 4 at a time give 4, 4, then 2
  // with kEndOfData.
  return {n, off_ == b_.size() ? io::IoError::kEndOfData : io::IoError::kNone};
}

io::IoResult BytesWriter::Write(std::span<const uint8_t> data) {
  // With a cap of 5 and 3 bytes held, a write of 4 stores 2 and returns kShortWrite.
  const size_t n = std::min(data.size(), cap_ - b_.size());
  b_.insert(b_.end(), data.begin(), data.begin() + static_cast<long>(n));
  return {n, n < data.size() ? io::IoError::kShortWrite : io::IoError::kNone};
}

}  // namespace pkg::tcpip::transport::testutil
