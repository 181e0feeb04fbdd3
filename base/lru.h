// File: base/lru.h
//
// `base::LruCache<K, V>`: a map of bounded size that evicts the least recently used entry when
// a new key would exceed the capacity.
//
// Example:
//
//   base::LruCache<IpAddress, std::string> ip_to_name(100);
//   ip_to_name.Put(addr, "host.example.");
//   if (std::optional<std::string> name = ip_to_name.Get(addr)) ...
//
// Contract:
// - Get and Put count as uses (the entry becomes the most recent); Peek and Contains do not.
// - Put of an existing key replaces its value and makes it the most recent; it never evicts.
// - The optional eviction callback runs for each entry evicted by capacity (not for Remove,
//   replacement or Clear), after the cache's lock is released, on the thread that called Put.
// - Thread-safe: every member may be called concurrently. Values are returned by copy.
// - Capacity 0 is treated as 1.
#ifndef TAMS_BASE_LRU_H_
#define TAMS_BASE_LRU_H_

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruCache {
 public:
  using EvictFn = std::function<void(const K&, const V&)>;

  explicit LruCache(size_t capacity, EvictFn on_evict = nullptr)
      : capacity_(capacity == 0 ? 1 : capacity), on_evict_(std::move(on_evict)) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Inserts or replaces. Returns true when an entry was evicted to make room.
  bool Put(const K& key, V value) TAMS_LOCKS_EXCLUDED(mu_) {
    std::optional<std::pair<K, V>> evicted;
    {
      MutexLock lock(&mu_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        it->second->second = std::move(value);
        order_.splice(order_.begin(), order_, it->second);
        return false;
      }
      if (index_.size() >= capacity_) {
        auto last = std::prev(order_.end());
        index_.erase(last->first);
        evicted.emplace(std::move(*last));
        order_.erase(last);
      }
      order_.emplace_front(key, std::move(value));
      index_.emplace(key, order_.begin());
    }
    if (evicted && on_evict_) on_evict_(evicted->first, evicted->second);
    return evicted.has_value();
  }

  // The value of `key`, marking it most recently used; nullopt when absent.
  std::optional<V> Get(const K& key) TAMS_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // The value of `key` without changing the order.
  std::optional<V> Peek(const K& key) const TAMS_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second->second;
  }

  bool Contains(const K& key) const TAMS_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    return index_.count(key) != 0;
  }

  // Removes `key`; returns whether it was there.
  bool Remove(const K& key) TAMS_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  void Clear() TAMS_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    index_.clear();
    order_.clear();
  }

  size_t size() const TAMS_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    return index_.size();
  }
  size_t capacity() const { return capacity_; }

  // The keys, most recently used first.
  std::vector<K> Keys() const TAMS_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    std::vector<K> out;
    out.reserve(order_.size());
    for (const auto& e : order_) out.push_back(e.first);
    return out;
  }

 private:
  using Order = std::list<std::pair<K, V>>;

  const size_t capacity_;
  const EvictFn on_evict_;
  mutable Mutex mu_;
  Order order_ TAMS_GUARDED_BY(mu_);  // most recent first
  std::unordered_map<K, typename Order::iterator, Hash, Eq> index_ TAMS_GUARDED_BY(mu_);
};

}  // namespace base

#endif  // TAMS_BASE_LRU_H_
