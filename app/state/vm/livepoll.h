// File: app/state/vm/livepoll.h
//
// `LivePoll`: decides when the application asks the service for its state itself, because the
// service's UI events (signals on the session bus) do not reach it: a service started without a
// session bus, or on another one, answers its control socket and sends its events nowhere.
//
//   LivePoll poll;                          // quiet 5 s, status every 2 s, lists every 10 s
//   poll.serviceAnswered(sent);             // GuiReportStarted, sent at `sent`, was answered
//   poll.eventArrived(now);                 // a UI event was applied
//   LivePoll::Due d = poll.due(now);        // on a timer turn
//   if (d.announce) statusLine(LivePoll::OffText(reason));
//   if (d.status) askStatus();
//   if (d.lists) askLists();
//
// Rules:
// - The probe: the service answers GuiReportStarted by sending its configuration as a UI
//   event. serviceAnswered(sent) starts a quiet time at `sent` unless an event came since
//   then; an event ends it. Nothing is due until a quiet time of `quiet` passed without an
//   event: a service that is merely idle is never polled, and one that never answered is not
//   polled either (its start is the watch's and the spawn's business).
// - Once polling, the status is due every `statusEvery` (so that a stop or restart shows within
//   that time) and the lists every `listsEvery`, the first of each at once; answers to the
//   poll's own calls are no probe.
// - `announce` is true once per spell of polling, on its first due(): the window says it once.
// - An event ends the spell at once: nothing more is due until the next probe's quiet time
//   passes without an event (a new spell, announced again).
// - resume() (the service came back while its events were still off) polls at once, without a
//   new quiet time and without a new announcement.
// - serviceGone() (the service stopped, or the status call found nothing listening) ends the
//   spell and the probe: polling resumes only after the next serviceAnswered() or resume().
//
// Times are passed in, so that tests drive it with a fake clock. Main thread only.
#ifndef TAMS_APP_STATE_VM_LIVEPOLL_H_
#define TAMS_APP_STATE_VM_LIVEPOLL_H_

#include <chrono>
#include <optional>
#include <string>

namespace app::vm {

class LivePoll {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    Clock::duration quiet = std::chrono::seconds(5);
    Clock::duration statusEvery = std::chrono::seconds(2);
    Clock::duration listsEvery = std::chrono::seconds(10);
  };
  struct Due {
    bool announce = false;
    bool status = false;
    bool lists = false;
    bool operator==(const Due&) const = default;
  };

  LivePoll() : LivePoll(Options{}) {}
  explicit LivePoll(Options o) : opt_(o) {}

  void serviceAnswered(Clock::time_point sent);
  void eventArrived(Clock::time_point now);
  void serviceGone();
  void resume(Clock::time_point now);
  Due due(Clock::time_point now);

  bool polling() const { return polling_; }
  // A quiet time runs: the probe's event has not come yet.
  bool probing() const { return probe_.has_value(); }
  // The longest a caller may wait before its next due(): until the next call while polling,
  // until the quiet time ends while probing, otherwise the status period.
  Clock::duration nextCheckIn(Clock::time_point now) const;

  // The status line's text; `reason` says why no event arrives (the bus's error, or that none
  // came), and may be empty.
  static std::string OffText(const std::string& reason);

 private:
  Options opt_;
  std::optional<Clock::time_point> probe_;      // the quiet time's start, while probing
  std::optional<Clock::time_point> lastEvent_;  // the last event's time
  bool polling_ = false;
  bool announced_ = false;
  Clock::time_point nextStatus_{};
  Clock::time_point nextLists_{};
};

}  // namespace app::vm

#endif  // TAMS_APP_STATE_VM_LIVEPOLL_H_
