// File: pkg/tcpip/stack/dad_result.h
//
// What a duplicate address check reports, and the network endpoints that offer such checks to
// their NIC (ARP for IPv4, IPv6 for itself).
//
//   auto [disp, err] = ...;  // s->CheckDuplicateAddress(nic, 0x0800, addr, handler)
//   if (disp == DADCheckAddressDisposition::kStarting) ...  // the handler is called later
//
// Thread safety: the detector's own lock guards each check.
#ifndef TAMS_PKG_TCPIP_STACK_DAD_RESULT_H_
#define TAMS_PKG_TCPIP_STACK_DAD_RESULT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/errors.h"

namespace pkg::tcpip::stack {

// Duplicate address detection settings of a detector.
struct DADConfigurations {
  uint8_t DupAddrDetectTransmits = 0;  // probes per check; 0 disables DAD
  Duration RetransmitTimer{0};         // interval between probes
  // The configuration with an interval below 1 ms replaced by 1 s.
  DADConfigurations Validated() const {
    DADConfigurations c = *this;
    if (c.RetransmitTimer < std::chrono::milliseconds(1))
      c.RetransmitTimer = std::chrono::seconds(1);
    return c;
  }
};

// The outcome handed to each completion handler.
struct DADResult {
  enum class Kind : uint8_t { kSucceeded, kError, kAborted, kDupAddrDetected };
  Kind kind = Kind::kSucceeded;
  tcpip::Error Err;                      // kError: the send error
  tcpip::LinkAddress HolderLinkAddress;  // kDupAddrDetected: the other holder

  static DADResult Succeeded() { return {}; }
  static DADResult Error(tcpip::Error e) { return {Kind::kError, e, {}}; }
  static DADResult Aborted() { return {Kind::kAborted, {}, {}}; }
  static DADResult DupAddrDetected(tcpip::LinkAddress holder) {
    return {Kind::kDupAddrDetected, {}, std::move(holder)};
  }
};

using DADCompletionHandler = std::function<void(const DADResult&)>;

// kDisabled: detection is off and the handler is never called; kStarting: a new check started
// and the handler will be called; kAlreadyRunning: the handler joined a running check.
enum class DADCheckAddressDisposition : uint8_t {
  kDisabled = 1,
  kStarting = 2,
  kAlreadyRunning = 3,
};

class DuplicateAddressDetector {
 public:
  virtual ~DuplicateAddressDetector() = default;
  virtual DADCheckAddressDisposition CheckDuplicateAddress(const Address& addr,
                                                           DADCompletionHandler h) = 0;
  // The protocol whose addresses it checks.
  virtual NetworkProtocolNumber DuplicateAddressProtocol() const = 0;
  // Replaces the settings (validated); a check under way keeps its count of probes left and
  // takes the new interval from its next probe on.
  virtual void SetDADConfigurations(DADConfigurations c) = 0;
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_DAD_RESULT_H_
