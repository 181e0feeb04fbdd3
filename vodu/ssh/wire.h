// File: vodu/ssh/wire.h
//
// The payloads of the session-channel requests (RFC 4254 sections 6.2 to 6.9 and 8), in the SSH
// wire encoding: uint32 is a 32-bit number in network byte order, string a uint32 length
// followed by that many bytes.
//
//   pty-req        string TERM; uint32 columns; uint32 rows; uint32 width px; uint32 height px;
//                  string encoded terminal modes
//   window-change  uint32 columns; uint32 rows; (uint32 width px; uint32 height px: not read)
//   env            string name; string value
//   exec           string command          subsystem  string name         signal  string name
//   exit-status    uint32 status
//
// Encoded terminal modes are entries of 5 bytes, an opcode byte and a uint32 value, ended by
// opcode 0 (TTY_OP_END) or by the end of the text; an opcode of 160 or above also ends them (the
// rest is ignored, as RFC 4254 reserves those opcodes for values this encoding cannot carry).
//
//   std::optional<Pty> pty = ParsePtyRequest(payload);   // nullopt: refuse the request
//
// libssh, the server's transport, decodes the requests it hands to the server itself; these are
// the framework's own codec for the same payloads (the encoders for clients, such as a
// command-line tool's pty request with the user's terminal modes).
//
// Contract: decoders read only the bytes of their argument and fail (nullopt) on anything
// truncated; a repeated mode opcode keeps its last value. Encoders write the modes in ascending
// opcode order and end them with TTY_OP_END.
// Thread safety: pure functions.
#ifndef TAMS_VODU_SSH_WIRE_H_
#define TAMS_VODU_SSH_WIRE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vodu::ssh {

// Opcode → value (RFC 4254 section 8). No order.
using TerminalModes = std::map<uint8_t, uint32_t>;

struct Window {
  int Width = 0;   // columns
  int Height = 0;  // rows
  friend bool operator==(const Window&, const Window&) = default;
};

struct Pty {
  std::string Term;
  ::vodu::ssh::Window Window;
  ::vodu::ssh::TerminalModes TerminalModes;
  friend bool operator==(const Pty&, const Pty&) = default;
};

inline constexpr uint8_t kTtyOpEnd = 0;
inline constexpr uint8_t kFirstReservedOpcode = 160;

std::optional<TerminalModes> ParseTerminalModes(std::string_view encoded);
std::optional<Pty> ParsePtyRequest(std::string_view payload);
// Fails when a size is missing or 0.
std::optional<Window> ParseWinchRequest(std::string_view payload);
struct EnvRequest {
  std::string name;
  std::string value;
};
std::optional<EnvRequest> ParseEnvRequest(std::string_view payload);
// The one string of an exec, subsystem or signal request.
std::optional<std::string> ParseStringRequest(std::string_view payload);

std::string EncodeTerminalModes(const TerminalModes& modes);
std::string EncodePtyRequest(const Pty& pty);
std::string EncodeUint32(uint32_t v);
std::string EncodeString(std::string_view s);

}  // namespace vodu::ssh

#endif  // TAMS_VODU_SSH_WIRE_H_
