// File: pkg/tcpip/transport/internal/noop/endpoint.h
//
// An endpoint that does nothing: every operation answers at once with "not permitted", "not
// supported" or nothing. It stands where an endpoint must exist but may not act; it is never
// registered for delivery, so a packet handed to it is a programming fault.
//
//   auto ep = noop::New();
//   ep->Write(p, {});   // 0 bytes, ErrNotPermitted
//
// Thread safety: stateless apart from its option block; any thread.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_INTERNAL_NOOP_ENDPOINT_H_
#define TAMS_PKG_TCPIP_TRANSPORT_INTERNAL_NOOP_ENDPOINT_H_

#include <memory>

#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::transport::internal::noop {

class endpoint final : public tcpip::Endpoint,
                       public stack::RawTransportEndpoint,
                       public DefaultSocketOptionsHandler {
 public:
  endpoint();

  void Abort() override {}
  ErrorOr<Accepted> Accept(FullAddress*) override { return std::unexpected(ErrNotSupported); }
  Error Bind(const FullAddress&) override { return ErrNotPermitted; }
  void Close() override {}
  Error Connect(const FullAddress&) override { return ErrNotPermitted; }
  Error Disconnect() override { return ErrNotSupported; }
  ErrorOr<FullAddress> GetLocalAddress() override { return std::unexpected(ErrNotSupported); }
  ErrorOr<FullAddress> GetRemoteAddress() override { return std::unexpected(ErrNotConnected); }
  Error GetSockOpt(GettableSocketOption&) override { return ErrUnknownProtocolOption; }
  ErrorOr<int> GetSockOptInt(SockOptInt) override {
    return std::unexpected(ErrUnknownProtocolOption);
  }
  EndpointInfo* Info() override { return &info_; }
  Error LastError() override { return kNoError; }
  Error Listen(int) override { return ErrNotSupported; }
  void ModerateRecvBuf(int) override {}
  ErrorOr<ReadResult> Read(io::Writer&, const ReadOptions&) override {
    return std::unexpected(ErrNotPermitted);
  }
  waiter::EventMask Readiness(waiter::EventMask) override { return 0; }
  void SetOwner(PacketOwner*) override {}
  Error SetSockOpt(SettableSocketOption&) override { return ErrUnknownProtocolOption; }
  Error SetSockOptInt(SockOptInt, int) override { return ErrUnknownProtocolOption; }
  Error Shutdown(ShutdownFlags) override { return ErrNotPermitted; }
  SocketOptions* GetSocketOptions() override { return &ops_; }
  uint32_t State() override { return 0; }
  EndpointStats* Stats() override { return &stats_; }
  ErrorOr<int64_t> Write(Payloader&, const WriteOptions&) override {
    return std::unexpected(ErrNotPermitted);
  }
  // Fatal: a no-op endpoint is never registered.
  void HandlePacket(stack::PacketBuffer* pkt) override;

 private:
  struct InfoHolder : EndpointInfo {
    stack::TransportEndpointInfo info;
  };
  struct StatsHolder : EndpointStats {};
  SocketOptions ops_;
  InfoHolder info_;
  StatsHolder stats_;
};

std::shared_ptr<endpoint> New();

}  // namespace pkg::tcpip::transport::internal::noop

#endif  // TAMS_PKG_TCPIP_TRANSPORT_INTERNAL_NOOP_ENDPOINT_H_
