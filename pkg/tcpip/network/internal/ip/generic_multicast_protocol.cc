/*
 * Announces multicast memberships by sending reports, leaves and query answers through
 * opts_.Protocol for the groups in groups_. The first join and the last leave of a group are sent
 * at once, and reports may be repeated from timers. In the V1 modes each group repeats through its
 * own delayed job, while in V2 the groups share a state-change timer and a general query timer.
 * InitWith must come first, and the Locked methods and timer callbacks run with the protocol lock
 * held. Pending timers are mirrored by a time or a flag, which must change together with the
 * timer.
 */
#include "pkg/tcpip/network/internal/ip/generic_multicast_protocol.h"

#include "pkg/fatal/fatal.h"

namespace pkg::tcpip::network::internal::ip {

using RecordType = MulticastGroupProtocolV2ReportRecordType;

struct GenericMulticastProtocolState::GroupState {
  // Drops to 0 while a V2 group still repeats its leave records; the entry then stays with
  // delete_scheduled set.
  uint64_t joins = 0;
  // Reports still to be sent; a failed send leaves it unchanged so that it can be retried.
  uint8_t transmission_left = 0;
  // Set only by a successful V1 report, and decides whether leaving sends a leave message.
  bool last_to_send_report = false;
  std::unique_ptr<Job> delayed_report_job;
  MonotonicTime delayed_report_job_fires_at;  // zero: not scheduled
  std::unordered_set<Address> queried_include_sources;
  bool delete_scheduled = false;

  ~GroupState() {
    // Deleted with the protocol lock held: a run already waiting for the lock must not fire.
    if (delayed_report_job) delayed_report_job->Cancel();
  }
};

GenericMulticastProtocolState::GenericMulticastProtocolState() = default;

GenericMulticastProtocolState::~GenericMulticastProtocolState() {
  // Without InitWith there is no lock to take and there are no timers to cancel.
  if (!mu_) return;
  // Cancelling needs the lock: a firing that already waits for it must find itself cancelled.
  mu_.Lock();
  for (auto* j : {&mode_timer_, &general_query_timer_, &state_changed_timer_}) {
    if (*j) (*j)->Cancel();
  }
  // Done under the lock, since destroying each group cancels its delayed job.
  groups_.clear();
  mu_.Unlock();
}

void GenericMulticastProtocolState::InitWith(LockerRef mu, JobFactory jobs,
                                             GenericMulticastProtocolOptions opts) {
  if (initialized_) Fatal("attempted to initialize generic membership protocol state twice");
  initialized_ = true;
  mu_ = mu;
  jobs_ = std::move(jobs);
  opts_ = std::move(opts);
  groups_.clear();
  // These values hold until a V2 query brings others. Together they give the V1 compatibility
  // period: 2 * 125 s = 250 s.
  robustness_ = 2;
  query_interval_ = std::chrono::seconds(125);
  mode_ = Mode::kV2;
  // The timers are created once, unscheduled, and capture this, so the object must stay at its
  // address from here on. opts_ has to be stored before, as its clock is used here.
  mode_timer_ = jobs_(opts_.Clock, [this] { ModeTimerFired(); });
  general_query_timer_ = jobs_(opts_.Clock, [this] { GeneralQueryTimerFired(); });
  state_changed_timer_ = jobs_(opts_.Clock, [this] { StateChangedTimerFired(); });
}

void GenericMulticastProtocolState::CheckMode() const {
  switch (mode_) {
    case Mode::kV2:
    case Mode::kV1:
    case Mode::kV1Compatibility:
      return;
  }
  Fatal("unrecognized mode = %d", static_cast<int>(mode_));
}

Duration GenericMulticastProtocolState::RandomDelay(Duration max) const {
  // A zero or negative limit means no delay and must not reach Int63n as its bound.
  if (max.count() <= 0) return Duration(0);
  return Duration(opts_.Int63n(max.count()));
}

bool GenericMulticastProtocolState::ShouldPerformForGroup(const Address& g) const {
  return opts_.Protocol->ShouldPerformProtocol(g) && opts_.Protocol->Enabled();
}

void GenericMulticastProtocolState::CancelDelayedReportJob(GroupState* s) {
  if (s->delayed_report_job) s->delayed_report_job->Cancel();
  s->delayed_report_job_fires_at = MonotonicTime();
  // Drops the reports still owed as well as the timer; a caller that wants more sent must set the
  // count again.
  s->transmission_left = 0;
}

void GenericMulticastProtocolState::CancelV2ReportTimers() {
  general_query_timer_->Cancel();
  // A time left behind here would lie in the past and make HandleQueryV2Locked take every later
  // query as already answered.
  general_query_fires_at_ = MonotonicTime();
  state_changed_timer_->Cancel();
  // Left true, this flag would keep ScheduleStateChangedTimer from ever starting the timer again.
  state_changed_timer_set_ = false;
}

// Sends one V1 report and arms the delayed job for the next. With a count of 2, the first goes out
// now, the second after a random delay, and the count ends at 0. If the send fails or reports
// false, count and timer stay as they are and SendQueuedReportsLocked can try again.
void GenericMulticastProtocolState::MaybeSendReportLocked(const Address& g, GroupState* s) {
  if (s->transmission_left == 0) return;
  ErrorOr<bool> sent = opts_.Protocol->SendReport(g);
  if (!sent || !*sent) return;
  s->last_to_send_report = true;
  s->transmission_left--;
  if (s->transmission_left > 0) {
    SetDelayTimerForAddressLocked(g, s, RandomDelay(opts_.MaxUnsolicitedReportDelay));
  }
}

// Returns true only if this report went out and more are owed. With a count of 2 it sends, leaves
// 1, starts the shared timer and returns true; with 1 it returns false, as it does on a failed
// send. LeaveGroupLocked drops the group on false.
bool GenericMulticastProtocolState::SendV2ReportAndMaybeScheduleChangedTimer(const Address& g,
                                                                             GroupState* s,
                                                                             RecordType t) {
  if (s->transmission_left == 0) return false;
  auto b = opts_.Protocol->NewReportV2Builder();
  b->AddRecord(t, g);
  const bool sent = b->Send().value_or(false);
  if (sent) {
    s->transmission_left--;
    if (s->transmission_left > 0) ScheduleStateChangedTimer();
  }
  return sent && s->transmission_left > 0;
}

void GenericMulticastProtocolState::ScheduleStateChangedTimer() {
  // One timer serves all groups, so a later change goes out with the firing already planned.
  if (state_changed_timer_set_) return;
  state_changed_timer_->Cancel();
  state_changed_timer_->Schedule(RandomDelay(opts_.MaxUnsolicitedReportDelay));
  state_changed_timer_set_ = true;
}

void GenericMulticastProtocolState::SetDelayTimerForAddressLocked(const Address& g, GroupState* s,
                                                                  Duration delay) {
  if (!ShouldPerformForGroup(g)) return;
  // MaybeSendReportLocked sends nothing at a count of 0, so a query answer needs at least one.
  if (s->transmission_left == 0) s->transmission_left = 1;
  const MonotonicTime now = opts_.Clock->NowMonotonic();
  const MonotonicTime fires = now.Add(delay);
  // The earlier firing wins. With a job pending at 13 s and the time now 10 s, a delay of 5 s
  // changes nothing, while a delay of 1 s moves the job to 11 s.
  if (s->delayed_report_job_fires_at != MonotonicTime() &&
      !s->delayed_report_job_fires_at.After(fires)) {
    return;
  }
  s->delayed_report_job->Cancel();
  s->delayed_report_job->Schedule(delay);
  s->delayed_report_job_fires_at = fires;
}

// With a builder the record is only added and the caller sends it; with null the group sends its
// own report at once.
void GenericMulticastProtocolState::InitializeNewMemberLocked(
    const Address& g, GroupState* s, MulticastGroupProtocolV2ReportBuilder* b) {
  if (!ShouldPerformForGroup(g)) return;
  s->last_to_send_report = false;
  CheckMode();
  switch (mode_) {
    case Mode::kV1:
    case Mode::kV1Compatibility:
      s->transmission_left = 2;
      MaybeSendReportLocked(g, s);
      break;
    case Mode::kV2:
      s->transmission_left = robustness_;
      if (b != nullptr) {
        b->AddRecord(RecordType::ChangeToExcludeMode, g);
        // Counts the record as sent in advance; InitializeGroupsLocked gives it back if the send
        // fails. The count cannot wrap, because robustness_ starts at 2 and is never set to 0.
        s->transmission_left--;
      } else {
        SendV2ReportAndMaybeScheduleChangedTimer(g, s, RecordType::ChangeToExcludeMode);
      }
      break;
  }
}

void GenericMulticastProtocolState::TransitionToNonMemberLocked(const Address& g, GroupState* s) {
  CancelDelayedReportJob(s);
  if (ShouldPerformForGroup(g) && s->last_to_send_report) (void)opts_.Protocol->SendLeave(g);
  // Cleared so that a second transition does not send another leave.
  s->last_to_send_report = false;
}

void GenericMulticastProtocolState::JoinGroupLocked(const Address& g) {
  mu_.AssertHeld();
  auto it = groups_.find(g);
  GroupState* s;
  if (it != groups_.end()) {
    s = it->second.get();
    s->joins++;
    // Already a member, so only the count changes. A count of exactly 1 means the entry was
    // waiting for deletion and is taken back into use below.
    if (s->joins > 1) return;
  } else {
    auto ns = std::make_unique<GroupState>();
    ns->joins = 1;
    // The group address is captured by value, because the job outlives the caller's reference.
    ns->delayed_report_job = jobs_(opts_.Clock, [this, g] { DelayedReportFired(g); });
    s = ns.get();
    groups_.emplace(g, std::move(ns));
  }
  // Also turns the records still to come from the state-change timer from leave into join records.
  s->delete_scheduled = false;
  s->queried_include_sources.clear();
  s->delayed_report_job_fires_at = MonotonicTime();
  s->last_to_send_report = false;
  InitializeNewMemberLocked(g, s, nullptr);
}

void GenericMulticastProtocolState::DelayedReportFired(const Address& g) {
  mu_.AssertHeld();
  if (!opts_.Protocol->Enabled()) {
    Fatal("delayed report job fired for group %s while the multicast group protocol is disabled",
          g.String().c_str());
  }
  auto it = groups_.find(g);
  // Erasing a group cancels its job, so a firing without an entry means that this rule was broken.
  if (it == groups_.end()) Fatal("expected to find group state for group = %s", g.String().c_str());
  GroupState* s = it->second.get();
  // Must be cleared before reporting: MaybeSendReportLocked may schedule the next run, and an old
  // time would look like an earlier pending one.
  s->delayed_report_job_fires_at = MonotonicTime();
  CheckMode();
  if (mode_ == Mode::kV2) {
    auto b = opts_.Protocol->NewReportV2Builder();
    b->AddRecord(RecordType::ModeIsExclude, g);
    (void)b->Send();
  } else {
    MaybeSendReportLocked(g, s);
  }
  s->queried_include_sources.clear();
}

bool GenericMulticastProtocolState::LeaveGroupLocked(const Address& g) {
  mu_.AssertHeld();
  auto it = groups_.find(g);
  // Unknown groups, and those already left but still repeating leave records, both give false.
  if (it == groups_.end() || it->second->joins == 0) return false;
  GroupState* s = it->second.get();
  s->joins--;
  if (s->joins != 0) return true;
  s->delete_scheduled = true;
  CancelDelayedReportJob(s);
  if (!ShouldPerformForGroup(g)) {
    groups_.erase(it);
    return true;
  }
  CheckMode();
  switch (mode_) {
    case Mode::kV1:
    case Mode::kV1Compatibility:
      TransitionToNonMemberLocked(g, s);
      groups_.erase(it);
      break;
    case Mode::kV2:
      // CancelDelayedReportJob above set the count to 0, so it is set anew for the leave records.
      s->transmission_left = robustness_;
      if (!SendV2ReportAndMaybeScheduleChangedTimer(g, s, RecordType::ChangeToIncludeMode)) {
        groups_.erase(it);
      }
      break;
  }
  return true;
}

bool GenericMulticastProtocolState::IsLocallyJoinedRLocked(const Address& g) const {
  mu_.AssertReaderHeld();
  auto it = groups_.find(g);
  // A group that is only repeating its leave records no longer counts as joined.
  return it != groups_.end() && !it->second->delete_scheduled;
}

uint64_t GenericMulticastProtocolState::JoinsForTesting(const Address& g) const {
  auto it = groups_.find(g);
  return it == groups_.end() ? 0 : it->second->joins;
}

// Sends one report with a record for each group that still owes one, then runs again after a
// random delay. With a robustness of 2, a join sends once at once and once here. The next firing
// finds nothing to add and clears the flag, which ends the chain.
void GenericMulticastProtocolState::StateChangedTimerFired() {
  mu_.AssertHeld();
  auto b = opts_.Protocol->NewReportV2Builder();
  bool added = false;
  for (auto it = groups_.begin(); it != groups_.end();) {
    GroupState* s = it->second.get();
    if (s->transmission_left == 0 || !ShouldPerformForGroup(it->first)) {
      ++it;
      continue;
    }
    added = true;
    b->AddRecord(
        s->delete_scheduled ? RecordType::ChangeToIncludeMode : RecordType::ChangeToExcludeMode,
        it->first);
    // This was the last leave record, so the entry can go. It is added to the report first,
    // because the address belongs to the entry.
    if (s->delete_scheduled && s->transmission_left == 1) {
      it = groups_.erase(it);
      continue;
    }
    s->transmission_left--;
    ++it;
  }
  (void)b->Send();
  if (added) {
    state_changed_timer_->Cancel();
    state_changed_timer_->Schedule(RandomDelay(opts_.MaxUnsolicitedReportDelay));
  } else {
    state_changed_timer_set_ = false;
  }
}

void GenericMulticastProtocolState::HandleQueryLocked(const Address& g, Duration max_resp_time) {
  mu_.AssertHeld();
  if (!opts_.Protocol->Enabled()) return;
  CheckMode();
  // A V1 query moves V2 into compatibility mode, and each further one restarts the period. A fixed
  // kV1 is left alone and gets no timer.
  if (mode_ == Mode::kV2 || mode_ == Mode::kV1Compatibility) {
    mode_timer_->Cancel();
    mode_timer_->Schedule(robustness_ * query_interval_);
    mode_ = Mode::kV1Compatibility;
    CancelV2ReportTimers();
  }
  HandleQueryInnerLocked(g, max_resp_time);
}

void GenericMulticastProtocolState::ModeTimerFired() {
  mu_.AssertHeld();
  mode_ = Mode::kV2;
}

void GenericMulticastProtocolState::HandleQueryInnerLocked(const Address& g,
                                                           Duration max_resp_time) {
  // Drawn once, so all groups answering a general query share the same delay.
  const Duration delay = RandomDelay(max_resp_time);
  if (!g.Unspecified()) {
    auto it = groups_.find(g);
    if (it != groups_.end() && !it->second->delete_scheduled) {
      SetDelayTimerForAddressLocked(g, it->second.get(), delay);
    }
    return;
  }
  for (auto& [addr, s] : groups_) {
    if (!s->delete_scheduled) SetDelayTimerForAddressLocked(addr, s.get(), delay);
  }
}

void GenericMulticastProtocolState::HandleQueryV2Locked(const Address& g, uint16_t max_resp_code,
                                                        const std::vector<Address>& sources,
                                                        uint8_t robustness,
                                                        Duration query_interval) {
  mu_.AssertHeld();
  if (!opts_.Protocol->Enabled()) return;
  CheckMode();
  // In both V1 modes the query is answered as a V1 query, and its sources, robustness and interval
  // are ignored.
  if (mode_ != Mode::kV2) {
    HandleQueryInnerLocked(g, opts_.Protocol->V2QueryMaxRespCodeToV1Delay(max_resp_code));
    return;
  }
  // Zero in either field keeps the current value.
  if (robustness != 0) robustness_ = robustness;
  if (query_interval.count() != 0) query_interval_ = query_interval;
  const Duration delay = RandomDelay(opts_.Protocol->V2QueryMaxRespCodeToV2Delay(max_resp_code));
  // Monotonic time, so that a step of the wall clock cannot reorder pending answers.
  const MonotonicTime now = opts_.Clock->NowMonotonic();
  const MonotonicTime fires = now.Add(delay);
  // A general answer due no later than this one already covers it, whether the query is for one
  // group or for all.
  if (general_query_fires_at_ != MonotonicTime() && !general_query_fires_at_.After(fires)) return;
  if (!g.Unspecified()) {
    auto it = groups_.find(g);
    if (it == groups_.end() || it->second->delete_scheduled || !ShouldPerformForGroup(g)) return;
    GroupState* s = it->second.get();
    // While an answer is pending, an empty set stands for the whole group. A pending {A} queried
    // for {B} becomes {A, B}; a query without sources clears the set.
    if (s->delayed_report_job_fires_at == MonotonicTime() ||
        (!sources.empty() && !s->queried_include_sources.empty())) {
      for (const Address& a : sources) s->queried_include_sources.insert(a);
    } else {
      s->queried_include_sources.clear();
    }
    SetDelayTimerForAddressLocked(g, s, delay);
    return;
  }
  general_query_timer_->Cancel();
  general_query_timer_->Schedule(delay);
  general_query_fires_at_ = fires;
}

void GenericMulticastProtocolState::GeneralQueryTimerFired() {
  mu_.AssertHeld();
  // Cleared first, so that the next query can schedule a new answer.
  general_query_fires_at_ = MonotonicTime();
  auto b = opts_.Protocol->NewReportV2Builder();
  for (auto& [addr, s] : groups_) {
    if (!s->delete_scheduled && ShouldPerformForGroup(addr)) {
      b->AddRecord(RecordType::ModeIsExclude, addr);
    }
  }
  (void)b->Send();
}

// Another member's report makes ours unnecessary: pending reports are dropped, and a V1 leave
// sends no message unless we report again.
void GenericMulticastProtocolState::HandleReportLocked(const Address& g) {
  mu_.AssertHeld();
  if (!opts_.Protocol->Enabled()) return;
  auto it = groups_.find(g);
  if (it == groups_.end()) return;
  CancelDelayedReportJob(it->second.get());
  it->second->last_to_send_report = false;
}

void GenericMulticastProtocolState::InitializeGroupsLocked() {
  mu_.AssertHeld();
  if (!opts_.Protocol->Enabled()) return;
  CheckMode();
  std::unique_ptr<MulticastGroupProtocolV2ReportBuilder> b;
  if (mode_ == Mode::kV2) b = opts_.Protocol->NewReportV2Builder();
  // In V2 all groups go into one report; in the V1 modes b is null and each group reports by
  // itself.
  for (auto& [addr, s] : groups_) InitializeNewMemberLocked(addr, s.get(), b.get());
  if (!b) return;
  if (b->Send().value_or(false)) {
    ScheduleStateChangedTimer();
    return;
  }
  for (auto& [addr, s] : groups_) {
    // Gives back the record counted in advance: with a robustness of 2 the count went from 2 to 1
    // and is now 2 again. No timer is started, so SendQueuedReportsLocked has to send it.
    if (ShouldPerformForGroup(addr)) s->transmission_left++;
  }
}

void GenericMulticastProtocolState::SendQueuedReportsLocked() {
  mu_.AssertHeld();
  // The running timer will send what is owed.
  if (state_changed_timer_set_) return;
  CheckMode();
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    GroupState* s = it->second.get();
    if (s->delayed_report_job_fires_at != MonotonicTime()) continue;
    if (mode_ == Mode::kV2) {
      SendV2ReportAndMaybeScheduleChangedTimer(it->first, s, RecordType::ChangeToExcludeMode);
    } else {
      MaybeSendReportLocked(it->first, s);
    }
  }
}

// Has to run while the protocol is still enabled, as it otherwise returns without sending a leave.
// Joined groups keep their entries and join counts, so InitializeGroupsLocked can announce them
// again.
void GenericMulticastProtocolState::MakeAllNonMemberLocked() {
  mu_.AssertHeld();
  if (!opts_.Protocol->Enabled()) return;
  mode_timer_->Cancel();
  CancelV2ReportTimers();
  CheckMode();
  std::unique_ptr<MulticastGroupProtocolV2ReportBuilder> b;
  // Saved because compatibility mode is reset below, while its groups must still leave the V1 way.
  const Mode handling = mode_;
  if (mode_ == Mode::kV2) {
    b = opts_.Protocol->NewReportV2Builder();
  } else if (mode_ == Mode::kV1Compatibility) {
    // The mode timer was cancelled above and can no longer do this switch.
    mode_ = Mode::kV2;
  }
  for (auto it = groups_.begin(); it != groups_.end();) {
    GroupState* s = it->second.get();
    if (!ShouldPerformForGroup(it->first)) {
      ++it;
      continue;
    }
    if (handling == Mode::kV2) {
      b->AddRecord(RecordType::ChangeToIncludeMode, it->first);
      CancelDelayedReportJob(s);
    } else {
      TransitionToNonMemberLocked(it->first, s);
    }
    if (s->delete_scheduled) {
      it = groups_.erase(it);
      continue;
    }
    s->transmission_left = 0;
    ++it;
  }
  if (b) (void)b->Send();
}

bool GenericMulticastProtocolState::GetV1ModeLocked() const {
  mu_.AssertReaderHeld();
  CheckMode();
  // Compatibility mode gives false: only the explicit setting counts as V1.
  return mode_ == Mode::kV1;
}

bool GenericMulticastProtocolState::SetV1ModeLocked(bool v) {
  mu_.AssertHeld();
  const bool prev = GetV1ModeLocked();
  // Setting false during compatibility mode therefore changes nothing, and the mode timer still
  // ends that mode.
  if (v == prev) return prev;
  if (v) {
    // A firing left pending would switch the explicit V1 setting back to V2.
    mode_timer_->Cancel();
    CancelV2ReportTimers();
    mode_ = Mode::kV1;
  } else {
    mode_ = Mode::kV2;
  }
  return prev;
}

}  // namespace pkg::tcpip::network::internal::ip
