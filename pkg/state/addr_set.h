// File: pkg/state/addr_set.h
//
// The encoder's table of recorded objects: non-overlapping half-open address ranges
// [start, end), each mapped to a value.
//
// Contract: ranges never overlap and are never joined; `Add` of an overlapping range fails the
// save in progress. Not thread-safe: one table belongs to one save.
#ifndef TAMS_PKG_STATE_ADDR_SET_H_
#define TAMS_PKG_STATE_ADDR_SET_H_

#include <fmt/format.h>

#include <cstdint>
#include <map>

#include "pkg/state/internal.h"

namespace pkg::state {

template <typename V>
class AddrSet {
 public:
  void Add(uint64_t start, uint64_t end, V v) {
    if (start >= end) internal::Fail(fmt::format("invalid segment range {{{} {}}}", start, end));
    auto next = m_.lower_bound(start);
    if (next != m_.end() && next->first < end) internal::Fail("new segment overlaps successor");
    if (next != m_.begin() && std::prev(next)->second.end > start) {
      internal::Fail("new segment overlaps predecessor");
    }
    m_.emplace(start, Entry{end, v});
  }
  // The value of the first range that ends after addr, or V{} if none.
  V FirstEndingAfter(uint64_t addr) const {
    auto it = m_.upper_bound(addr);
    if (it != m_.begin() && std::prev(it)->second.end > addr) return std::prev(it)->second.v;
    return it == m_.end() ? V{} : it->second.v;
  }
  void Remove(uint64_t start) { m_.erase(start); }

 private:
  struct Entry {
    uint64_t end;
    V v;
  };
  std::map<uint64_t, Entry> m_;
};

}  // namespace pkg::state

#endif  // TAMS_PKG_STATE_ADDR_SET_H_
