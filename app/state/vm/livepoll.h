// File: app/state/vm/livepoll.h
//
// `LivePoll`: decides when the application asks the service for its state itself, because the
// service's UI events (signals on the session bus) do not reach it: a service started without a
// session bus, or on another one, answers its control socket and sends its events nowhere.
//
//   LivePoll poll;                          // quiet 5 s, status every 2 s, lists every 10 s
//   poll.serviceAnswered(now);              // the control socket answered
//   poll.eventArrived(now);                 // a UI event was applied
//   LivePoll::Due d = poll.due(now);        // on a timer turn
//   if (d.announce) statusLine(LivePoll::OffText(reason));
//   if (d.status) askStatus();
//   if (d.lists) askLists();
//
// Rules:
// - Nothing is due until the service answered and then no event arrived for `quiet`: events
//   that flow keep the poll off, and a service that never answered is not polled (its start is
//   the watch's and the spawn's business).
// - Once polling, the status is due every `statusEvery` (so that a stop or restart shows within
//   that time) and the lists every `listsEvery`, the first of each at once.
// - `announce` is true once per spell of polling, on its first due(): the window says it once.
// - An event ends the spell at once: nothing more is due, and a later silence of `quiet` starts
//   a new spell (announced again).
// - serviceGone() (the service stopped, or the status call found nothing listening) ends the
//   spell and forgets the answer: polling resumes only after the next serviceAnswered().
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

  void serviceAnswered(Clock::time_point now);
  void eventArrived(Clock::time_point now);
  void serviceGone();
  Due due(Clock::time_point now);

  bool polling() const { return polling_; }
  // The longest a caller may wait before its next due(): the status period while polling,
  // otherwise until the quiet time ends (or the status period when nothing answered yet).
  Clock::duration nextCheckIn(Clock::time_point now) const;

  // The status line's text; `reason` says why no event arrives (the bus's error, or that none
  // came), and may be empty.
  static std::string OffText(const std::string& reason);

 private:
  Options opt_;
  std::optional<Clock::time_point> lastHeard_;  // the last answer or event since the service came
  bool polling_ = false;
  bool announced_ = false;
  Clock::time_point nextStatus_{};
  Clock::time_point nextLists_{};
};

}  // namespace app::vm

#endif  // TAMS_APP_STATE_VM_LIVEPOLL_H_
