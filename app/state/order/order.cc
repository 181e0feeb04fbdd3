#include "app/state/order/order.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "app/shell/text/text.h"

namespace app::order {

namespace {

// Lists up to this long are sorted by insertion (stable, and without the buffer that
// std::stable_sort allocates): a container's ports and mounts are a handful each, and a large
// event holds thousands of containers.
constexpr size_t kSmallSort = 16;

template <class T, class Less>
void StableSort(std::vector<T>& v, Less less) {
  if (v.size() > kSmallSort) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  for (size_t i = 1; i < v.size(); i++) {
    if (!less(v[i], v[i - 1])) continue;
    T x = std::move(v[i]);
    size_t j = i;
    for (; j > 0 && less(x, v[j - 1]); j--) v[j] = std::move(v[j - 1]);
    v[j] = std::move(x);
  }
}

// The sort key of a text, as the texts of `parts` joined: the texts themselves when they are
// ASCII (ASCII is its own normal form, and most names are), else the normal form of the joined
// text (built, since a combining mark at the start of one part joins the end of the one
// before). UTF-8 byte order is code-point order.
class TextKey {
 public:
  explicit TextKey(std::string_view a, std::string_view b = {}) : a_(a), b_(b) {
    if (!text::IsAscii(a) || !text::IsAscii(b)) {
      std::string joined;
      joined.reserve(a.size() + b.size());
      joined.append(a).append(b);
      owned_ = text::Nfc(joined);
      normalized_ = true;
    }
  }
  explicit TextKey(std::string&& s) {
    if (text::IsAscii(s)) {
      owned_ = std::move(s);
    } else {
      owned_ = text::Nfc(s);
    }
    normalized_ = true;
  }

  friend bool operator<(const TextKey& x, const TextKey& y) {
    std::string_view xs[2], ys[2];
    x.Parts(xs);
    y.Parts(ys);
    // Lexicographic order of the joined texts, without joining them.
    size_t xi = 0, yi = 0, xo = 0, yo = 0;
    for (;;) {
      while (xi < 2 && xo == xs[xi].size()) xi++, xo = 0;
      while (yi < 2 && yo == ys[yi].size()) yi++, yo = 0;
      if (xi == 2) return yi != 2;
      if (yi == 2) return false;
      const size_t n = std::min(xs[xi].size() - xo, ys[yi].size() - yo);
      const int c = std::memcmp(xs[xi].data() + xo, ys[yi].data() + yo, n);
      if (c != 0) return c < 0;
      xo += n;
      yo += n;
    }
  }

 private:
  void Parts(std::string_view out[2]) const {
    if (normalized_) {
      out[0] = owned_;
      out[1] = {};
    } else {
      out[0] = a_;
      out[1] = b_;
    }
  }

  std::string_view a_, b_;  // views into the element (ASCII)
  std::string owned_;       // the normal form, when it had to be built
  bool normalized_ = false;
};

// Stable sort of `list` by a key computed once per element. The keys may view into the
// elements: the elements stay where they are until the order is known.
template <class T, class KeyFn>
std::vector<T> SortByKey(std::vector<T> list, KeyFn key) {
  using K = decltype(key(list[0]));
  std::vector<std::pair<K, size_t>> keys;
  keys.reserve(list.size());
  for (size_t i = 0; i < list.size(); i++) keys.emplace_back(key(list[i]), i);
  bool sorted = true;
  for (size_t i = 1; i < keys.size() && sorted; i++) sorted = !(keys[i].first < keys[i - 1].first);
  if (sorted) return list;
  StableSort(keys, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> out;
  out.reserve(list.size());
  for (auto& [k, i] : keys) out.push_back(std::move(list[i]));
  return out;
}

}  // namespace

std::vector<machines::ContainerRecord> orderMachines(std::vector<machines::ContainerRecord> list) {
  std::vector<machines::ContainerRecord> running, others;
  for (auto& m : list) (m.isRunning() ? running : others).push_back(std::move(m));
  auto by_name = [](const machines::ContainerRecord& m) { return TextKey(m.name); };
  running = SortByKey(std::move(running), by_name);
  others = SortByKey(std::move(others), by_name);
  for (auto& m : others) running.push_back(std::move(m));
  return running;
}

uint16_t hostPort(const docker::DKPort& p) { return p.publicPort ? *p.publicPort : p.privatePort; }

docker::DKContainer normalizeContainer(docker::DKContainer c) {
  std::vector<docker::DKPort>& ports = c.ports;
  // The twins are looked for in the list as received: decide for every entry first, then
  // compact the list in place.
  auto has_twin = [&](const docker::DKPort& p, const char* twin_ip) {
    for (const docker::DKPort& q : ports) {
      if (q.ip == twin_ip && q.publicPort && *q.publicPort == *p.publicPort && q.type == p.type) {
        return true;
      }
    }
    return false;
  };
  auto stays = [&](const docker::DKPort& p) {
    if (!p.publicPort) return false;
    if (!p.ip) return true;
    if (*p.ip == "127.0.0.1") return !has_twin(p, "::1");
    if (*p.ip == "0.0.0.0") return !has_twin(p, "::");
    return true;
  };
  const size_t n = ports.size();
  bool small_keep[kSmallSort];
  std::unique_ptr<bool[]> large_keep;
  bool* keep = small_keep;
  if (n > kSmallSort) keep = (large_keep = std::make_unique<bool[]>(n)).get();
  for (size_t i = 0; i < n; i++) keep[i] = stays(ports[i]);
  size_t w = 0;
  for (size_t i = 0; i < n; i++) {
    if (!keep[i]) continue;
    if (w != i) ports[w] = std::move(ports[i]);
    w++;
  }
  ports.resize(w);
  StableSort(ports, [](const docker::DKPort& a, const docker::DKPort& b) {
    return hostPort(a) < hostPort(b);
  });
  c.mounts = SortByKey(std::move(c.mounts), [](const docker::DKMountPoint& m) {
    return TextKey(m.source, m.destination);
  });
  return c;
}

std::vector<docker::DKVolume> orderVolumes(std::vector<docker::DKVolume> list) {
  return SortByKey(std::move(list), [](const docker::DKVolume& v) { return TextKey(v.name); });
}

std::string userTag(const docker::DKImage& image) { return image.displayName(); }

std::vector<docker::DKImage> orderImages(std::vector<docker::DKImage> list) {
  return SortByKey(std::move(list), [](const docker::DKImage& i) { return TextKey(userTag(i)); });
}

}  // namespace app::order
