#include "app/state/order/order.h"

#include <algorithm>
#include <cstring>
#include <forward_list>
#include <memory>
#include <string_view>
#include <utility>

#include "app/shell/text/text.h"

namespace app::order {

namespace {

// Lists up to this long are ordered with their keys on the stack, by insertion (stable, and
// without the buffer that std::stable_sort allocates): a container's ports and mounts are a
// handful each, and a large event holds thousands of containers.
constexpr size_t kSmallSort = 16;

// The sort key of a text, as the texts of two parts joined (parts views into the element when
// they are ASCII: ASCII is its own normal form, and most names are), or one view into a normal
// form kept by `Keys`. UTF-8 byte order is code-point order.
struct Key {
  std::string_view a, b;
  // The first eight bytes of the joined text as a big-endian number, zeros after a shorter
  // text: keys whose prefixes differ compare as their prefixes do.
  uint64_t prefix = 0;
};

Key MakeKey(std::string_view a, std::string_view b) {
  unsigned char bytes[8] = {};
  const size_t na = std::min<size_t>(a.size(), 8), nb = std::min<size_t>(b.size(), 8 - na);
  std::memcpy(bytes, a.data(), na);
  std::memcpy(bytes + na, b.data(), nb);
  uint64_t prefix = 0;
  for (unsigned char c : bytes) prefix = prefix << 8 | c;
  return {a, b, prefix};
}

// Three-way comparison of the joined texts, without joining them.
int Compare(const Key& x, const Key& y) {
  if (x.prefix != y.prefix) return x.prefix < y.prefix ? -1 : 1;
  if (x.b.empty() && y.b.empty()) {
    const int c = x.a.compare(y.a);
    return c < 0 ? -1 : c > 0;
  }
  const std::string_view xs[2] = {x.a, x.b}, ys[2] = {y.a, y.b};
  size_t xi = 0, yi = 0, xo = 0, yo = 0;
  for (;;) {
    while (xi < 2 && xo == xs[xi].size()) xi++, xo = 0;
    while (yi < 2 && yo == ys[yi].size()) yi++, yo = 0;
    if (xi == 2) return yi == 2 ? 0 : -1;
    if (yi == 2) return 1;
    const size_t n = std::min(xs[xi].size() - xo, ys[yi].size() - yo);
    const int c = std::memcmp(xs[xi].data() + xo, ys[yi].data() + yo, n);
    if (c != 0) return c < 0 ? -1 : 1;
    xo += n;
    yo += n;
  }
}

// The keys of one sort: views into the elements, and the normal forms that had to be built
// (in a list, so that views into them stay valid as more are added; empty, without any
// allocation, for ASCII texts).
class Keys {
 public:
  Key Of(std::string_view a, std::string_view b = {}) {
    if (text::IsAscii(a) && text::IsAscii(b)) return MakeKey(a, b);
    // Normalised joined: a combining mark at the start of one part joins the end of the other.
    std::string joined;
    joined.reserve(a.size() + b.size());
    joined.append(a).append(b);
    return MakeKey(kept_.emplace_front(text::Nfc(joined)), {});
  }
  Key Of(std::string&& s) {
    if (text::IsAscii(s)) return MakeKey(kept_.emplace_front(std::move(s)), {});
    return MakeKey(kept_.emplace_front(text::Nfc(s)), {});
  }

 private:
  std::forward_list<std::string> kept_;
};

template <class K>
struct Entry {
  K key;
  size_t index;
};

// Moves the elements of `v` so that position k holds the element that was at `from[k]`,
// in place (each element moved once, plus one per cycle); `from` is used up.
template <class T, class E>
void Permute(std::vector<T>& v, E* from) {
  for (size_t k = 0; k < v.size(); k++) {
    if (from[k].index == k) continue;
    T held = std::move(v[k]);
    size_t j = k;
    for (;;) {
      const size_t src = from[j].index;
      from[j].index = j;
      if (src == k) {
        v[j] = std::move(held);
        break;
      }
      v[j] = std::move(v[src]);
      j = src;
    }
  }
}

// Stable sort of `v` in place by a key computed once per element (`key(element)`), compared by
// `cmp` (three-way). The keys may view into the elements: they are all used before any element
// moves.
template <class T, class KeyFn, class Cmp>
void SortInPlace(std::vector<T>& v, KeyFn key, Cmp cmp) {
  using K = decltype(key(v[0]));
  using E = Entry<K>;
  const size_t n = v.size();
  if (n < 2) return;
  E small[kSmallSort];
  std::vector<E> large;
  E* e = small;
  if (n > kSmallSort) {
    large.resize(n);
    e = large.data();
  }
  bool sorted = true;
  for (size_t i = 0; i < n; i++) {
    e[i] = {key(v[i]), i};
    if (i > 0 && sorted) sorted = cmp(e[i].key, e[i - 1].key) >= 0;
  }
  if (sorted) return;
  if (n <= kSmallSort) {
    for (size_t i = 1; i < n; i++) {
      if (cmp(e[i].key, e[i - 1].key) >= 0) continue;
      E x = e[i];
      size_t j = i;
      for (; j > 0 && cmp(x.key, e[j - 1].key) < 0; j--) e[j] = e[j - 1];
      e[j] = x;
    }
  } else {
    // Equal keys keep their arrival order through the index: stable without a buffer.
    std::sort(e, e + n, [&](const E& x, const E& y) {
      const int c = cmp(x.key, y.key);
      return c < 0 || (c == 0 && x.index < y.index);
    });
  }
  Permute(v, e);
}

// Stable sort by the text `text(element, keys)` returns.
template <class T, class TextFn>
void SortByText(std::vector<T>& v, TextFn text) {
  Keys keys;
  SortInPlace(
      v, [&](const T& x) { return text(x, keys); }, Compare);
}

// The text an image is listed under, as a view into the image when it is a part of it (no
// default-registry prefix to remove, the usual case), else built by displayName.
Key ImageKey(const docker::DKImage& image, Keys& keys) {
  std::string_view s;
  if (image.repoTags && !image.repoTags->empty() && (*image.repoTags)[0] != "<none>:<none>") {
    s = (*image.repoTags)[0];
  } else {
    constexpr std::string_view kDigest = "sha256:";
    s = image.id;
    if (s.starts_with(kDigest)) s.remove_prefix(kDigest.size());
    if (s.find(kDigest) != std::string_view::npos) return keys.Of(image.displayName());
    // Twelve characters, not bytes.
    size_t chars = 0, i = 0;
    for (; i < s.size() && chars < 12; ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) ++chars;
    }
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    s = s.substr(0, i);
  }
  if (s.find(docker::kDefaultRegistryHost) != std::string_view::npos) {
    return keys.Of(image.displayName());
  }
  return keys.Of(s);
}

// The kinds of address a port twin is looked for by.
enum class Bind : uint8_t { none, other, any4, any6, loop4, loop6 };

Bind BindOf(const docker::DKPort& p) {
  if (!p.ip) return Bind::none;
  const std::string_view ip = *p.ip;
  // By length first: each comparison is then of a known size, without a call.
  auto is = [&](std::string_view s) { return ip.size() == s.size() && ip == s; };
  switch (ip.size()) {
    case 2:
      return is("::") ? Bind::any6 : Bind::other;
    case 3:
      return is("::1") ? Bind::loop6 : Bind::other;
    case 7:
      return is("0.0.0.0") ? Bind::any4 : Bind::other;
    case 9:
      return is("127.0.0.1") ? Bind::loop4 : Bind::other;
    default:
      return Bind::other;
  }
}

}  // namespace

std::vector<machines::ContainerRecord> orderMachines(std::vector<machines::ContainerRecord> list) {
  std::vector<machines::ContainerRecord> running, others;
  for (auto& m : list) (m.isRunning() ? running : others).push_back(std::move(m));
  auto by_name = [](const machines::ContainerRecord& m, Keys& keys) { return keys.Of(m.name); };
  SortByText(running, by_name);
  SortByText(others, by_name);
  for (auto& m : others) running.push_back(std::move(m));
  return running;
}

uint16_t hostPort(const docker::DKPort& p) { return p.publicPort ? *p.publicPort : p.privatePort; }

namespace {

void NormalizeInPlace(docker::DKContainer& c) {
  std::vector<docker::DKPort>& ports = c.ports;
  // The twins are looked for in the list as received: decide for every entry first, then
  // compact the list in place.
  const size_t n = ports.size();
  Bind small_binds[kSmallSort];
  std::unique_ptr<Bind[]> large_binds;
  Bind* binds = small_binds;
  if (n > kSmallSort) binds = (large_binds = std::make_unique<Bind[]>(n)).get();
  for (size_t i = 0; i < n; i++) binds[i] = BindOf(ports[i]);
  auto has_twin = [&](const docker::DKPort& p, Bind twin) {
    for (size_t j = 0; j < n; j++) {
      const docker::DKPort& q = ports[j];
      if (binds[j] == twin && q.publicPort && *q.publicPort == *p.publicPort && q.type == p.type) {
        return true;
      }
    }
    return false;
  };
  auto stays = [&](size_t i) {
    const docker::DKPort& p = ports[i];
    if (!p.publicPort) return false;
    if (binds[i] == Bind::loop4) return !has_twin(p, Bind::loop6);
    if (binds[i] == Bind::any4) return !has_twin(p, Bind::any6);
    return true;
  };
  bool small_keep[kSmallSort];
  std::unique_ptr<bool[]> large_keep;
  bool* keep = small_keep;
  if (n > kSmallSort) keep = (large_keep = std::make_unique<bool[]>(n)).get();
  for (size_t i = 0; i < n; i++) keep[i] = stays(i);
  size_t w = 0;
  for (size_t i = 0; i < n; i++) {
    if (!keep[i]) continue;
    if (w != i) ports[w] = std::move(ports[i]);
    w++;
  }
  ports.resize(w);
  SortInPlace(
      ports, [](const docker::DKPort& p) { return hostPort(p); },
      [](uint16_t a, uint16_t b) { return a < b ? -1 : a > b; });
  SortByText(c.mounts, [](const docker::DKMountPoint& m, Keys& keys) {
    return keys.Of(m.source, m.destination);
  });
}

}  // namespace

docker::DKContainer normalizeContainer(docker::DKContainer c) {
  NormalizeInPlace(c);
  return c;
}

namespace {

// Asks for the cache lines of `n` bytes at p.
void Prefetch(const void* p, size_t n) {
  const char* b = static_cast<const char*>(p);
  for (size_t i = 0; i < n; i += 64) __builtin_prefetch(b + i);
}

}  // namespace

void normalizeContainers(std::vector<docker::DKContainer>& list) {
  // A large list is far larger than the caches, and each container's ports and mounts are
  // blocks of their own: those two containers ahead are fetched while this one is normalised,
  // and the texts the next one's mounts are sorted by (fetched by now).
  for (size_t i = 0; i < list.size(); i++) {
    if (i + 1 < list.size()) {
      const docker::DKContainer& next = list[i + 1];
      Prefetch(next.ports.data(), next.ports.size() * sizeof(docker::DKPort));
      Prefetch(next.mounts.data(), next.mounts.size() * sizeof(docker::DKMountPoint));
    }
    NormalizeInPlace(list[i]);
  }
}

std::vector<docker::DKVolume> orderVolumes(std::vector<docker::DKVolume> list) {
  SortByText(list, [](const docker::DKVolume& v, Keys& keys) { return keys.Of(v.name); });
  return list;
}

std::string userTag(const docker::DKImage& image) { return image.displayName(); }

std::vector<docker::DKImage> orderImages(std::vector<docker::DKImage> list) {
  SortByText(list, ImageKey);
  return list;
}

}  // namespace app::order
