/*
 * Splits the running time of one save or load among type numbers and prints the result as a table.
 * A stack holds the types being handled, and the time since last_ goes to the type on top, so a
 * type's total leaves out the types nested in it. Start must come first, since it sets last_ and
 * pushes type 0. Enter and Leave then pair up, and End pops type 0 and fetches the names that
 * String prints.
 */
#include "pkg/state/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <numeric>

namespace pkg::state {

Stats::Stats()
    : clock_([] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      }) {}

void Stats::Start() {
  last_ = clock_();
  stack_.push_back(0);
}

void Stats::Sample(uint64_t t) {
  // Type numbers index by_type_ directly, so it grows on first use, and numbers passed over keep a
  // count of 0.
  if (by_type_.size() < t + 1) by_type_.resize(t + 1);
  int64_t now = clock_();
  by_type_[t].total_ns += now - last_;
  last_ = now;
}

void Stats::Enter(uint64_t t) {
  if (!stack_.empty()) Sample(stack_.back());
  stack_.push_back(t);
}

void Stats::Leave() {
  if (stack_.empty()) return;
  Sample(stack_.back());
  // Sample has already grown by_type_ to hold this number, so it must run before the count. With
  // Start at 0, Enter(3) at 10, Leave at 25 and End at 30, type 3 gets 15 and type 0 gets 10 + 5.
  by_type_[stack_.back()].count++;
  stack_.pop_back();
}

void Stats::End(const std::function<std::string(uint64_t)>& name) {
  Leave();
  names_.assign(by_type_.size(), "");
  for (uint64_t i = 0; i < by_type_.size(); i++) names_[i] = i == 0 ? "state.default" : name(i);
}

namespace {

// Trims trailing zeros (and a trailing point) of a fixed-point number.
std::string Trim(std::string s) {
  if (s.find('.') == std::string::npos) return s;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// Right-aligns s in w columns, counting code points (fmt's own width count is not reliable for
// the "µ" of microseconds).
std::string PadLeft(const std::string& s, size_t w) {
  size_t cols = 0;
  for (unsigned char c : s) cols += (c & 0xC0) != 0x80;
  return cols >= w ? s : std::string(w - cols, ' ') + s;
}

}  // namespace

std::string ShortDuration(int64_t ns) {
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit int64_t.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + fmt::format("{}ns", u);
  if (u < 1000000) return sign + Trim(fmt::format("{:.3f}", u / 1e3)) + "µs";
  if (u < 1000000000) return sign + Trim(fmt::format("{:.6f}", u / 1e6)) + "ms";
  uint64_t h = u / 3600000000000ULL, m = u / 60000000000ULL % 60;
  std::string sec = Trim(fmt::format("{:.9f}", (u % 60000000000ULL) / 1e9)) + "s";
  // Once there are hours, the minutes are kept even at zero, as in "1h0m0s".
  if (h) return sign + fmt::format("{}h{}m", h, m) + sec;
  if (m) return sign + fmt::format("{}m", m) + sec;
  return sign + sec;
}

std::string Stats::String() const {
  std::vector<uint64_t> order;
  for (uint64_t i = 0; i < by_type_.size(); i++) {
    if (by_type_[i].count) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return by_type_[a].total_ns > by_type_[b].total_ns;
  });
  const std::string dashes = "-----------------+----------+------------------+----------------\n";
  std::string s =
      "\n" + fmt::format("{:>16} | {:>8} | {:>16} | {}\n", "total", "count", "per", "type");
  s += dashes;
  int64_t total = 0;
  uint64_t count = 0;
  for (uint64_t i : order) {
    const Entry& e = by_type_[i];
    total += e.total_ns;
    count += e.count;
    s += fmt::format("{} | {:8d} | {} | {}\n", PadLeft(ShortDuration(e.total_ns), 16), e.count,
                     PadLeft(ShortDuration(e.total_ns / static_cast<int64_t>(e.count)), 16),
                     i < names_.size() ? names_[i] : "");
  }
  s += dashes;
  s += fmt::format("{} | {:8d} | {} | [all]", PadLeft(ShortDuration(total), 16), count,
                   PadLeft(ShortDuration(count ? total / static_cast<int64_t>(count) : 0), 16));
  return s;
}

}  // namespace pkg::state
