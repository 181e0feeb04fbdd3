/*
 * Pins down the exact texts of operation errors, the address conversions in both directions and
 * the byte budget of the view writer. The error and conversion tests run tables of cases, each
 * with its expected result. The writer tests follow one writer through several writes and resets,
 * so their steps depend on the order they stand in.
 */
#include "vodu/vnet/stackconn/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/tcpip/errors.h"
#include "vodu/vnet/stackconn/viewwriter.h"
#include "vodu/vnet/tcpiperr/tcpiperr.h"

namespace vodu::vnet::stackconn {
namespace {

namespace tcpip = pkg::tcpip;

const SocketAddr kLocal{{198, 19, 248, 1}, 40000};
const SocketAddr kRemote{{198, 19, 248, 2}, 80};
const SocketAddr kRemote6{{0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 0xf0, 0, 0, 0, 0, 0, 0, 0, 2},
                          22};

TEST(OpError, TextsLeaveOutAbsentParts) {
  struct Case {
    const char* op;
    const char* net;
    std::optional<SocketAddr> source, addr;
    base::Error inner;
    const char* want;
  };
  const Case cases[] = {
      {"read", "tcp", kLocal, kRemote, base::Error(kErrTimeout),
       "read tcp 198.19.248.1:40000->198.19.248.2:80: i/o timeout"},
      {"write", "tcp", kLocal, std::nullopt, base::Error(kErrTimeout),
       "write tcp 198.19.248.1:40000: i/o timeout"},
      {"accept", "tcp", std::nullopt, kRemote, base::Error(kErrEndOfStream),
       "accept tcp 198.19.248.2:80: end of stream"},
      {"close", "tcp", std::nullopt, std::nullopt, tcpiperr::ToError(tcpip::ErrNotConnected),
       "close tcp: endpoint not connected"},
      {"write", "udp", kLocal, kRemote6, tcpiperr::ToError(tcpip::ErrNoBufferSpace),
       "write udp 198.19.248.1:40000->[fd07:b51a:cc66:f0::2]:22: no buffer space available"},
      {"connect", "", std::nullopt, kRemote, base::Error(kErrConnClosed),
       "connect 198.19.248.2:80: use of closed network connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Error e = OpError(c.op, c.net, c.source, c.addr, c.inner);
    EXPECT_EQ(e.message(), c.want);
    // Wrapping may change only the text; kind and tag must come through from the inner error.
    EXPECT_EQ(e.kind(), c.inner.kind());
    EXPECT_EQ(e.tag(), c.inner.tag());
  }
}

TEST(OpError, SentinelsSeenThroughWrapping) {
  base::Error e = OpError("read", "tcp", kLocal, kRemote, base::Error(kErrTimeout))
                      .Wrap("tcp pump1")
                      .Wrap("relay");
  EXPECT_TRUE(e.Is(kErrTimeout));
  EXPECT_TRUE(e.Is(base::ErrorKind::kTimeout));
  // Guards against a match on any error at all: a time-out must not pass for a cancellation.
  EXPECT_FALSE(e.Is(kErrCanceled));
  base::Error closed =
      OpError("accept", "tcp", std::nullopt, kRemote, base::Error(kErrEndOfStream));
  // kErrListenerClosed is a reference to kErrEndOfStream, so either name matches the same tag.
  EXPECT_TRUE(closed.Is(kErrListenerClosed));
  EXPECT_TRUE(closed.Is(base::ErrorKind::kClosed));
  // The stack's kinds keep their own sentinels inside.
  base::Error refused =
      OpError("connect", "tcp", std::nullopt, kRemote, StackError(tcpip::ErrConnectionRefused));
  EXPECT_EQ(refused.message(), "connect tcp 198.19.248.2:80: connection was refused");
  EXPECT_TRUE(refused.Is(tcpiperr::Tag(tcpip::ErrConnectionRefused)));
}

TEST(SocketAddr, TextAndConversions) {
  EXPECT_EQ(kRemote.String(), "198.19.248.2:80");
  EXPECT_EQ(kRemote6.String(), "[fd07:b51a:cc66:f0::2]:22");
  EXPECT_EQ((SocketAddr{{}, 53}).String(), ":53");

  // NIC 3 is set here but has no place in SocketAddr, so both results equal kRemote all the same.
  tcpip::FullAddress f{3, tcpip::AddrFrom4({198, 19, 248, 2}), 80, {}};
  EXPECT_EQ(fullToTCPAddr(f), kRemote);
  EXPECT_EQ(fullToUDPAddr(f), kRemote);

  struct Case {
    std::vector<uint8_t> ip;
    int want_len;
  };
  const Case cases[] = {
      {{198, 19, 248, 2}, 4},
      {kRemote6.ip, 16},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 19, 248, 2}, 16},  // mapped stays 16
      {{1, 2, 3, 4, 5}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip.size());
    // The port must survive even in the rows whose address is rejected.
    tcpip::FullAddress back = SocketAddrToFull(SocketAddr{c.ip, 5000});
    EXPECT_EQ(back.addr.Len(), c.want_len);
    EXPECT_EQ(back.nic, 0u);
    EXPECT_EQ(back.port, 5000);
    // Only accepted lengths can make the round trip; the 5-byte address comes back empty.
    if (c.want_len > 0) {
      EXPECT_EQ(fullToTCPAddr(back).ip, c.ip);
    }
  }
}

// ---- ViewWriter ---------------------------------------------------------------------------

std::string Taken(const ViewWriter& w) {
  // Joins the buffers in order, giving just the bytes that the budget let through.
  std::string s;
  for (const iovec& v : w.Buffers()) s.append(static_cast<const char*>(v.iov_base), v.iov_len);
  return s;
}

TEST(ViewWriter, BudgetCutsAViewAndReportsFull) {
  std::unique_ptr<ViewWriter> w = NewViewWriter();
  const std::string ten = "0123456789";
  pkg::buffer::View* v =
      pkg::buffer::NewViewWithData({reinterpret_cast<const uint8_t*>(ten.data()), ten.size()});
  // Three bytes of budget against a ten-byte view: the writer takes "012" and reports a short
  // write.
  w->Reset(3);
  pkg::io::IoResult r = w->WriteView(v);
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(r.err, pkg::io::IoError::kShortWrite);
  ASSERT_EQ(w->Views().size(), 1u);
  EXPECT_EQ(w->Views()[0], v);  // kept, not copied
  EXPECT_EQ(Taken(*w), "012");

  // Full: a further view is released and nothing is taken.
  r = w->Write(std::vector<uint8_t>{'x'});
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, pkg::io::IoError::kShortWrite);
  EXPECT_EQ(w->Views().size(), 1u);
}

// With a budget of 10, the first write takes 4 and leaves 6, so the second takes 6 of its 7 bytes
// and "k" is lost.
TEST(ViewWriter, TakesWithinBudgetAndResetReleases) {
  std::unique_ptr<ViewWriter> w = NewViewWriter();
  w->Reset(10);
  pkg::io::IoResult r = w->Write(std::vector<uint8_t>{'a', 'b', 'c', 'd'});
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.err, pkg::io::IoError::kNone);
  r = w->Write(std::vector<uint8_t>{'e', 'f', 'g', 'h', 'i', 'j', 'k'});
  EXPECT_EQ(r.n, 6u);
  EXPECT_EQ(r.err, pkg::io::IoError::kShortWrite);
  EXPECT_EQ(Taken(*w), "abcdefghij");
  // Each write adds its own buffer; neighbouring writes are not merged.
  EXPECT_EQ(w->Buffers().size(), 2u);
  // Besides setting a new budget, Reset drops everything taken before it.
  w->Reset(0);
  EXPECT_TRUE(w->Views().empty());
  EXPECT_TRUE(w->Buffers().empty());
  // A budget of zero or below takes nothing.
  for (int64_t budget : {0, -5}) {
    SCOPED_TRACE(budget);
    w->Reset(budget);
    r = w->Write(std::vector<uint8_t>{'z'});
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err, pkg::io::IoError::kShortWrite);
    EXPECT_TRUE(w->Views().empty());
  }
}

}  // namespace
}  // namespace vodu::vnet::stackconn
