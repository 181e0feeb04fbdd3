/*
 * Answers NTP client requests that arrive on a UDP connection. Serve loops over Accept, which
 * reads one datagram and notes its arrival time, then Respond, which checks the request and builds
 * the reply, and then the write back to the sender. Respond gets both times as arguments and does
 * no network work, so its result depends only on its input. A bad packet is logged and dropped,
 * while a failed read ends the loop. The helpers at the top store numbers with the high byte
 * first, whatever the machine's byte order.
 */
#include "vodu/vnet/services/ntp/internal/ntpserver.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "vodu/vnet/stackconn/udp.h"

namespace vodu::vnet::services::ntpserver {
namespace {

// Seconds from 1900-01-01 (the NTP era) to 1970-01-01 (the Unix epoch).
constexpr uint64_t kNtpToUnixSeconds = 2208988800ULL;

// A 16.16 fixed-point number: 1.5 is Seconds 1 and Fraction 0x8000, written as 00 01 80 00.
void PutShort(uint8_t* p, const Short& s) {
  p[0] = static_cast<uint8_t>(s.Seconds >> 8);
  p[1] = static_cast<uint8_t>(s.Seconds);
  p[2] = static_cast<uint8_t>(s.Fraction >> 8);
  p[3] = static_cast<uint8_t>(s.Fraction);
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before the shift; a plain uint8_t becomes a signed int, and a high bit
  // moved up by 24 would reach its sign.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

Short GetShort(const uint8_t* p) {
  return {static_cast<uint16_t>(p[0] << 8 | p[1]), static_cast<uint16_t>(p[2] << 8 | p[3])};
}

void PutTimestamp(uint8_t* p, const Timestamp& t) {
  Put32(p, t.Seconds);
  Put32(p + 4, t.Fraction);
}

Timestamp GetTimestamp(const uint8_t* p) { return {Get32(p), Get32(p + 4)}; }

std::string HeaderText(const Header& h) {
  return "{LeapIndicator:" + std::to_string(h.LeapIndicator) +
         " VersionNumber:" + std::to_string(h.VersionNumber) + " Mode:" + std::to_string(h.Mode) +
         "}";
}

}  // namespace

base::Status Header::MarshalBinary(std::span<uint8_t, kHeaderSize> out) const {
  // The three fields share one byte with 2, 3 and 3 bits, so a larger value would spill into its
  // neighbour. The check comes before the first write and leaves `out` untouched on failure.
  if (LeapIndicator > 3 || VersionNumber > 7 || Mode > 7) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "Invalid NTP Header ",
                           HeaderText(*this));
  }
  uint8_t* p = out.data();
  // For a reply with 0, 4 and 4 this is 4 << 3 | 4 = 36, or 0x24.
  p[0] = static_cast<uint8_t>(LeapIndicator << 6 | VersionNumber << 3 | Mode);
  p[1] = Stratum;
  p[2] = static_cast<uint8_t>(Poll);
  p[3] = static_cast<uint8_t>(Precision);
  PutShort(p + 4, RootDelay);
  PutShort(p + 8, RootDispersion);
  std::copy(ReferenceId.begin(), ReferenceId.end(), p + 12);
  PutTimestamp(p + 16, ReferenceTimestamp);
  PutTimestamp(p + 24, OriginTimestamp);
  PutTimestamp(p + 32, ReceiveTimestamp);
  PutTimestamp(p + 40, TransmitTimestamp);
  return base::Ok();
}

base::Status Header::UnmarshalBinary(std::span<const uint8_t> data) {
  // Longer data is accepted and whatever follows the header is ignored. Shorter data leaves the
  // fields as they were.
  if (data.size() < kHeaderSize) {
    return base::MakeError(base::ErrorKind::kProtocol, "NTP packet too small! ", data.size(), " < ",
                           kHeaderSize);
  }
  const uint8_t* p = data.data();
  // A first byte of 0x23 splits into leap indicator 0, version 4 and mode 3, the request that
  // Respond accepts.
  LeapIndicator = p[0] >> 6;
  VersionNumber = (p[0] >> 3) & 0x07;
  Mode = p[0] & 0x07;
  Stratum = p[1];
  Poll = static_cast<int8_t>(p[2]);
  Precision = static_cast<int8_t>(p[3]);
  RootDelay = GetShort(p + 4);
  RootDispersion = GetShort(p + 8);
  std::copy(p + 12, p + 16, ReferenceId.begin());
  ReferenceTimestamp = GetTimestamp(p + 16);
  OriginTimestamp = GetTimestamp(p + 24);
  ReceiveTimestamp = GetTimestamp(p + 32);
  TransmitTimestamp = GetTimestamp(p + 40);
  return base::Ok();
}

Timestamp ToNtpTime(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest. Half a second
  // before the epoch gives 0 and -500000000, corrected to -1 and 500000000.
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  Timestamp out;
  // The cast keeps the low 32 bits, as NTP's seconds wrap around in 2036.
  out.Seconds = static_cast<uint32_t>(static_cast<uint64_t>(secs) + kNtpToUnixSeconds);
  // Scales nanoseconds to units of 2^-32 s: 500000000 becomes 2^31. The rest is below 2^30, so the
  // shift fits in 64 bits.
  out.Fraction = static_cast<uint32_t>((static_cast<uint64_t>(rem) << 32) / 1'000'000'000ULL);
  return out;
}

std::optional<std::array<uint8_t, kHeaderSize>> Respond(
    std::span<const uint8_t> datagram, std::chrono::system_clock::time_point received,
    std::chrono::system_clock::time_point now, const std::string& from) {
  // Accept reads into a buffer of this size, so a datagram that fills it may have been cut off.
  if (datagram.size() >= kReadBufferSize) {
    base::LogError("Ignoring huge NTP packet from " + from);
    return std::nullopt;
  }
  Header req;
  if (base::Status s = req.UnmarshalBinary(datagram); !s) {
    base::LogError("Invalid NTP packet from " + from + ": " + s.error().message());
    return std::nullopt;
  }
  if (req.VersionNumber != 4) {
    base::LogError("Invalid NTP version from " + from + ": " + std::to_string(req.VersionNumber));
    return std::nullopt;
  }
  // Mode 3 is a client's request. Replies go out with mode 4, so two such servers cannot keep
  // answering each other.
  if (req.Mode != 3) {
    base::LogError("Invalid NTP mode from " + from + ": " + std::to_string(req.Mode));
    return std::nullopt;
  }
  base::LogDebug("NTP request", {{"src", from}});
  Header reply;
  reply.LeapIndicator = 0;
  reply.VersionNumber = 4;
  reply.Mode = 4;
  reply.Stratum = 7;
  // Both are powers of two in seconds: 2^6 is 64 s, and 2^-20 is about one microsecond.
  reply.Poll = 6;
  reply.Precision = -20;
  reply.ReferenceTimestamp = ToNtpTime(received);
  // The client's own send time goes back to it, which lets it match the reply to its request. From
  // the receive and transmit times it can take the server's delay out of the round trip.
  reply.OriginTimestamp = req.TransmitTimestamp;
  reply.ReceiveTimestamp = ToNtpTime(received);
  reply.TransmitTimestamp = ToNtpTime(now);
  std::array<uint8_t, kHeaderSize> out;
  if (base::Status s = reply.MarshalBinary(out); !s) {
    base::LogError("create NTP packet failed: " + s.error().message());
    return std::nullopt;
  }
  return out;
}

Server::Server(std::unique_ptr<stackconn::UDPConn> conn) : conn_(std::move(conn)) {}

Server::~Server() { Close(); }

base::Result<ServerReq> Server::Accept() {
  ServerReq r;
  r.data.resize(kReadBufferSize);
  TAMS_ASSIGN_OR_RETURN(stackconn::Datagram d, conn_->ReadFrom(r.data));
  // Taken right after the read, so the time spent on parsing and logging does not count as network
  // delay.
  r.received = std::chrono::system_clock::now();
  // Needed for Respond too: at its full size the buffer would be refused as a huge packet.
  r.data.resize(d.n);
  r.addr = d.from;
  return r;
}

void Server::Serve() {
  for (;;) {
    base::Result<ServerReq> req = Accept();
    if (!req) {
      const base::Error& e = req.error();
      // A closed connection or the end of the stream is the normal way to stop and is not logged;
      // any read error ends the loop.
      if (!e.Is(stackconn::kErrConnClosed) && !e.Is(stackconn::kErrEndOfStream)) {
        base::LogError("NTP server failed " + e.message());
      }
      return;
    }
    const std::string from = req->addr.String();
    std::optional<std::array<uint8_t, kHeaderSize>> out =
        Respond(req->data, req->received, std::chrono::system_clock::now(), from);
    if (!out) continue;
    stackconn::WriteResult w = conn_->WriteTo(*out, req->addr);
    // A reply that cannot be sent concerns one client, so the loop goes on.
    if (!w.ok()) base::LogError("send NTP reply to " + from + ": " + w.status.error().message());
  }
}

void Server::Close() {
  // The destructor calls this again after an explicit Close; the test covers a server built
  // without a connection.
  if (conn_) conn_->Close();
}

}  // namespace vodu::vnet::services::ntpserver
