/*
 * Checks that the no-op endpoint refuses the tested calls with the expected errors, and that
 * handing it a packet kills the process.
 */
#include "pkg/tcpip/transport/internal/noop/endpoint.h"

#include <gtest/gtest.h>

#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::transport::internal::noop {
namespace {

class Empty : public Payloader {
 public:
  int64_t Len() override { return 0; }
  // Ends on the first read, so the payload serves only to fill Write's parameter.
  io::IoResult Read(std::span<uint8_t>) override { return {0, io::IoError::kEndOfData}; }
};

TEST(NoopEndpoint, RefusesEverythingAndDiesOnDelivery) {
  auto ep = New();
  Empty p;
  EXPECT_EQ(ep->Write(p, {}).error(), ErrNotPermitted);
  EXPECT_EQ(ep->Bind({}), ErrNotPermitted);
  EXPECT_EQ(ep->Connect({}), ErrNotPermitted);
  EXPECT_EQ(ep->Shutdown(ShutdownWrite), ErrNotPermitted);
  EXPECT_EQ(ep->Disconnect(), ErrNotSupported);
  EXPECT_EQ(ep->GetLocalAddress().error(), ErrNotSupported);
  EXPECT_EQ(ep->GetRemoteAddress().error(), ErrNotConnected);
  EXPECT_EQ(ep->GetSockOptInt(6).error(), ErrUnknownProtocolOption);
  EXPECT_EQ(ep->Readiness(~0ull), 0u);
  // The statement runs in a child process, so the fatal exit is observed without ending the test
  // run.
  EXPECT_DEATH(
      {
        auto* pkt = stack::NewPacketBuffer({});
        ep->HandlePacket(pkt);
      },
      "noop.endpoint should never be registered");
}

}  // namespace
}  // namespace pkg::tcpip::transport::internal::noop
