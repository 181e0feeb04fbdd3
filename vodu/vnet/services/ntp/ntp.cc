/*
 * Binds a UDP endpoint in the user-mode stack and runs the NTP serve loop over it on a task of its
 * own.
 */
#include "vodu/vnet/services/ntp/ntp.h"

#include <optional>
#include <utility>

#include "pkg/tcpip/header/eth.h"
#include "vodu/vnet/stackconn/udp.h"

namespace vodu::vnet::services::ntp {

NtpServer::~NtpServer() { Close(); }

void NtpServer::Close() {
  // Closing comes first because it is what makes Serve return; a join before it would wait
  // forever.
  if (server_) server_->Close();
  if (task_.joinable()) task_.Join();
}

base::Result<std::unique_ptr<NtpServer>> ListenNTP(pkg::tcpip::stack::Stack* stack,
                                                   const pkg::tcpip::Address& address) {
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<stackconn::UDPConn> conn,
                        stackconn::DialUDP(stack, pkg::tcpip::FullAddress{0, address, kNtpPort},
                                           std::nullopt, pkg::tcpip::header::IPv4ProtocolNumber));
  std::unique_ptr<NtpServer> s(new NtpServer());
  s->server_ = std::make_unique<ntpserver::Server>(std::move(conn));
  // The task may hold a raw pointer because the destructor joins it before server_ is destroyed.
  ntpserver::Server* srv = s->server_.get();
  s->task_ = base::StartTask("ntp server", "vodu/vnet/services/ntp", [srv] { srv->Serve(); });
  return s;
}

}  // namespace vodu::vnet::services::ntp
