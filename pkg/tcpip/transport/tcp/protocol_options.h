// File: pkg/tcpip/transport/tcp/protocol_options.h
//
// The stack-wide TCP settings (the TCP protocol's options) with their defaults and checks.
//
//   protocolOptions opts;
//   tcpip::CongestionControlOption cc;
//   cc.value = "cubic";
//   tcpip::Error err = opts.SetOption(cc);        // ErrNoSuchFile for an unknown name
//   tcpip::TCPSendBufferSizeRangeOption r;
//   opts.Option(r);                              // 4096, 1 MiB, 4 MiB by default
//
// Option types (pkg/tcpip/endpoint.h) and their checks:
//   TCPSACKEnabled, TCPRecovery, TCPDelayEnabled, TCPModerateReceiveBufferOption,
//   TCPMaxRetriesOption, TCPAlwaysUseSynCookies: stored as given;
//   TCPSendBufferSizeRangeOption, TCPReceiveBufferSizeRangeOption: ErrInvalidOptionValue unless
//     0 < min <= default <= max;
//   CongestionControlOption: ErrNoSuchFile unless one of the available names (exact bytes);
//   TCPAvailableCongestionControlOption: read only ("reno cubic");
//   TCPLingerTimeoutOption, TCPTimeWaitTimeoutOption: negative stores 0;
//   TCPTimeWaitReuseOption: ErrInvalidOptionValue above 2;
//   TCPMinRTOOption: negative stores 200 ms, above the maximum RTO ErrInvalidOptionValue;
//   TCPMaxRTOOption: negative stores 120 s, below the minimum RTO ErrInvalidOptionValue;
//   TCPSynRetriesOption: ErrInvalidOptionValue for 0.
// Any other option type: ErrUnknownProtocolOption. A refused value leaves the stored one as it
// was.
//
// Thread safety: every operation may be called from any thread (one reader/writer lock).
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_PROTOCOL_OPTIONS_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_PROTOCOL_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "pkg/sync/mutex.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/errors.h"

namespace pkg::tcpip::transport::tcp {

inline constexpr int kMinBufferSize = 4096;
inline constexpr int kDefaultBufferSize = 1 << 20;
inline constexpr int kMaxBufferSize = 4 << 20;
inline constexpr Duration kDefaultMinRTO = std::chrono::milliseconds(200);
inline constexpr Duration kDefaultMaxRTO = std::chrono::seconds(120);
inline constexpr Duration kDefaultLingerTimeout = std::chrono::seconds(60);
inline constexpr Duration kDefaultTimeWaitTimeout = std::chrono::seconds(60);
inline constexpr uint32_t kDefaultMaxRetries = 15;
inline constexpr uint8_t kDefaultSynRetries = 6;
inline constexpr char kRenoName[] = "reno";
inline constexpr char kCubicName[] = "cubic";

// TIME-WAIT reuse: never, always, only between loopback addresses.
inline constexpr uint8_t kTimeWaitReuseDisabled = 0;
inline constexpr uint8_t kTimeWaitReuseGlobal = 1;
inline constexpr uint8_t kTimeWaitReuseLoopbackOnly = 2;

class protocolOptions {
 public:
  protocolOptions() = default;
  protocolOptions(const protocolOptions&) = delete;
  protocolOptions& operator=(const protocolOptions&) = delete;

  Error SetOption(const SettableTransportProtocolOption& option);
  Error Option(GettableTransportProtocolOption& option) const;

  // Typed reads for the code that uses the settings.
  bool sackEnabled() const;
  int32_t recovery() const;
  bool delayEnabled() const;
  bool alwaysUseSynCookies() const;
  TCPSendBufferSizeRangeOption sendBufferSize() const;
  TCPReceiveBufferSizeRangeOption recvBufferSize() const;
  std::string congestionControl() const;
  bool moderateReceiveBuffer() const;
  Duration lingerTimeout() const;
  Duration timeWaitTimeout() const;
  uint8_t timeWaitReuse() const;
  Duration minRTO() const;
  Duration maxRTO() const;
  uint32_t maxRetries() const;
  uint8_t synRetries() const;

 private:
  mutable sync::RWMutex mu_;
  bool sackEnabled_ TAMS_GUARDED_BY(mu_) = false;
  int32_t recovery_ TAMS_GUARDED_BY(mu_) = 1;
  bool delayEnabled_ TAMS_GUARDED_BY(mu_) = false;
  bool alwaysUseSynCookies_ TAMS_GUARDED_BY(mu_) = false;
  int sendMin_ TAMS_GUARDED_BY(mu_) = kMinBufferSize;
  int sendDefault_ TAMS_GUARDED_BY(mu_) = kDefaultBufferSize;
  int sendMax_ TAMS_GUARDED_BY(mu_) = kMaxBufferSize;
  int recvMin_ TAMS_GUARDED_BY(mu_) = kMinBufferSize;
  int recvDefault_ TAMS_GUARDED_BY(mu_) = kDefaultBufferSize;
  int recvMax_ TAMS_GUARDED_BY(mu_) = kMaxBufferSize;
  std::string congestionControl_ TAMS_GUARDED_BY(mu_) = kRenoName;
  const std::vector<std::string> availableCongestionControl_{kRenoName, kCubicName};
  bool moderateReceiveBuffer_ TAMS_GUARDED_BY(mu_) = true;
  Duration lingerTimeout_ TAMS_GUARDED_BY(mu_) = kDefaultLingerTimeout;
  Duration timeWaitTimeout_ TAMS_GUARDED_BY(mu_) = kDefaultTimeWaitTimeout;
  uint8_t timeWaitReuse_ TAMS_GUARDED_BY(mu_) = kTimeWaitReuseLoopbackOnly;
  Duration minRTO_ TAMS_GUARDED_BY(mu_) = kDefaultMinRTO;
  Duration maxRTO_ TAMS_GUARDED_BY(mu_) = kDefaultMaxRTO;
  uint32_t maxRetries_ TAMS_GUARDED_BY(mu_) = kDefaultMaxRetries;
  uint8_t synRetries_ TAMS_GUARDED_BY(mu_) = kDefaultSynRetries;
};

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_PROTOCOL_OPTIONS_H_
