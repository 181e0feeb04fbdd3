// File: vodu/vnet/services/hostssh/termios/termios.h
//
// SSH terminal modes (RFC 4254 section 8, opcode 42 from RFC 8160) and the terminal attributes
// of a Linux pseudo-terminal, converted both ways over one opcode table.
//
//   TAMS_ASSIGN_OR_RETURN(struct termios t, GetTermios(master.get()));
//   ApplySSHToTermios(pty.TerminalModes, &t);        // what the client asked for
//   tcsetattr(master.get(), TCSANOW, &t);
//
//   TerminalModes modes = TermiosToSSH(local);        // for a pty request of our own
//
// The table maps 49 opcodes: 14 control characters, 12 input, 12 local, 5 output and 4 control
// flags, and the two speeds. Flag bits, control-character indices and speeds are Linux's own
// (<termios.h> names); the opcodes without a mapping (VDSUSP, VFLUSH, VSWTCH, VSTATUS, IUCLC,
// XCASE, OLCUC, and every number the table does not list) are skipped.
//
// Contract:
// - `ApplySSHToTermios` applies the entries in ascending opcode order: a control character takes
//   the low 8 bits of the value; a flag is set by a non-zero value and cleared by 0; CS7 sets or
//   clears the CS7 bit alone, CS8 both character-size bits (so CS7 = 1 with CS8 = 1 gives 8-bit
//   characters, CS7 = 0 with CS8 = 0 gives 5-bit ones). A speed is applied when it is one of the
//   speeds a Linux terminal knows (50 ... 4000000 bit/s); another value leaves the speed as it was.
//   glibc keeps one line speed for both directions, so TTY_OP_OSPEED, applied after
//   TTY_OP_ISPEED, decides it when the two differ.
// - `TermiosToSSH` gives one entry for each of the 49 mapped opcodes: CS7 is 1 only for 7-bit
//   characters; CS8 is 1 when either character-size bit is set; speeds in bit/s.
// - `GetTermios` returns tcgetattr's failure as an error.
//
// Thread safety: pure functions, except GetTermios, which reads the descriptor.
#ifndef TAMS_VODU_VNET_SERVICES_HOSTSSH_TERMIOS_TERMIOS_H_
#define TAMS_VODU_VNET_SERVICES_HOSTSSH_TERMIOS_TERMIOS_H_

#include <termios.h>

#include <cstdint>
#include <map>
#include <optional>

#include "base/error.h"

namespace vodu::vnet::services::hostssh::termios {

// Opcode → value, as a pty request carries it.
using TerminalModes = std::map<uint8_t, uint32_t>;

void ApplySSHToTermios(const TerminalModes& modes, struct ::termios* t);
TerminalModes TermiosToSSH(const struct ::termios& t);
base::Result<struct ::termios> GetTermios(int fd);

// The speed constant (B115200) of a rate in bit/s, or nothing for a rate Linux has no constant
// for; and back (0 for B0 or an unknown constant).
std::optional<speed_t> SpeedConstant(uint32_t bits_per_second);
uint32_t SpeedBitsPerSecond(speed_t constant);

}  // namespace vodu::vnet::services::hostssh::termios

#endif  // TAMS_VODU_VNET_SERVICES_HOSTSSH_TERMIOS_TERMIOS_H_
