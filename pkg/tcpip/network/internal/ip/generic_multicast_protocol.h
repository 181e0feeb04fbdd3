// File: pkg/tcpip/network/internal/ip/generic_multicast_protocol.h
//
// The host side of multicast group membership that IGMP and MLD share: join counts per group,
// unsolicited reports for new memberships, delayed answers to queries, suppression when another
// host reported first, leave announcements, and both protocol generations (version 1 style:
// IGMPv1/v2 and MLDv1; version 2 style: IGMPv3 and MLDv2 with group records), with a fall-back
// to version 1 behaviour for a while after a version 1 query. The protocol that plugs in builds
// and sends the messages.
//
//   ip::GenericMulticastProtocolState g;
//   g.Init(&ep_mu, {.Int63n = rnd, .Clock = clock, .Protocol = &igmp,
//                   .MaxUnsolicitedReportDelay = 10s});
//   ep_mu.Lock();
//   g.JoinGroupLocked(group);
//   bool joined = g.IsLocallyJoinedRLocked(group);
//   ep_mu.Unlock();
//
// Contract:
// - Operations named ...Locked require the protocol lock given to Init held for writing;
//   ...RLocked at least for reading. The engine calls the protocol's operations with that lock
//   held, so the protocol must not take it again.
// - With the protocol disabled (`Enabled` false) joins and leaves are only counted: nothing is
//   sent and no timer starts.
// - Timers (mode, general query, state-changed) and the per-group delayed reports are `Job`s
//   bound to the protocol lock: they run on clock tasks with the lock held for writing, and one
//   cancelled while it waited for the lock does nothing. The engine's destructor takes the lock
//   to cancel them, so the lock must outlive the engine and must not be held while it is
//   destroyed.
// - Faults (programming errors): "attempted to initialize generic membership protocol state
//   twice", "unrecognized mode = %d", "delayed report job fired for group %s while the multicast
//   group protocol is disabled", "expected to find group state for group = %s".
#ifndef TAMS_PKG_TCPIP_NETWORK_INTERNAL_IP_GENERIC_MULTICAST_PROTOCOL_H_
#define TAMS_PKG_TCPIP_NETWORK_INTERNAL_IP_GENERIC_MULTICAST_PROTOCOL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/errors.h"

namespace pkg::tcpip::network::internal::ip {

// The record types of IGMPv3 and MLDv2 group records.
enum class MulticastGroupProtocolV2ReportRecordType : int {
  ModeIsInclude = 1,
  ModeIsExclude = 2,
  ChangeToIncludeMode = 3,
  ChangeToExcludeMode = 4,
  AllowNewSources = 5,
  BlockOldSources = 6,
};

class MulticastGroupProtocolV2ReportBuilder {
 public:
  virtual ~MulticastGroupProtocolV2ReportBuilder() = default;
  virtual void AddRecord(MulticastGroupProtocolV2ReportRecordType type, const Address& group) = 0;
  // Whether a report went out, or the error that stopped it.
  virtual ErrorOr<bool> Send() = 0;
};

// What IGMP or MLD supplies; every operation is called with the protocol lock held.
class MulticastGroupProtocol {
 public:
  virtual ~MulticastGroupProtocol() = default;
  virtual bool Enabled() const = 0;
  virtual ErrorOr<bool> SendReport(const Address& group) = 0;
  virtual tcpip::Error SendLeave(const Address& group) = 0;
  virtual bool ShouldPerformProtocol(const Address& group) const = 0;
  virtual std::unique_ptr<MulticastGroupProtocolV2ReportBuilder> NewReportV2Builder() = 0;
  virtual Duration V2QueryMaxRespCodeToV2Delay(uint16_t code) const = 0;
  virtual Duration V2QueryMaxRespCodeToV1Delay(uint16_t code) const = 0;
};

struct GenericMulticastProtocolOptions {
  // A uniform random integer in [0, n) for n > 0 (the stack's non-cryptographic generator).
  std::function<int64_t(int64_t)> Int63n;
  tcpip::Clock* Clock = nullptr;
  MulticastGroupProtocol* Protocol = nullptr;
  Duration MaxUnsolicitedReportDelay{0};
};

class GenericMulticastProtocolState {
 public:
  enum class Mode : int { kV2 = 0, kV1 = 1, kV1Compatibility = 2 };

  GenericMulticastProtocolState();
  ~GenericMulticastProtocolState();
  GenericMulticastProtocolState(const GenericMulticastProtocolState&) = delete;
  GenericMulticastProtocolState& operator=(const GenericMulticastProtocolState&) = delete;

  template <class L>
  void Init(L* protocol_mu, GenericMulticastProtocolOptions opts) {
    InitWith(
        LockerRef(protocol_mu),
        [protocol_mu](Clock* c, std::function<void()> fn) {
          return std::make_unique<Job>(c, protocol_mu, std::move(fn));
        },
        std::move(opts));
  }

  void JoinGroupLocked(const Address& group);
  // False when the group had no join.
  bool LeaveGroupLocked(const Address& group);
  bool IsLocallyJoinedRLocked(const Address& group) const;
  // True when a state exists for the group (joined, or its leave still being announced).
  bool HasStateRLocked(const Address& group) const {
    mu_.AssertReaderHeld();
    return groups_.count(group) != 0;
  }

  void HandleQueryLocked(const Address& group, Duration max_resp_time);
  void HandleQueryV2Locked(const Address& group, uint16_t max_resp_code,
                           const std::vector<Address>& sources, uint8_t robustness,
                           Duration query_interval);
  void HandleReportLocked(const Address& group);
  void InitializeGroupsLocked();
  void MakeAllNonMemberLocked();
  void SendQueuedReportsLocked();
  bool GetV1ModeLocked() const;
  bool SetV1ModeLocked(bool v);

  // For tests, which read them between the protocol's operations.
  Mode ModeForTesting() const TAMS_NO_THREAD_SAFETY_ANALYSIS { return mode_; }
  uint8_t RobustnessForTesting() const TAMS_NO_THREAD_SAFETY_ANALYSIS { return robustness_; }
  Duration QueryIntervalForTesting() const TAMS_NO_THREAD_SAFETY_ANALYSIS {
    return query_interval_;
  }
  uint64_t JoinsForTesting(const Address& group) const TAMS_NO_THREAD_SAFETY_ANALYSIS;

  struct GroupState;

 private:
  using JobFactory = std::function<std::unique_ptr<Job>(Clock*, std::function<void()>)>;
  // Before the state is shared: nothing else reaches it yet.
  void InitWith(LockerRef mu, JobFactory jobs,
                GenericMulticastProtocolOptions opts) TAMS_NO_THREAD_SAFETY_ANALYSIS;
  void CheckMode() const TAMS_REQUIRES_SHARED(mu_);
  Duration RandomDelay(Duration max) const;
  bool ShouldPerformForGroup(const Address& g) const;
  void CancelDelayedReportJob(GroupState* s) TAMS_REQUIRES(mu_);
  void CancelV2ReportTimers() TAMS_REQUIRES(mu_);
  void MaybeSendReportLocked(const Address& g, GroupState* s) TAMS_REQUIRES(mu_);
  bool SendV2ReportAndMaybeScheduleChangedTimer(const Address& g, GroupState* s,
                                                MulticastGroupProtocolV2ReportRecordType t)
      TAMS_REQUIRES(mu_);
  void ScheduleStateChangedTimer() TAMS_REQUIRES(mu_);
  void SetDelayTimerForAddressLocked(const Address& g, GroupState* s, Duration delay)
      TAMS_REQUIRES(mu_);
  void InitializeNewMemberLocked(const Address& g, GroupState* s,
                                 MulticastGroupProtocolV2ReportBuilder* b) TAMS_REQUIRES(mu_);
  void TransitionToNonMemberLocked(const Address& g, GroupState* s) TAMS_REQUIRES(mu_);
  void HandleQueryInnerLocked(const Address& g, Duration max_resp_time) TAMS_REQUIRES(mu_);
  // The jobs' actions: they run with the protocol lock held by the job (each checks it).
  void DelayedReportFired(const Address& g);
  void StateChangedTimerFired();
  void GeneralQueryTimerFired();
  void ModeTimerFired();

  bool initialized_ = false;
  // The protocol lock, from Init. The operations named ...Locked and ...RLocked, called with it
  // held, check it (`mu_.AssertHeld()`, `AssertReaderHeld()`); the helpers require it.
  LockerRef mu_;
  JobFactory jobs_;
  GenericMulticastProtocolOptions opts_;

  std::unordered_map<Address, std::unique_ptr<GroupState>> groups_ TAMS_GUARDED_BY(mu_);
  uint8_t robustness_ TAMS_GUARDED_BY(mu_) = 2;
  Duration query_interval_ TAMS_GUARDED_BY(mu_) = std::chrono::seconds(125);
  Mode mode_ TAMS_GUARDED_BY(mu_) = Mode::kV2;
  // The interface-wide timers are jobs bound to the protocol lock like the per-group reports:
  // one cancelled while its firing already waited for the lock does nothing.
  std::unique_ptr<Job> mode_timer_;
  std::unique_ptr<Job> general_query_timer_;
  MonotonicTime general_query_fires_at_;  // zero: none pending
  std::unique_ptr<Job> state_changed_timer_;
  bool state_changed_timer_set_ = false;
};

}  // namespace pkg::tcpip::network::internal::ip

#endif  // TAMS_PKG_TCPIP_NETWORK_INTERNAL_IP_GENERIC_MULTICAST_PROTOCOL_H_
