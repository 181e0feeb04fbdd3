/*
 * Checks the opcode conversion against a second, separately written table, first from an all-zero
 * termios and at the end with the attributes of a real pseudo-terminal. The plain flags and
 * control characters share one table-driven test, while character size and speed, where two
 * opcodes affect the same bits, have tests of their own. Most checks apply a small map, look at
 * the struct directly and, in several tests, read it back through TermiosToSSH.
 */
#include "vodu/vnet/services/hostssh/termios/termios.h"

#include <gtest/gtest.h>
#include <pty.h>

#include <cstring>
#include <string>

#include "base/fd.h"

namespace vodu::vnet::services::hostssh::termios {
namespace {

// memset clears the padding as well, which matters where whole structs are compared with memcmp.
struct ::termios Zero() {
  struct ::termios t;
  std::memset(&t, 0, sizeof t);
  return t;
}

// One row per mapped opcode: where its value lands in a Linux termios.
struct Mapping {
  const char* name;
  uint8_t opcode;
  enum { kCc, kIflag, kOflag, kCflag, kLflag } word;
  tcflag_t bit_or_index;
};
// Written out apart from the table under test, so that a wrong row there shows as a difference. It
// holds 45 rows; the two character-size opcodes, 90 and 91, and the two speeds, 128 and 129, are
// tested separately.
constexpr Mapping kMapped[] = {
    {"VINTR", 1, Mapping::kCc, VINTR},         {"VQUIT", 2, Mapping::kCc, VQUIT},
    {"VERASE", 3, Mapping::kCc, VERASE},       {"VKILL", 4, Mapping::kCc, VKILL},
    {"VEOF", 5, Mapping::kCc, VEOF},           {"VEOL", 6, Mapping::kCc, VEOL},
    {"VEOL2", 7, Mapping::kCc, VEOL2},         {"VSTART", 8, Mapping::kCc, VSTART},
    {"VSTOP", 9, Mapping::kCc, VSTOP},         {"VSUSP", 10, Mapping::kCc, VSUSP},
    {"VREPRINT", 12, Mapping::kCc, VREPRINT},  {"VWERASE", 13, Mapping::kCc, VWERASE},
    {"VLNEXT", 14, Mapping::kCc, VLNEXT},      {"VDISCARD", 18, Mapping::kCc, VDISCARD},
    {"IGNPAR", 30, Mapping::kIflag, IGNPAR},   {"PARMRK", 31, Mapping::kIflag, PARMRK},
    {"INPCK", 32, Mapping::kIflag, INPCK},     {"ISTRIP", 33, Mapping::kIflag, ISTRIP},
    {"INLCR", 34, Mapping::kIflag, INLCR},     {"IGNCR", 35, Mapping::kIflag, IGNCR},
    {"ICRNL", 36, Mapping::kIflag, ICRNL},     {"IXON", 38, Mapping::kIflag, IXON},
    {"IXANY", 39, Mapping::kIflag, IXANY},     {"IXOFF", 40, Mapping::kIflag, IXOFF},
    {"IMAXBEL", 41, Mapping::kIflag, IMAXBEL}, {"IUTF8", 42, Mapping::kIflag, IUTF8},
    {"ISIG", 50, Mapping::kLflag, ISIG},       {"ICANON", 51, Mapping::kLflag, ICANON},
    {"ECHO", 53, Mapping::kLflag, ECHO},       {"ECHOE", 54, Mapping::kLflag, ECHOE},
    {"ECHOK", 55, Mapping::kLflag, ECHOK},     {"ECHONL", 56, Mapping::kLflag, ECHONL},
    {"NOFLSH", 57, Mapping::kLflag, NOFLSH},   {"TOSTOP", 58, Mapping::kLflag, TOSTOP},
    {"IEXTEN", 59, Mapping::kLflag, IEXTEN},   {"ECHOCTL", 60, Mapping::kLflag, ECHOCTL},
    {"ECHOKE", 61, Mapping::kLflag, ECHOKE},   {"PENDIN", 62, Mapping::kLflag, PENDIN},
    {"OPOST", 70, Mapping::kOflag, OPOST},     {"ONLCR", 72, Mapping::kOflag, ONLCR},
    {"OCRNL", 73, Mapping::kOflag, OCRNL},     {"ONOCR", 74, Mapping::kOflag, ONOCR},
    {"ONLRET", 75, Mapping::kOflag, ONLRET},   {"PARENB", 92, Mapping::kCflag, PARENB},
    {"PARODD", 93, Mapping::kCflag, PARODD},
};

// Control characters live in an array and have no flag word, so kCc falls to the 0. Both callers
// handle kCc before they come here.
tcflag_t WordOf(const struct ::termios& t, decltype(Mapping::word) w) {
  switch (w) {
    case Mapping::kIflag:
      return t.c_iflag;
    case Mapping::kOflag:
      return t.c_oflag;
    case Mapping::kCflag:
      return t.c_cflag;
    case Mapping::kLflag:
      return t.c_lflag;
    default:
      return 0;
  }
}

TEST(TermiosTest, EveryMappedOpcodeReachesItsLinuxTarget) {
  for (const Mapping& m : kMapped) {
    SCOPED_TRACE(m.name);
    struct ::termios t = Zero();
    if (m.word == Mapping::kCc) {
      // 0x1234 does not fit a control character: 0x12 is dropped and 0x34 stays, also when read
      // back.
      ApplySSHToTermios({{m.opcode, 0x1234}}, &t);
      EXPECT_EQ(t.c_cc[m.bit_or_index], 0x34);  // the low 8 bits
      EXPECT_EQ(TermiosToSSH(t).at(m.opcode), 0x34u);
      continue;
    }
    // 7 stands for any non-zero value. It must set just the one bit, not be stored as a number,
    // and it reads back as 1.
    ApplySSHToTermios({{m.opcode, 7}}, &t);
    // Comparing the whole word works because the struct started at zero; a stray second bit would
    // make the two sides differ.
    EXPECT_EQ(WordOf(t, m.word), m.bit_or_index);  // this bit and no other
    EXPECT_EQ(TermiosToSSH(t).at(m.opcode), 1u);
    ApplySSHToTermios({{m.opcode, 0}}, &t);
    EXPECT_EQ(WordOf(t, m.word), 0u);
    EXPECT_EQ(TermiosToSSH(t).at(m.opcode), 0u);
  }
}

TEST(TermiosTest, UnmappedOpcodesChangeNothing) {
  struct ::termios t = Zero();
  // A non-zero byte in the struct lets the comparison also notice an opcode that clears something.
  t.c_cc[VINTR] = 3;
  const struct ::termios before = t;
  // VDSUSP, VFLUSH, VSWTCH, VSTATUS, IUCLC, XCASE, OLCUC, gaps, TTY_OP_END and 130 and up.
  for (uint8_t op :
       {0, 11, 15, 16, 17, 19, 29, 37, 43, 49, 52, 63, 69, 71, 76, 89, 94, 127, 130, 160, 255}) {
    SCOPED_TRACE(int(op));
    ApplySSHToTermios({{op, 25}}, &t);
    EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
  }
  // An empty map is valid input and leaves the struct alone too.
  ApplySSHToTermios({}, &t);
  EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
}

TEST(TermiosTest, ControlCharacterTakesTheLowByte) {
  struct ::termios t = Zero();
  // 259 is 256 + 3, so the low byte is 3, the code of Ctrl-C.
  ApplySSHToTermios({{1, 259}}, &t);
  EXPECT_EQ(t.c_cc[VINTR], 3);
}

TEST(TermiosTest, CharacterSizeTable) {
  struct Case {
    const char* name;
    tcflag_t size_before;
    TerminalModes modes;
    tcflag_t size_after;
  };
  // On Linux CS6 is 0x10, CS7 is 0x20 and CS8 is 0x30, both bits together. Clearing opcode 90 from
  // CS8 thus leaves 0x10, which is CS6. The swapped insertion order must make no difference,
  // because the map sorts its keys and 91 is applied last.
  const Case cases[] = {
      {"cs7 and cs8 set", CS5, {{90, 1}, {91, 1}}, CS8},
      {"cs8 and cs7 set, other insertion order", CS5, {{91, 1}, {90, 1}}, CS8},
      {"both cleared", CS8, {{90, 0}, {91, 0}}, CS5},
      {"cs7 alone sets its bit", CS5, {{90, 1}}, CS7},
      {"cs7 alone cleared from 8-bit", CS8, {{90, 0}}, CS6},
      {"a 6-bit sender, cs7 applied first", CS5, {{90, 0}, {91, 1}}, CS8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct ::termios t = Zero();
    // PARENB shares c_cflag with the size bits and has to survive every change of size.
    t.c_cflag = c.size_before | PARENB;
    ApplySSHToTermios(c.modes, &t);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size_after);
    EXPECT_TRUE(t.c_cflag & PARENB);
  }
}

TEST(TermiosTest, Cs7IsAnnouncedOnlyForSevenBitCharacters) {
  struct Case {
    tcflag_t size;
    uint32_t cs7, cs8;
  };
  // CS8 and CS6 give the same pair, 0 and 1, and CS7 gives 1 and 1. Only CS5 has neither size bit
  // and gives 0 twice.
  for (const Case& c : {Case{CS8, 0, 1}, Case{CS7, 1, 1}, Case{CS6, 0, 1}, Case{CS5, 0, 0}}) {
    SCOPED_TRACE(c.size);
    struct ::termios t = Zero();
    t.c_cflag = c.size;
    TerminalModes m = TermiosToSSH(t);
    EXPECT_EQ(m.at(90), c.cs7);
    EXPECT_EQ(m.at(91), c.cs8);
  }
}

TEST(TermiosTest, Speeds) {
  struct ::termios t = Zero();
  // With equal rates the result does not depend on which direction is applied last; the unequal
  // pair comes further down.
  ApplySSHToTermios({{128, 115200}, {129, 115200}}, &t);
  EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
  EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
  TerminalModes m = TermiosToSSH(t);
  EXPECT_EQ(m.at(128), 115200u);
  EXPECT_EQ(m.at(129), 115200u);
  // glibc keeps one line speed in c_cflag: the output speed, applied last, is what remains.
  ApplySSHToTermios({{128, 9600}, {129, 38400}}, &t);
  EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
  // A rate Linux has no constant for keeps the speed.
  ApplySSHToTermios({{128, 12345}, {129, 12345}}, &t);
  EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
}

TEST(TermiosTest, InteractiveTerminalGivesFortyNineEntries) {
  struct ::termios t = Zero();
  // Only a few flags are on, yet 49 entries are expected, since flags that are off, unset
  // characters and speeds are listed as well.
  t.c_lflag = ICANON | ISIG | ECHO;
  t.c_cflag = CS8;
  TerminalModes m = TermiosToSSH(t);
  EXPECT_EQ(m.size(), 49u);
  EXPECT_EQ(m.at(51), 1u);
  EXPECT_EQ(m.at(50), 1u);
  EXPECT_EQ(m.at(53), 1u);
  EXPECT_EQ(m.at(91), 1u);
  EXPECT_EQ(m.at(90), 0u);
}

TEST(TermiosTest, RoundTripOfARealPseudoTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  // The owners close both ends on every way out, also when an ASSERT below returns early.
  base::UniqueFd m(master), s(slave);
  auto got = GetTermios(m.get());
  ASSERT_TRUE(got) << got.error().message();
  for (tcflag_t size : {CS8, CS5, CS7}) {
    SCOPED_TRACE(size);
    struct ::termios orig = *got;
    // Replaces only the size bits, so the other attributes remain those the kernel gave the
    // terminal.
    orig.c_cflag = (orig.c_cflag & ~CSIZE) | size;
    cfsetispeed(&orig, B19200);
    cfsetospeed(&orig, B19200);
    // The target starts empty, so whatever matches afterwards was carried by the map.
    struct ::termios copy = Zero();
    ApplySSHToTermios(TermiosToSSH(orig), &copy);
    for (const Mapping& mp : kMapped) {
      SCOPED_TRACE(mp.name);
      if (mp.word == Mapping::kCc) {
        EXPECT_EQ(copy.c_cc[mp.bit_or_index], orig.c_cc[mp.bit_or_index]);
      } else {
        // Compares only the mapped bit: the rest of the word may hold bits without an opcode,
        // which the map does not carry.
        EXPECT_EQ(WordOf(copy, mp.word) & mp.bit_or_index, WordOf(orig, mp.word) & mp.bit_or_index);
      }
    }
    // CS7 is sent as 1 for both 90 and 91, and applying 91 last sets both bits, so it arrives as
    // CS8. CS5 and CS8 come back unchanged.
    EXPECT_EQ(copy.c_cflag & CSIZE, size == CS7 ? tcflag_t(CS8) : size);
    EXPECT_EQ(cfgetispeed(&copy), speed_t(B19200));
    EXPECT_EQ(cfgetospeed(&copy), speed_t(B19200));
  }
  // -1 is no open descriptor, so tcgetattr fails and the result holds an error.
  EXPECT_FALSE(GetTermios(-1));
}

}  // namespace
}  // namespace vodu::vnet::services::hostssh::termios
