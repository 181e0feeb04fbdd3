/*
 * Checks the conversions around a session without opening a connection: the way it ended into an
 * exit status, a signal name into a Linux number, an argument list into command text, and terminal
 * attributes into the mode map of a pty request. Each test builds its input by hand and compares
 * the returned value. The two terminal tests share Fixture and vary only its character size bits.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <cstring>

#include "rada/cmd/rovu/shell/session.h"

namespace rada::cmd::rovu::shell {
namespace {

// The rows follow the order in which ExitStatusOf decides. A status other than 0 wins over
// everything; status 0 counts only when neither the connection nor the copying of the output
// failed. Without a status a signal gives 128 plus its number, so KILL (9) is 137, and an unknown
// name adds 0. With nothing at all the result is 1.
TEST(ExitStatusTest, Table) {
  struct Case {
    const char* name;
    SessionEnd end;
    std::optional<int> want;  // nullopt: an error
  } cases[] = {
      {"exit 0", {.ExitStatus = 0}, 0},
      {"exit 3", {.ExitStatus = 3}, 3},
      {"exit 3 beats a later lost connection", {.ExitStatus = 3, .ConnectionLost = true}, 3},
      {"exit 0 and the connection lost before the end of the output",
       {.ExitStatus = 0, .ConnectionLost = true, .TransportError = "Packet filter"},
       std::nullopt},
      {"KILL", {.ExitSignal = "KILL"}, 137},
      {"INT", {.ExitSignal = "INT"}, 130},
      {"USR1 (Linux 10)", {.ExitSignal = "USR1"}, 138},
      {"USR2 (Linux 12)", {.ExitSignal = "USR2"}, 140},
      {"WINCH (Linux 28)", {.ExitSignal = "WINCH"}, 156},
      {"a name Linux does not know", {.ExitSignal = "INFO"}, 128},
      {"neither status nor signal", {}, 1},
      {"connection lost without either",
       {.ConnectionLost = true, .TransportError = "eof"},
       std::nullopt},
      {"exit 0 but the output could not be written",
       {.ExitStatus = 0, .CopyError = base::Error(base::ErrorKind::kUnknown, "copy stdout: EIO")},
       std::nullopt},
      {"exit 2 and the output failed: the status",
       {.ExitStatus = 2, .CopyError = base::Error(base::ErrorKind::kUnknown, "copy stdout: EIO")},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExitStatusOf(c.end);
    if (!c.want) {
      // The message is built only when the expectation fails, that is when got holds a value, so
      // reading it here is valid.
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.want);
  }
  // The table checks only that an error comes back; this pins its text, with the transport's
  // reason in parentheses.
  auto lost =
      ExitStatusOf({.ConnectionLost = true, .TransportError = "Socket error: disconnected"});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(),
            "ssh session: connection lost before the exit status (Socket error: disconnected)");
}

TEST(ExitStatusTest, SignalNumbersAreLinuxOnes) {
  // 1 to 31 are the standard signals; each number goes to its abbreviation and must come back
  // unchanged.
  for (int sig = 1; sig < 32; ++sig) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(LinuxSignalNumber(sigabbrev_np(sig)), sig);
  }
  // Names are compared exactly, without the SIG prefix and in upper case.
  EXPECT_FALSE(LinuxSignalNumber("SIGINT"));
  EXPECT_FALSE(LinuxSignalNumber(""));
  EXPECT_FALSE(LinuxSignalNumber("int"));
  // The forwarded table carries this system's numbers under the names of "signal" requests.
  for (const SshSignal& s : sshSigMap) {
    SCOPED_TRACE(s.Name);
    EXPECT_EQ(LinuxSignalNumber(s.Name), s.Signal);
  }
}

TEST(ExecCommandTest, JsonArrayOrShellLine) {
  // The JSON form keeps the word boundaries, so "a b" stays one argument; the shell line below
  // joins with spaces and adds no quotes.
  auto raw = ExecCommand({"echo", "a b", "q\"uote"}, false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(**raw, R"(["echo","a b","q\"uote"])");
  auto line = ExecCommand({"echo", "a b"}, true);
  ASSERT_TRUE(line);
  EXPECT_EQ(**line, "echo a b");
  auto shell = ExecCommand({}, true);
  ASSERT_TRUE(shell);
  // The outer result succeeded and the inner optional is empty, which makes RunSSH request a shell
  // instead of a command.
  EXPECT_FALSE(*shell);
  EXPECT_FALSE(ExecCommand({"\xff"}, false));  // not UTF-8: the encoding fails
}

// A fixed terminal: every mode's value is known.
struct ::termios Fixture(tcflag_t size) {
  struct ::termios t;
  // Flags and control characters not set below are 0, which the zeros in the expected map depend
  // on.
  std::memset(&t, 0, sizeof t);
  t.c_iflag = ICRNL | IXON | IUTF8 | IMAXBEL;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = size | CREAD | PARENB;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
  const cc_t cc[][2] = {{VINTR, 3},     {VQUIT, 28},   {VERASE, 127}, {VKILL, 21},   {VEOF, 4},
                        {VEOL, 0},      {VEOL2, 0},    {VSTART, 17},  {VSTOP, 19},   {VSUSP, 26},
                        {VREPRINT, 18}, {VWERASE, 23}, {VLNEXT, 22},  {VDISCARD, 15}};
  for (const auto& [index, value] : cc) t.c_cc[index] = value;
  // The constant need not equal the number in its name, while the expected map holds the plain
  // 38400 for both speeds.
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  return t;
}

TEST(TermiosToSSHTest, FixedTerminal) {
  // Keys are SSH mode opcodes. Control characters carry their value, so VINTR = 3 gives {1, 3};
  // flags carry 0 or 1, so IXON gives {38, 1}.
  const std::map<uint8_t, uint32_t> want = {
      {1, 3},   {2, 28},  {3, 127},     {4, 21},      {5, 4},   {6, 0},  {7, 0},  {8, 17}, {9, 19},
      {10, 26}, {12, 18}, {13, 23},     {14, 22},     {18, 15}, {30, 0}, {31, 0}, {32, 0}, {33, 0},
      {34, 0},  {35, 0},  {36, 1},      {38, 1},      {39, 0},  {40, 0}, {41, 1}, {42, 1}, {50, 1},
      {51, 1},  {53, 1},  {54, 1},      {55, 1},      {56, 0},  {57, 0}, {58, 0}, {59, 1}, {60, 1},
      {61, 1},  {62, 0},  {70, 1},      {72, 1},      {73, 0},  {74, 0}, {75, 0}, {90, 0}, {91, 1},
      {92, 1},  {93, 0},  {128, 38400}, {129, 38400},
  };
  auto got = TermiosToSSH(Fixture(CS8));
  EXPECT_EQ(got.size(), 49u);
  EXPECT_EQ(got, want);
}

TEST(TermiosToSSHTest, CharacterSizes) {
  // An 8-bit terminal is announced as CS8 alone, never as CS7 too. A 7-bit one announces CS7,
  // and CS8 as well, so that a server applying the two flags as bits in order keeps 7 or 8 bits
  // (the shared table's rule; CS8 = 0 would turn the CS7 bit off again, to 5 bits).
  struct Case {
    tcflag_t size;
    uint32_t cs7, cs8;
  } cases[] = {{CS8, 0, 1}, {CS7, 1, 1}, {CS6, 0, 1}, {CS5, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto m = TermiosToSSH(Fixture(c.size));
    // at() throws on a missing key, so a mode left out cannot pass for a 0.
    EXPECT_EQ(m.at(90), c.cs7);
    EXPECT_EQ(m.at(91), c.cs8);
  }
}

}  // namespace
}  // namespace rada::cmd::rovu::shell
