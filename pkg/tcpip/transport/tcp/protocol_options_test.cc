/*
 * Exercises the TCP settings store through both of its faces and then checks the Jenkins hash.
 * Defaults are read through the generic Option call, while the table-driven test writes through
 * SetOption and reads back through the typed getters, so together they cover both read paths. Each
 * table row pairs an attempt with the expected error and a predicate on the state left behind. The
 * hash tests compare against fixed values and check the byte order of the 16-bit write.
 */
#include "pkg/tcpip/transport/tcp/protocol_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pkg/tcpip/transport/tcp/hash.h"

namespace pkg::tcpip::transport::tcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads an option by type through the generic interface. EXPECT_EQ does not stop the test, so
// after a failed read the object is still returned and the caller's comparison runs on whatever it
// holds.
template <class T>
T Get(const protocolOptions& o) {
  T v;
  EXPECT_EQ(o.Option(v), kNoError);
  return v;
}

// Expected numbers are written out instead of reusing the header's constants, so an accidental
// change to a default fails here. For example, 1 << 20 must be 1048576 and 4 << 20 must be
// 4194304.
TEST(ProtocolOptionsTest, Defaults) {
  protocolOptions o;
  EXPECT_FALSE(Get<TCPSACKEnabled>(o).value);
  EXPECT_EQ(Get<TCPRecovery>(o).value, 1);
  EXPECT_FALSE(Get<TCPDelayEnabled>(o).value);
  auto snd = Get<TCPSendBufferSizeRangeOption>(o);
  EXPECT_EQ(snd.min, 4096);
  EXPECT_EQ(snd.default_size, 1048576);
  EXPECT_EQ(snd.max, 4194304);
  auto rcv = Get<TCPReceiveBufferSizeRangeOption>(o);
  EXPECT_EQ(rcv.min, 4096);
  EXPECT_EQ(rcv.default_size, 1048576);
  EXPECT_EQ(rcv.max, 4194304);
  EXPECT_EQ(Get<CongestionControlOption>(o).value, "reno");
  EXPECT_EQ(Get<TCPAvailableCongestionControlOption>(o).value, "reno cubic");
  EXPECT_TRUE(Get<TCPModerateReceiveBufferOption>(o).value);
  EXPECT_EQ(Get<TCPLingerTimeoutOption>(o).value, seconds(60));
  EXPECT_EQ(Get<TCPTimeWaitTimeoutOption>(o).value, seconds(60));
  EXPECT_EQ(Get<TCPTimeWaitReuseOption>(o).value, 2);
  EXPECT_EQ(Get<TCPMinRTOOption>(o).value, milliseconds(200));
  EXPECT_EQ(Get<TCPMaxRTOOption>(o).value, seconds(120));
  EXPECT_EQ(Get<TCPMaxRetriesOption>(o).value, 15u);
  EXPECT_EQ(Get<TCPSynRetriesOption>(o).value, 6);
  EXPECT_FALSE(Get<TCPAlwaysUseSynCookies>(o).value);
}

// One setting attempt and what must be read back afterwards.
struct SetCase {
  std::string name;
  std::function<Error(protocolOptions&)> set;
  Error want;
  // Runs after the attempt, whether it was accepted or refused; for a refused value it confirms
  // that the earlier setting survived.
  std::function<bool(const protocolOptions&)> check;
};

// Builds a deferred write: the value is captured by copy, and the option is created only when the
// table loop supplies an object. V is deduced from the argument, so only the option type has to be
// named.
template <class T, class V>
std::function<Error(protocolOptions&)> Set(V v) {
  return [v](protocolOptions& o) {
    T opt;
    opt.value = v;
    return o.SetOption(opt);
  };
}

// Counterpart of Set for the options that carry three bounds instead of a single value.
template <class T>
std::function<Error(protocolOptions&)> SetRange(int min, int def, int max) {
  return [=](protocolOptions& o) {
    T opt;
    opt.min = min;
    opt.default_size = def;
    opt.max = max;
    return o.SetOption(opt);
  };
}

// Rows sit on the edges of each check: a default one below its minimum (4095 against 4096), a
// minimum RTO equal to the maximum, reuse mode 3 just past the last one, and SYN retries at 0 and
// 255. Negative durations appear as accepted rows, since they are replaced and not refused.
TEST(ProtocolOptionsTest, SetChecksAndEffects) {
  const SetCase cases[] = {
      {"cubic accepted", Set<CongestionControlOption>(std::string("cubic")), kNoError,
       [](auto& o) { return o.congestionControl() == "cubic"; }},
      {"bbr refused", Set<CongestionControlOption>(std::string("bbr")), ErrNoSuchFile,
       [](auto& o) { return o.congestionControl() == "reno"; }},
      {"case counts", Set<CongestionControlOption>(std::string("Cubic")), ErrNoSuchFile,
       [](auto& o) { return o.congestionControl() == "reno"; }},
      {"send range default below min", SetRange<TCPSendBufferSizeRangeOption>(4096, 4095, 8192),
       ErrInvalidOptionValue,
       [](auto& o) {
         // The shift binds tighter than the comparison, so this tests against 1048576, the default
         // that the refused range must not have replaced.
         return o.sendBufferSize().min == 4096 && o.sendBufferSize().default_size == 1 << 20;
       }},
      {"send range zero min", SetRange<TCPSendBufferSizeRangeOption>(0, 1, 2),
       ErrInvalidOptionValue, [](auto& o) { return o.sendBufferSize().max == 4 << 20; }},
      {"send range 1 1 1", SetRange<TCPSendBufferSizeRangeOption>(1, 1, 1), kNoError,
       [](auto& o) { return o.sendBufferSize().max == 1; }},
      {"receive range max below default", SetRange<TCPReceiveBufferSizeRangeOption>(10, 20, 19),
       ErrInvalidOptionValue, [](auto& o) { return o.recvBufferSize().min == 4096; }},
      {"receive range accepted", SetRange<TCPReceiveBufferSizeRangeOption>(10, 20, 30), kNoError,
       [](auto& o) { return o.recvBufferSize().default_size == 20; }},
      {"min RTO above max", Set<TCPMinRTOOption>(Duration(seconds(121))), ErrInvalidOptionValue,
       [](auto& o) { return o.minRTO() == milliseconds(200); }},
      {"min RTO equal to max", Set<TCPMinRTOOption>(Duration(seconds(120))), kNoError,
       [](auto& o) { return o.minRTO() == seconds(120); }},
      {"min RTO negative", Set<TCPMinRTOOption>(Duration(-1)), kNoError,
       [](auto& o) { return o.minRTO() == milliseconds(200); }},
      {"max RTO below min", Set<TCPMaxRTOOption>(Duration(milliseconds(100))),
       ErrInvalidOptionValue, [](auto& o) { return o.maxRTO() == seconds(120); }},
      {"max RTO negative", Set<TCPMaxRTOOption>(Duration(seconds(-5))), kNoError,
       [](auto& o) { return o.maxRTO() == seconds(120); }},
      {"max RTO accepted", Set<TCPMaxRTOOption>(Duration(seconds(2))), kNoError,
       [](auto& o) { return o.maxRTO() == seconds(2); }},
      {"reuse 3 refused", Set<TCPTimeWaitReuseOption>(uint8_t{3}), ErrInvalidOptionValue,
       [](auto& o) { return o.timeWaitReuse() == 2; }},
      {"reuse 1", Set<TCPTimeWaitReuseOption>(uint8_t{1}), kNoError,
       [](auto& o) { return o.timeWaitReuse() == 1; }},
      {"SYN retries 0 refused", Set<TCPSynRetriesOption>(uint8_t{0}), ErrInvalidOptionValue,
       [](auto& o) { return o.synRetries() == 6; }},
      {"SYN retries 255", Set<TCPSynRetriesOption>(uint8_t{255}), kNoError,
       [](auto& o) { return o.synRetries() == 255; }},
      {"linger negative", Set<TCPLingerTimeoutOption>(Duration(seconds(-1))), kNoError,
       [](auto& o) { return o.lingerTimeout() == Duration(0); }},
      {"TIME-WAIT negative", Set<TCPTimeWaitTimeoutOption>(Duration(seconds(-1))), kNoError,
       [](auto& o) { return o.timeWaitTimeout() == Duration(0); }},
      {"TIME-WAIT 5s", Set<TCPTimeWaitTimeoutOption>(Duration(seconds(5))), kNoError,
       [](auto& o) { return o.timeWaitTimeout() == seconds(5); }},
      {"SACK on", Set<TCPSACKEnabled>(true), kNoError, [](auto& o) { return o.sackEnabled(); }},
      {"cookies always", Set<TCPAlwaysUseSynCookies>(true), kNoError,
       [](auto& o) { return o.alwaysUseSynCookies(); }},
      {"available names are read only",
       Set<TCPAvailableCongestionControlOption>(std::string("reno")), ErrUnknownProtocolOption,
       [](auto& o) { return o.congestionControl() == "reno"; }},
  };
  for (const SetCase& c : cases) {
    // Adds the row's name to any failure message, since every row fails at the same two statements
    // below.
    SCOPED_TRACE(c.name);
    // A fresh object per row keeps rows independent. With a shared one, the row that raises the
    // minimum RTO to 120 s would make the later 2 s maximum be refused.
    protocolOptions o;
    // The write must come before the check, which looks at its effect.
    EXPECT_EQ(c.set(o), c.want);
    EXPECT_TRUE(c.check(o));
  }
}

TEST(ProtocolOptionsTest, UnknownOptionType) {
  // Derives from both bases so that one object can be passed to the setter and the getter, while
  // matching none of the concrete types either of them tries.
  struct Other : SettableTransportProtocolOption, GettableTransportProtocolOption {};
  protocolOptions o;
  Other x;
  EXPECT_EQ(o.SetOption(x), ErrUnknownProtocolOption);
  EXPECT_EQ(o.Option(x), ErrUnknownProtocolOption);
}

// Covers known results, a non-zero seed, and the equivalence of the 16-bit write with writing its
// bytes.
TEST(JenkinsHashTest, KnownValuesAndSeed) {
  auto h = [](std::string_view s, uint32_t seed) {
    jenkinsHash j(seed);
    // The length comes from the view, so the literal's terminating zero is not hashed.
    j.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    return j.Sum32();
  };
  // The published one-at-a-time values with seed 0.
  EXPECT_EQ(h("a", 0), 0xca2e9442u);
  EXPECT_EQ(h("The quick brown fox jumps over the lazy dog", 0), 0x519e91f5u);
  // The seed must influence the result, which the seed 0 values above cannot show.
  jenkinsHash seeded(0xdeadbeef);
  seeded.Write(std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(seeded.Sum32(), 0xb2a054b3u);
  jenkinsHash le(0);
  // Little-endian order puts the low byte first, so 0x0201 is fed as 1 then 2 and must hash like
  // the two-byte vector below. Swapped bytes would feed 2 then 1.
  le.WriteU16LE(0x0201);
  jenkinsHash bytes(0);
  bytes.Write(std::vector<uint8_t>{1, 2});
  EXPECT_EQ(le.Sum32(), bytes.Sum32());
}

}  // namespace
}  // namespace pkg::tcpip::transport::tcp
