// The NTP packet codec at its boundaries and the reply rules, without a network (the real
// clients are in ../ntp_netns_test.cc).
#include "vodu/vnet/services/ntp/internal/ntpserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/log.h"

namespace vodu::vnet::services::ntpserver {
namespace {

using std::chrono::system_clock;

// A version 4 client request whose transmit timestamp is 0x01020304.05060708.
std::vector<uint8_t> Request(size_t size, uint8_t first = 0x23) {
  // The default first byte 0x23 is binary 00 100 011: leap 0, version 4, mode 3.
  std::vector<uint8_t> b(size, 0);
  if (size > 0) b[0] = first;
  const uint8_t tx[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The bound on 40 + i keeps short requests inside the buffer: with size 47 only the first seven
  // timestamp bytes are written.
  for (size_t i = 0; i < 8 && 40 + i < size; ++i) b[40 + i] = tx[i];
  return b;
}

TEST(Header, EveryShortPrefixIsTooSmall) {
  const std::vector<uint8_t> full = Request(48);
  for (size_t n = 0; n < kHeaderSize; ++n) {
    SCOPED_TRACE(n);
    Header h;
    base::Status s = h.UnmarshalBinary(std::span<const uint8_t>(full.data(), n));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "NTP packet too small! " + std::to_string(n) + " < 48");
  }
}

TEST(Header, DecodesAndEncodesEveryField) {
  std::vector<uint8_t> wire(48);
  // Byte i holds 0xa0 + i, so a value tells its own offset: the reference timestamp at 16 starts
  // with 0xb0, the transmit timestamp at 40 with 0xc8. A field read from the wrong place or in the
  // wrong byte order cannot match.
  for (size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<uint8_t>(0xa0 + i);
  wire[0] = 0xdb;  // leap 3, version 3, mode 3
  Header h;
  ASSERT_TRUE(h.UnmarshalBinary(wire));
  EXPECT_EQ(h.LeapIndicator, 3);
  EXPECT_EQ(h.VersionNumber, 3);
  EXPECT_EQ(h.Mode, 3);
  EXPECT_EQ(h.Stratum, 0xa1);
  // Poll and precision are signed: 0xa2 reads as -94. Without the cast the comparison would be
  // against 162, which no int8_t can equal.
  EXPECT_EQ(h.Poll, static_cast<int8_t>(0xa2));
  EXPECT_EQ(h.Precision, static_cast<int8_t>(0xa3));
  EXPECT_EQ(h.RootDelay, (Short{0xa4a5, 0xa6a7}));
  EXPECT_EQ(h.RootDispersion, (Short{0xa8a9, 0xaaab}));
  EXPECT_EQ(h.ReferenceId, (std::array<uint8_t, 4>{0xac, 0xad, 0xae, 0xaf}));
  EXPECT_EQ(h.ReferenceTimestamp, (Timestamp{0xb0b1b2b3, 0xb4b5b6b7}));
  EXPECT_EQ(h.TransmitTimestamp, (Timestamp{0xc8c9cacb, 0xcccdcecf}));
  std::array<uint8_t, kHeaderSize> out{};
  ASSERT_TRUE(h.MarshalBinary(out));
  // The round trip also brings in bytes 24 to 39, the origin and receive timestamps, which are not
  // compared above.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), wire);
  // Extra bytes are ignored.
  wire.resize(100, 0xff);
  Header longer;
  ASSERT_TRUE(longer.UnmarshalBinary(wire));
  EXPECT_EQ(longer, h);
}

TEST(Header, FieldsOutOfRangeDoNotEncode) {
  // The first row holds the largest values that fit in 2, 3 and 3 bits; each later row pushes one
  // field one past its limit.
  struct Case {
    uint8_t li, vn, mode;
    bool ok;
  } cases[] = {{3, 7, 7, true}, {4, 4, 3, false}, {0, 8, 3, false}, {0, 4, 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.li) + " " + std::to_string(c.vn) + " " + std::to_string(c.mode));
    Header h;
    h.LeapIndicator = c.li;
    h.VersionNumber = c.vn;
    h.Mode = c.mode;
    std::array<uint8_t, kHeaderSize> out{};
    base::Status s = h.MarshalBinary(out);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      // rfind from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(s.error().message().rfind("Invalid NTP Header ", 0), 0u);
    }
  }
}

TEST(ToNtpTime, CountsFrom1900) {
  const system_clock::time_point epoch{};
  // 1900 to 1970 is 70 * 365 + 17 leap days = 25567 days of 86400 s.
  EXPECT_EQ(ToNtpTime(epoch), (Timestamp{2208988800u, 0}));
  EXPECT_EQ(ToNtpTime(epoch + std::chrono::milliseconds(500)), (Timestamp{2208988800u, 1u << 31}));
  // One microsecond short of a second is 2^32 - 4294.97 units, 4294963001 when truncated.
  EXPECT_EQ(ToNtpTime(epoch + std::chrono::microseconds(999'999)).Fraction, 0xffffef39u);
  // 2036-02-07 06:28:16 UTC: the seconds wrap.
  EXPECT_EQ(ToNtpTime(epoch + std::chrono::seconds(2085978496)).Seconds, 0u);
}

TEST(Respond, OnlyVersion4ClientRequestsOfAFewSizesAreAnswered) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool answered;
    const char* logged;  // the error line of a dropped request
  } cases[] = {
      {"47 bytes", Request(47), false,
       "Invalid NTP packet from 198.19.248.2:123: NTP packet too small! 47 < 48"},
      {"48 bytes", Request(48), true, ""},
      {"1023 bytes", Request(1023), true, ""},
      {"1024 bytes (the whole buffer)", Request(1024), false,
       "Ignoring huge NTP packet from 198.19.248.2:123"},
      {"version 3", Request(48, 0x1b), false, "Invalid NTP version from 198.19.248.2:123: 3"},
      {"mode 1 (symmetric active)", Request(48, 0x21), false,
       "Invalid NTP mode from 198.19.248.2:123: 1"},
      {"mode 4 (a server's reply)", Request(48, 0x24), false,
       "Invalid NTP mode from 198.19.248.2:123: 4"},
      {"leap indicator 3, version 4, mode 3", Request(48, 0xe3), true, ""},
  };
  const system_clock::time_point rx = system_clock::now();
  // The two times differ so that a reply with receive and transmit swapped fails the checks below.
  const system_clock::time_point tx = rx + std::chrono::microseconds(250);
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::DefaultLogger().SetSink(sink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, since a dropped request must log exactly one line of its own.
    sink->Clear();
    auto out = Respond(c.datagram, rx, tx, "198.19.248.2:123");
    ASSERT_EQ(out.has_value(), c.answered);
    if (!out) {
      ASSERT_EQ(sink->lines().size(), 1u) << sink->text();
      EXPECT_NE(sink->lines()[0].find("ERROR"), std::string::npos) << sink->text();
      EXPECT_NE(sink->lines()[0].find(c.logged), std::string::npos) << sink->text();
      continue;
    }
    const std::array<uint8_t, kHeaderSize>& b = *out;
    // 0x24 is leap 0, version 4, mode 4. The last case sends leap 3 and must get the same byte, so
    // the leap bits are not echoed.
    EXPECT_EQ(b[0], 0x24);
    EXPECT_EQ(b[1], 7);
    EXPECT_EQ(b[2], 6);
    // Precision -20 as an unsigned byte: 256 - 20 = 236 = 0xec.
    EXPECT_EQ(b[3], 0xec);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(b[i], 0) << i;  // delays and reference id
    Header h;
    ASSERT_TRUE(h.UnmarshalBinary(b));
    EXPECT_EQ(h.OriginTimestamp, (Timestamp{0x01020304, 0x05060708}));
    EXPECT_EQ(h.ReferenceTimestamp, ToNtpTime(rx));
    EXPECT_EQ(h.ReceiveTimestamp, ToNtpTime(rx));
    EXPECT_EQ(h.TransmitTimestamp, ToNtpTime(tx));
  }
  base::DefaultLogger().SetSink(base::StderrLogSink());
}

}  // namespace
}  // namespace vodu::vnet::services::ntpserver
