// File: vodu/vnet/services/ntp/internal/ntpserver.h
//
// The NTP server's packet codec and serve loop: `Header`, the 48-byte NTP packet, and `Server`,
// which answers NTP version 4 client requests on a datagram connection with the host's clock.
//
//   Header h;
//   if (base::Status s = h.UnmarshalBinary(bytes); !s) ...   // "NTP packet too small! 47 < 48"
//   std::array<uint8_t, kHeaderSize> wire;
//   TAMS_RETURN_IF_ERROR(h.MarshalBinary(wire));
//
//   Server srv(std::move(udp_conn));
//   base::Task t = base::StartTask("ntp server", area, [&] { srv.Serve(); });
//   srv.Close();   // Serve returns
//
// Wire format (all multi-byte fields big-endian):
//   0  leap indicator (top 2 bits), version (next 3), mode (low 3)
//   1  stratum            2  poll (signed)         3  precision (signed)
//   4  root delay (16.16) 8  root dispersion (16.16)   12 reference id (4 raw bytes)
//   16 reference, 24 origin, 32 receive, 40 transmit timestamps: 32-bit seconds since
//      1900-01-01 00:00 UTC and a 32-bit fraction in units of 2^-32 s.
//
// Contract:
// - A request is answered only when it is at most 1023 bytes long (a datagram that fills the
//   1024-byte read buffer may have been cut), decodes, is version 4 and mode 3 (client). Every
//   other datagram is dropped after one error line; nothing ever answers with an error packet
//   and no request stops the server.
// - The reply: leap 0, version 4, mode 4, stratum 7, poll 6, precision -20, zero root delay,
//   dispersion and reference id; reference and receive timestamps the request's receive time,
//   origin the request's transmit timestamp, transmit the time the reply is built.
//
// Thread safety: `Header` is a value. `Serve` runs on one task; `Close` may be called from any
// thread. Requests are answered on the serving task itself, one datagram each, so a flood of
// requests costs no more than one task.
#ifndef TAMS_VODU_VNET_SERVICES_NTP_INTERNAL_NTPSERVER_H_
#define TAMS_VODU_VNET_SERVICES_NTP_INTERNAL_NTPSERVER_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "vodu/vnet/stackconn/errors.h"

namespace vodu::vnet::stackconn {
class UDPConn;
}

namespace vodu::vnet::services::ntpserver {

inline constexpr size_t kHeaderSize = 48;
inline constexpr size_t kReadBufferSize = 1024;

// 16.16 fixed-point seconds.
struct Short {
  uint16_t Seconds = 0;
  uint16_t Fraction = 0;
  friend bool operator==(const Short&, const Short&) = default;
};

// Seconds since 1900 and a fraction of 2^-32 s.
struct Timestamp {
  uint32_t Seconds = 0;
  uint32_t Fraction = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct Header {
  uint8_t LeapIndicator = 0;
  uint8_t VersionNumber = 0;
  uint8_t Mode = 0;
  uint8_t Stratum = 0;
  int8_t Poll = 0;
  int8_t Precision = 0;
  Short RootDelay;
  Short RootDispersion;
  std::array<uint8_t, 4> ReferenceId{};
  Timestamp ReferenceTimestamp;
  Timestamp OriginTimestamp;
  Timestamp ReceiveTimestamp;
  Timestamp TransmitTimestamp;

  // "Invalid NTP Header <fields>" when the leap indicator is above 3, the version or the mode
  // above 7.
  base::Status MarshalBinary(std::span<uint8_t, kHeaderSize> out) const;
  // "NTP packet too small! <n> < 48" for fewer than 48 bytes; extra bytes are ignored.
  base::Status UnmarshalBinary(std::span<const uint8_t> data);
  friend bool operator==(const Header&, const Header&) = default;
};

// A wall-clock time as an NTP timestamp (the seconds wrap at 2^32).
Timestamp ToNtpTime(std::chrono::system_clock::time_point t);

// The reply to one request datagram of `n` bytes (the read buffer may hold more), received at
// `received` and answered at `now`; nullopt when it gets none (the reason is logged, naming
// `from`).
std::optional<std::array<uint8_t, kHeaderSize>> Respond(
    std::span<const uint8_t> datagram, std::chrono::system_clock::time_point received,
    std::chrono::system_clock::time_point now, const std::string& from);

// One received request.
struct ServerReq {
  stackconn::UDPAddr addr;
  std::chrono::system_clock::time_point received;
  std::vector<uint8_t> data;  // as read: at most kReadBufferSize bytes
};

class Server {
 public:
  explicit Server(std::unique_ptr<stackconn::UDPConn> conn);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads and answers requests until the connection is closed (silently) or a read fails (logged
  // as "NTP server failed <error>", except the end of the stream).
  void Serve();
  // Reads one request.
  base::Result<ServerReq> Accept();
  // Closes the connection; Serve returns. Any thread.
  void Close();

 private:
  std::unique_ptr<stackconn::UDPConn> conn_;
};

}  // namespace vodu::vnet::services::ntpserver

#endif  // TAMS_VODU_VNET_SERVICES_NTP_INTERNAL_NTPSERVER_H_
