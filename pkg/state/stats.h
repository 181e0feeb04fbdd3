// File: pkg/state/stats.h
//
// Timing statistics of one save or load: how many objects of each type were handled and how much
// time went into their save or load methods (time outside any type counts as "state.default").
//
//   pkg::state::Stats stats;
//   base::Status s = pkg::state::Save(bytes, root, nullptr, &stats);
//   std::string table = stats.String();   // one line per type, slowest first
//
// Thread safety: a Stats belongs to the one save or load that fills it. The clock is injectable
// so that tests get exact figures.
#ifndef TAMS_PKG_STATE_STATS_H_
#define TAMS_PKG_STATE_STATS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pkg::state {

class Stats {
 public:
  using Clock = std::function<int64_t()>;  // nanoseconds, monotonic
  Stats();
  explicit Stats(Clock clock) : clock_(std::move(clock)) {}

  void Start();
  // Time until now goes to the type on top; then t is on top.
  void Enter(uint64_t t);
  // Time until now goes to the type on top, which counts one more object and is popped.
  void Leave();
  // Leaves the outermost level and names the types (number 0 is "state.default").
  void End(const std::function<std::string(uint64_t)>& name);

  // The table: total, count, per object and type, in descending order of total time.
  std::string String() const;

  struct Entry {
    uint64_t count = 0;
    int64_t total_ns = 0;
  };
  const std::vector<Entry>& by_type() const { return by_type_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  void Sample(uint64_t t);

  Clock clock_;
  std::vector<Entry> by_type_;
  std::vector<std::string> names_;
  int64_t last_ = 0;
  std::vector<uint64_t> stack_;
};

// A duration in its short form: "0s", "250ns", "1.5µs", "12.25ms", "3s", "1m30s".
std::string ShortDuration(int64_t ns);

}  // namespace pkg::state

#endif  // TAMS_PKG_STATE_STATS_H_
