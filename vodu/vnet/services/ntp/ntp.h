// File: vodu/vnet/services/ntp/ntp.h
//
// The guest's time server: `ListenNTP` answers NTP version 4 client requests on UDP port 123 of
// the services address inside the user-mode stack with the host's clock (ntpserver.h holds the
// codec and the loop).
//
//   TAMS_ASSIGN_OR_RETURN(std::unique_ptr<NtpServer> ntp,
//                         ListenNTP(stack, pellitonaddr::ServicesIP4()));
//   ntp->Close();   // at shutdown
//
// Contract: a bind failure is returned and nothing runs; otherwise the server runs on a task of
// its own until `Close` (or the destructor), which closes the endpoint and waits for the task.
// Thread safety: `Close` from any thread, idempotent.
#ifndef TAMS_VODU_VNET_SERVICES_NTP_NTP_H_
#define TAMS_VODU_VNET_SERVICES_NTP_NTP_H_

#include <memory>

#include "base/error.h"
#include "base/task.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/stack/stack.h"
#include "vodu/vnet/services/ntp/internal/ntpserver.h"

namespace vodu::vnet::services::ntp {

inline constexpr uint16_t kNtpPort = 123;

class NtpServer {
 public:
  ~NtpServer();
  NtpServer(const NtpServer&) = delete;
  NtpServer& operator=(const NtpServer&) = delete;
  void Close();

 private:
  friend base::Result<std::unique_ptr<NtpServer>> ListenNTP(pkg::tcpip::stack::Stack*,
                                                            const pkg::tcpip::Address&);
  NtpServer() = default;
  std::unique_ptr<ntpserver::Server> server_;
  base::Task task_;
};

// Binds (address, 123), IPv4, and starts serving. Errors: the endpoint's bind error.
base::Result<std::unique_ptr<NtpServer>> ListenNTP(pkg::tcpip::stack::Stack* stack,
                                                   const pkg::tcpip::Address& address);

}  // namespace vodu::vnet::services::ntp

#endif  // TAMS_VODU_VNET_SERVICES_NTP_NTP_H_
