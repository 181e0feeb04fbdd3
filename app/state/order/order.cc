#include "app/state/order/order.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "app/shell/text/text.h"

namespace app::order {

namespace {

// Stable sort of `list` by a key computed once per element.
template <class T, class KeyFn>
std::vector<T> SortByKey(std::vector<T> list, KeyFn key) {
  using K = decltype(key(list[0]));
  std::vector<std::pair<K, size_t>> keys;
  keys.reserve(list.size());
  for (size_t i = 0; i < list.size(); i++) keys.emplace_back(key(list[i]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> out;
  out.reserve(list.size());
  for (auto& [k, i] : keys) out.push_back(std::move(list[i]));
  return out;
}

// UTF-8 byte order is code-point order.
std::string TextKey(const std::string& s) { return text::Nfc(s); }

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
  const std::vector<docker::DKPort>& all = c.ports;
  auto has_twin = [&](const docker::DKPort& p, const char* twin_ip) {
    for (const docker::DKPort& q : all) {
      if (q.ip == twin_ip && q.publicPort && *q.publicPort == *p.publicPort && q.type == p.type) {
        return true;
      }
    }
    return false;
  };
  std::vector<docker::DKPort> kept;
  for (const docker::DKPort& p : all) {
    if (!p.publicPort) continue;
    if (!p.ip) {
      kept.push_back(p);
      continue;
    }
    if (*p.ip == "127.0.0.1" && has_twin(p, "::1")) continue;
    if (*p.ip == "0.0.0.0" && has_twin(p, "::")) continue;
    kept.push_back(p);
  }
  c.ports = SortByKey(std::move(kept), [](const docker::DKPort& p) { return hostPort(p); });
  c.mounts = SortByKey(std::move(c.mounts), [](const docker::DKMountPoint& m) {
    return TextKey(m.source + m.destination);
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
