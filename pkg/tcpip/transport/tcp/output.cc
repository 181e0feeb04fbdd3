/*
 * Turns a segment's field set and a payload packet into TCP segments handed to a route. Options
 * are encoded into an optionBuffer by makeSynOptions or makeOptions, and outgoingFields refers to
 * such bytes through a span that must stay valid until sendTCP returns. sendTCP either writes the
 * packet whole or has sendTCPBatch cut it into MSS-sized pieces; both paths build the header with
 * buildTCPHdr once the payload is final, because length and checksum depend on it, and then call
 * routeWritePacket. The option buffer pool is the only state kept between calls.
 */
#include "pkg/tcpip/transport/tcp/output.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"

namespace pkg::tcpip::transport::tcp {

namespace {

// Free 40-byte option buffers.
struct OptionPool {
  std::mutex mu;
  std::vector<uint8_t*> free;
};
// Allocated once and never destroyed, so an optionBuffer released during static destruction still
// finds a live mutex and list.
OptionPool& Pool() {
  static OptionPool* p = new OptionPool();
  return *p;
}
// Caps idle buffers at 1024 * 40 = 40960 bytes; beyond that, a released buffer is freed.
constexpr size_t kMaxPooledOptionBuffers = 1024;

}  // namespace

// The route answers from its outgoing NIC's network endpoint, and its writes resolve the next
// hop and loop back local destinations.
uint32_t routeMTU(stack::Route* r) { return r->MTU(); }

uint16_t routeMaxHeaderLength(stack::Route* r) { return r->MaxHeaderLength(); }

uint8_t routeDefaultTTL(stack::Route* r) {
  const uint8_t ttl = r->DefaultTTL();
  return ttl == 0 ? 64 : ttl;
}

bool routeRequiresTXTransportChecksum(stack::Route* r) { return r->RequiresTXTransportChecksum(); }

bool routeLoopsBack(stack::Route* r) { return (r->Loop() & stack::PacketLoop) != 0; }

Error routeWritePacket(stack::Route* r, const stack::NetworkHeaderParams& params,
                       stack::PacketBuffer* pkt) {
  return r->WritePacket(params, pkt);
}

// A reused buffer is not cleared, so room() may show old option bytes; bytes() exposes nothing
// until setLen is called. The lock covers only the list, and a fresh allocation happens after it
// is released.
optionBuffer::optionBuffer() {
  OptionPool& p = Pool();
  {
    std::lock_guard l(p.mu);
    if (!p.free.empty()) {
      buf_ = p.free.back();
      p.free.pop_back();
      return;
    }
  }
  buf_ = new uint8_t[kMaxOptionSize];
}

optionBuffer::~optionBuffer() {
  OptionPool& p = Pool();
  std::lock_guard l(p.mu);
  if (!TAMS_POOLS || p.free.size() >= kMaxPooledOptionBuffers) {
    delete[] buf_;
    return;
  }
  p.free.push_back(buf_);
}

void makeSynOptions(const header::TCPSynOptions& opts, optionBuffer* out) {
  std::span<uint8_t> b = out->room();
  size_t n = 0;
  n += header::EncodeMSSOption(opts.MSS, b.subspan(n));
  // SACK-permitted (2 bytes) and timestamps (10) together fill 12 and need no padding; either one
  // alone takes two NOPs to keep the 4-byte alignment. With both and a window scale the total is 4
  // + 2 + 10 + 1 + 3 = 20.
  if (opts.TS && opts.SACKPermitted) {
    n += header::EncodeSACKPermittedOption(b.subspan(n));
    n += header::EncodeTSOption(opts.TSVal, opts.TSEcr, b.subspan(n));
  } else if (opts.TS) {
    n += header::EncodeNOP(b.subspan(n));
    n += header::EncodeNOP(b.subspan(n));
    n += header::EncodeTSOption(opts.TSVal, opts.TSEcr, b.subspan(n));
  } else if (opts.SACKPermitted) {
    n += header::EncodeNOP(b.subspan(n));
    n += header::EncodeNOP(b.subspan(n));
    n += header::EncodeSACKPermittedOption(b.subspan(n));
  }
  // A scale of 0 is still sent, since it differs from offering no scaling; only a negative WS
  // leaves the option out.
  if (opts.WS >= 0) {
    n += header::EncodeNOP(b.subspan(n));
    n += header::EncodeWSOption(opts.WS, b.subspan(n));
  }
  // The TCP data offset counts 4-byte words, so any other length could not be expressed in the
  // header.
  if (n % 4 != 0) Fatal("unexpected option encoding");
  out->setLen(n);
}

void makeOptions(bool ts, uint32_t tsVal, uint32_t tsEcr, bool sack,
                 std::span<const header::SACKBlock> blocks, optionBuffer* out) {
  std::span<uint8_t> b = out->room();
  size_t n = 0;
  if (ts) {
    n += header::EncodeNOP(b.subspan(n));
    n += header::EncodeNOP(b.subspan(n));
    n += header::EncodeTSOption(tsVal, tsEcr, b.subspan(n));
  }
  // After 12 bytes of timestamps and two NOPs, 26 of the 40 bytes remain: a 2-byte option head and
  // three 8-byte blocks. Without timestamps 38 remain, enough for four blocks.
  if (sack && !blocks.empty()) {
    n += header::EncodeNOP(b.subspan(n));
    n += header::EncodeNOP(b.subspan(n));
    n += header::EncodeSACKBlocks(blocks, b.subspan(n));
  }
  if (n % 4 != 0) Fatal("unexpected option encoding");
  out->setLen(n);
}

void buildTCPHdr(stack::Route* r, const outgoingFields& f, stack::PacketBuffer* pkt,
                 const stack::GSO& gso) {
  const int hdrLen = static_cast<int>(header::TCPMinimumSize + f.opts.size());
  // Push claims hdrLen bytes in front of the payload, so the packet must have been made with at
  // least that much header room.
  header::TCP t(pkt->TransportHeader().Push(hdrLen));
  pkt->TransportProtocolNumber = header::TCPProtocolNumber;
  t.Encode({.SrcPort = f.id.LocalPort,
            .DstPort = f.id.RemotePort,
            .SeqNum = f.seq,
            .AckNum = f.ack,
            .DataOffset = static_cast<uint8_t>(hdrLen),
            .Flags = f.flags,
            .WindowSize = static_cast<uint16_t>(std::min<uint32_t>(f.rcvWnd, 0xffff))});
  auto hb = pkt->TransportHeader().Slice();
  if (!f.opts.empty())
    std::memcpy(hb.data() + header::TCPMinimumSize, f.opts.data(), f.opts.size());
  const int length = hdrLen + pkt->Data().Size();
  uint16_t xsum = header::PseudoHeaderChecksum(header::TCPProtocolNumber, r->LocalAddress(),
                                               r->RemoteAddress(), static_cast<uint16_t>(length));
  // With NeedsCsum the field gets just the pseudo-header sum, not complemented, for a later stage
  // to complete. Otherwise the payload sum is added, then the header's with its options, and the
  // result is complemented.
  if (gso.Type != stack::GSOType::kGSONone && gso.NeedsCsum) {
    t.SetChecksum(xsum);
  } else if (routeRequiresTXTransportChecksum(r)) {
    xsum = checksum::Combine(xsum, pkt->Data().Checksum());
    t.SetChecksum(static_cast<uint16_t>(~t.CalculateChecksum(xsum)));
  }
}

namespace {

// Sends pkt in pieces, advancing the private copy of f. With an MSS of 1460, 4000 bytes at
// sequence 1000 go out as 1460 at 1000, 1460 at 2460 and 1080 at 3920.
Error sendTCPBatch(stack::Route* r, outgoingFields f, stack::PacketBuffer* pkt,
                   const stack::GSO& gso, const PacketOwner* owner) {
  const int mss = gso.MSS;
  int left = pkt->Data().Size();
  const int room =
      static_cast<int>(header::TCPMinimumSize + routeMaxHeaderLength(r) + f.opts.size());
  while (left > 0) {
    const int size = std::min(mss, left);
    stack::PacketBuffer* piece = pkt;
    bool made = false;
    // The last piece is pkt itself, which by then holds just the remaining bytes; the earlier ones
    // need new packets with their own header room.
    if (size < left) {
      piece = stack::NewPacketBuffer({.ReserveHeaderBytes = room});
      piece->Data().ReadFromPacketData(pkt->Data(), size);  // moves: pkt loses these bytes
      made = true;
    }
    piece->Hash = f.txHash;
    piece->Owner = owner;
    buildTCPHdr(r, f, piece, gso);
    f.seq += static_cast<uint32_t>(size);
    piece->GSOOptions = gso;
    Error err = routeWritePacket(
        r, {.Protocol = header::TCPProtocolNumber, .TTL = f.ttl, .TOS = f.tos}, piece);
    // Released before the error check so that a failed write leaks nothing. Pieces written earlier
    // stay sent, and pkt has already lost their bytes.
    if (made) piece->DecRef();
    if (err) return err;
    left -= size;
  }
  return kNoError;
}

}  // namespace

Error sendTCP(stack::Route* r, outgoingFields f, stack::PacketBuffer* pkt, const stack::GSO& gso,
              const PacketOwner* owner) {
  f.rcvWnd = std::min<uint32_t>(f.rcvWnd, 0xffff);
  // A looped-back packet stays whole even above the MSS, as does a payload of exactly one MSS.
  if (!routeLoopsBack(r) && gso.Type == stack::GSOType::kGSOPelliton &&
      pkt->Data().Size() > gso.MSS) {
    return sendTCPBatch(r, f, pkt, gso, owner);
  }
  pkt->GSOOptions = gso;
  pkt->Hash = f.txHash;
  pkt->Owner = owner;
  buildTCPHdr(r, f, pkt, gso);
  return routeWritePacket(r, {.Protocol = header::TCPProtocolNumber, .TTL = f.ttl, .TOS = f.tos},
                          pkt);
}

}  // namespace pkg::tcpip::transport::tcp
