/*
 * Converts between SSH terminal-mode opcodes and a Linux termios, driven by one constant table
 * that says which field and which bits belong to an opcode. Applying walks the client's map and
 * looks each opcode up; reading walks the table and fills a map, so a changed row affects both
 * directions. Speeds go through a second table, searched by rate one way and by constant the
 * other. The tables are constant and the functions keep no state between calls.
 */
#include "vodu/vnet/services/hostssh/termios/termios.h"

#include <cerrno>
#include <cstddef>
#include <iterator>

namespace vodu::vnet::services::hostssh::termios {
namespace {

// kCs7 and kCs8 are apart from kCflag because reading them looks at the whole character-size
// field. Applying treats them as ordinary flags of c_cflag.
enum class Target { kCc, kIflag, kOflag, kCflag, kLflag, kIspeed, kOspeed, kCs7, kCs8 };

// Ties an opcode to its place in the struct. The two speed rows leave the mask 0, as the cfset and
// cfget calls find the bits themselves.
struct Row {
  uint8_t opcode;
  Target target;
  tcflag_t mask;  // the flag bits, or the control-character index for kCc
};

// The mapped opcodes, in ascending order.
constexpr Row kTable[] = {
    {1, Target::kCc, VINTR},       {2, Target::kCc, VQUIT},      {3, Target::kCc, VERASE},
    {4, Target::kCc, VKILL},       {5, Target::kCc, VEOF},       {6, Target::kCc, VEOL},
    {7, Target::kCc, VEOL2},       {8, Target::kCc, VSTART},     {9, Target::kCc, VSTOP},
    {10, Target::kCc, VSUSP},      {12, Target::kCc, VREPRINT},  {13, Target::kCc, VWERASE},
    {14, Target::kCc, VLNEXT},     {18, Target::kCc, VDISCARD},  {30, Target::kIflag, IGNPAR},
    {31, Target::kIflag, PARMRK},  {32, Target::kIflag, INPCK},  {33, Target::kIflag, ISTRIP},
    {34, Target::kIflag, INLCR},   {35, Target::kIflag, IGNCR},  {36, Target::kIflag, ICRNL},
    {38, Target::kIflag, IXON},    {39, Target::kIflag, IXANY},  {40, Target::kIflag, IXOFF},
    {41, Target::kIflag, IMAXBEL}, {42, Target::kIflag, IUTF8},  {50, Target::kLflag, ISIG},
    {51, Target::kLflag, ICANON},  {53, Target::kLflag, ECHO},   {54, Target::kLflag, ECHOE},
    {55, Target::kLflag, ECHOK},   {56, Target::kLflag, ECHONL}, {57, Target::kLflag, NOFLSH},
    {58, Target::kLflag, TOSTOP},  {59, Target::kLflag, IEXTEN}, {60, Target::kLflag, ECHOCTL},
    {61, Target::kLflag, ECHOKE},  {62, Target::kLflag, PENDIN}, {70, Target::kOflag, OPOST},
    {72, Target::kOflag, ONLCR},   {73, Target::kOflag, OCRNL},  {74, Target::kOflag, ONOCR},
    {75, Target::kOflag, ONLRET},  {90, Target::kCs7, CS7},      {91, Target::kCs8, CSIZE},
    {92, Target::kCflag, PARENB},  {93, Target::kCflag, PARODD}, {128, Target::kIspeed, 0},
    {129, Target::kOspeed, 0},
};

// Returns null for an opcode without a row, which the caller skips. The pointer leads into the
// constant table and stays valid.
const Row* Find(uint8_t opcode) {
  for (const Row& r : kTable) {
    if (r.opcode == opcode) return &r;
  }
  return nullptr;
}

// The default serves kCflag, kCs7 and kCs8. Callers must deal with kCc and the speeds first, or
// those would end up in c_cflag as well.
tcflag_t* Word(struct ::termios* t, Target target) {
  switch (target) {
    case Target::kIflag:
      return &t->c_iflag;
    case Target::kOflag:
      return &t->c_oflag;
    case Target::kLflag:
      return &t->c_lflag;
    default:
      return &t->c_cflag;
  }
}

struct SpeedRow {
  uint32_t bps;
  speed_t constant;
};
// POSIX does not promise that a speed constant equals its rate, hence the pairs. Rate 0 has a row
// too, so it gives B0 and not "no constant".
constexpr SpeedRow kSpeeds[] = {
    {0, B0},
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
};

}  // namespace

// Only an exact rate matches; 12345 gives nothing and is not rounded to a neighbour.
std::optional<speed_t> SpeedConstant(uint32_t bits_per_second) {
  for (const SpeedRow& s : kSpeeds) {
    if (s.bps == bits_per_second) return s.constant;
  }
  return std::nullopt;
}

uint32_t SpeedBitsPerSecond(speed_t constant) {
  for (const SpeedRow& s : kSpeeds) {
    if (s.constant == constant) return s.bps;
  }
  return 0;
}

// Changes only what `modes` names, so the caller fills `t` with the terminal's current attributes
// first.
void ApplySSHToTermios(const TerminalModes& modes, struct ::termios* t) {
  // std::map iterates in ascending opcode order, so CS7 comes before CS8.
  for (const auto& [opcode, value] : modes) {
    const Row* r = Find(opcode);
    if (r == nullptr) continue;
    switch (r->target) {
      case Target::kCc:
        // Here the mask is an index into c_cc. A value of 383 is 256 + 127 and stores 127.
        t->c_cc[r->mask] = static_cast<cc_t>(value & 0xff);
        break;
      case Target::kIspeed:
      case Target::kOspeed:
        if (auto c = SpeedConstant(value)) {
          if (r->target == Target::kIspeed) {
            cfsetispeed(t, *c);
          } else {
            cfsetospeed(t, *c);
          }
        }
        break;
      default: {
        // Each size opcode works on its own bits. Starting from CS5, {90: 0, 91: 1} first clears
        // the CS7 bit, then sets both bits, which gives CS8.
        tcflag_t* w = Word(t, r->target);
        if (value != 0) {
          *w |= r->mask;
        } else {
          *w &= ~r->mask;
        }
      }
    }
  }
}

TerminalModes TermiosToSSH(const struct ::termios& t) {
  TerminalModes m;
  // Word wants a pointer to non-const; nothing is written through it.
  struct ::termios copy = t;
  for (const Row& r : kTable) {
    uint32_t v = 0;
    switch (r.target) {
      case Target::kCc:
        v = t.c_cc[r.mask];
        break;
      case Target::kIspeed:
        v = SpeedBitsPerSecond(cfgetispeed(&copy));
        break;
      case Target::kOspeed:
        v = SpeedBitsPerSecond(cfgetospeed(&copy));
        break;
      case Target::kCs7:
        // Only 7-bit characters: the CS8 pattern contains the CS7 bit.
        v = (t.c_cflag & CSIZE) == CS7 ? 1 : 0;
        break;
      case Target::kCs8:
        // CS6, CS7 and CS8 all give 1 here. CS7 therefore sends 1 for both opcodes, a pair that
        // ApplySSHToTermios turns into CS8.
        v = (t.c_cflag & CSIZE) != 0 ? 1 : 0;
        break;
      default:
        // Reduces the bit to 0 or 1, whatever its position in the word. A flag that is off still
        // gets an entry, so the receiver clears it.
        v = (*Word(&copy, r.target) & r.mask) != 0 ? 1 : 0;
    }
    m[r.opcode] = v;
  }
  return m;
}

base::Result<struct ::termios> GetTermios(int fd) {
  struct ::termios t {};
  // errno is read at once, before another call can change it.
  if (tcgetattr(fd, &t) != 0) return base::Error::FromErrno(errno, "tcgetattr");
  return t;
}

}  // namespace vodu::vnet::services::hostssh::termios
