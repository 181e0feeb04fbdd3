/*
 * Runs the ordering functions on small hand-built lists and compares the results with lists
 * written out by hand; the long-list test compares with std::stable_sort over the normal forms
 * instead. Short builders make the records, and the tables feed many inputs through one call,
 * which takes its argument by value and so leaves the table as it was. Stability is checked with
 * records that share a key but differ in a field outside it. Lists of up to sixteen elements are
 * sorted by insertion and longer ones by std::sort, so both lengths occur here.
 */
#include "app/state/order/order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/shell/text/text.h"

namespace app::order {
namespace {

using docker::DKContainer;
using docker::DKImage;
using docker::DKMountPoint;
using docker::DKPort;
using docker::DKVolume;
using machines::ContainerRecord;
using machines::ContainerState;

ContainerRecord M(std::string name, ContainerState s) {
  ContainerRecord r;
  // Built before `name` is moved from; after the move the id would be made from a string with
  // unspecified contents.
  r.id = "id-" + name;
  r.name = std::move(name);
  r.state = s;
  return r;
}

// Keeps the names as raw bytes, so two names that are equal only after normalisation can still be
// told apart in the expected list.
std::vector<std::string> Names(const std::vector<ContainerRecord>& l) {
  std::vector<std::string> out;
  for (const auto& m : l) out.push_back(m.name);
  return out;
}

TEST(OrderMachinesTest, RunningFirstThenByName) {
  using S = ContainerState;
  struct Case {
    std::vector<ContainerRecord> in;
    std::vector<std::string> want;
  };
  // The first row fixes the grouping: a stopping machine belongs with the running ones, a starting
  // one with the rest. The byte order shows in "web-1" before "web2", since '-' is 0x2d and '2' is
  // 0x32, and "web" comes before both as their prefix.
  const Case cases[] = {
      {{M("db", S::stopped), M("api", S::running), M("web", S::stopping), M("cache", S::starting)},
       {"api", "web", "cache", "db"}},
      {{M("alpha", S::running), M("Zeta", S::running)}, {"Zeta", "alpha"}},
      {{M("web2", S::stopped), M("web-1", S::stopped), M("web", S::stopped)},
       {"web", "web-1", "web2"}},
      {{M("b", S::deleting), M("a", S::creating)}, {"a", "b"}},
      // "é" precomposed and decomposed are the same name: arrival order stays.
      {{M("caf\xc3\xa9", S::stopped), M("cafe\xcc\x81", S::stopped)},
       {"caf\xc3\xa9", "cafe\xcc\x81"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(orderMachines(c.in)), c.want);
  }
}

// A `pub` of nullopt makes a port that is exposed but not published, which normalisation drops; an
// `ip` of nullopt makes one without an address, which is never taken for a twin.
DKPort P(std::optional<std::string> ip, uint16_t priv, std::optional<uint16_t> pub,
         std::string type = "tcp") {
  DKPort p;
  p.ip = std::move(ip);
  p.privatePort = priv;
  p.publicPort = pub;
  p.type = std::move(type);
  return p;
}

TEST(NormalizeContainerTest, PortsTwinsAndOrder) {
  struct Case {
    const char* name;
    std::vector<DKPort> in;
    std::vector<DKPort> want;
  };
  // The row with many entries starts with 19 ports. The IPv4 entry on 19 goes because "::" has 19
  // too, while the one on 99 has no twin and stays. That leaves 18, still above sixteen, so
  // std::sort runs, and the two entries on host port 5 keep their order (private port 1, then 2)
  // through the index in the sort key's entry.
  const Case cases[] = {
      {"wildcard twins keep the IPv6 entry",
       {P("0.0.0.0", 80, 8080), P("::", 80, 8080)},
       {P("::", 80, 8080)}},
      {"a lone wildcard entry stays", {P("0.0.0.0", 80, 8080)}, {P("0.0.0.0", 80, 8080)}},
      {"loopback twins",
       {P("127.0.0.1", 5432, 5432), P("::1", 5432, 5432)},
       {P("::1", 5432, 5432)}},
      {"loopback on other ports",
       {P("127.0.0.1", 5432, 5432), P("::1", 5432, 5433)},
       {P("127.0.0.1", 5432, 5432), P("::1", 5432, 5433)}},
      // Another protocol is another binding: both stay.
      {"protocol compared",
       {P("0.0.0.0", 53, 53, "udp"), P("::", 53, 53, "tcp")},
       {P("0.0.0.0", 53, 53, "udp"), P("::", 53, 53, "tcp")}},
      // An IPv6 entry that is only exposed (its private port equals the public one) hides
      // nothing: it is dropped itself, so the IPv4 binding must stay.
      {"exposed twin hides nothing",
       {P("0.0.0.0", 80, 8080), P("::", 8080, std::nullopt)},
       {P("0.0.0.0", 80, 8080)}},
      {"unpublished dropped, no address kept",
       {P("0.0.0.0", 80, std::nullopt), P(std::nullopt, 22, 2222)},
       {P(std::nullopt, 22, 2222)}},
      {"host port order",
       {P("::", 1, 9000), P("::", 1, 80), P("::", 1, 443)},
       {P("::", 1, 80), P("::", 1, 443), P("::", 1, 9000)}},
      {"equal host ports keep their order",
       {P("::", 2, 80, "udp"), P("::", 1, 70), P("::", 1, 80)},
       {P("::", 1, 70), P("::", 2, 80, "udp"), P("::", 1, 80)}},
      // More entries than a container usually has take the general sort.
      {"many entries",
       {P("::", 1, 20), P("0.0.0.0", 1, 19), P("::", 1, 19), P("::", 1, 18), P("::", 1, 17),
        P("::", 1, 16), P("::", 1, 15), P("::", 1, 14), P("::", 1, 13), P("::", 1, 12),
        P("::", 1, 11), P("::", 1, 10), P("::", 1, 9), P("::", 1, 8), P("::", 1, 7), P("::", 1, 6),
        P("::", 1, 5), P("::", 2, 5), P("0.0.0.0", 1, 99)},
       {P("::", 1, 5), P("::", 2, 5), P("::", 1, 6), P("::", 1, 7), P("::", 1, 8), P("::", 1, 9),
        P("::", 1, 10), P("::", 1, 11), P("::", 1, 12), P("::", 1, 13), P("::", 1, 14),
        P("::", 1, 15), P("::", 1, 16), P("::", 1, 17), P("::", 1, 18), P("::", 1, 19),
        P("::", 1, 20), P("0.0.0.0", 1, 99)}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DKContainer k;
    k.ports = c.in;
    // Compares whole ports, not just host ports, so a wrong choice between twins or a swap among
    // equal host ports fails the row.
    EXPECT_EQ(normalizeContainer(k).ports, c.want);
  }
}

DKMountPoint Mnt(std::string src, std::string dst) {
  DKMountPoint m;
  m.source = std::move(src);
  m.destination = std::move(dst);
  return m;
}

// The joined keys are "/data2/a", "/data/x", "/a/b/c" and "/a/b/c". The last two tie and keep
// their arrival order, and "/data/x" precedes "/data2/a" because '/' (0x2f) is below '2' (0x32).
TEST(NormalizeContainerTest, MountsBySourceThenDestinationStable) {
  DKContainer k;
  k.mounts = {Mnt("/data2", "/a"), Mnt("/data", "/x"), Mnt("/a/b", "/c"), Mnt("/a", "/b/c")};
  std::vector<DKMountPoint> got = normalizeContainer(k).mounts;
  std::vector<DKMountPoint> want = {Mnt("/a/b", "/c"), Mnt("/a", "/b/c"), Mnt("/data", "/x"),
                                    Mnt("/data2", "/a")};
  EXPECT_EQ(got, want);
}

// The key is the source immediately followed by the destination, in normal form as a whole.
TEST(NormalizeContainerTest, MountKeysJoinedAndNormalized) {
  struct Case {
    const char* name;
    std::vector<DKMountPoint> in;
    std::vector<DKMountPoint> want;
  };
  // In the first row the keys are "/a/z" and "/a/b", so the second mount moves ahead; comparing
  // sources alone would leave "/a" before "/a/". In the combining-mark row, normalising the parts
  // separately would leave an 'e' (0x65), which sorts before 'f' (0x66), and the result would be
  // reversed.
  const Case cases[] = {
      {"joined, not compared part by part",
       {Mnt("/a", "/z"), Mnt("/a/", "b")},
       {Mnt("/a/", "b"), Mnt("/a", "/z")}},
      {"a prefix sorts first", {Mnt("/ab", ""), Mnt("/a", "")}, {Mnt("/a", ""), Mnt("/ab", "")}},
      {"equal joined keys keep their order",
       {Mnt("/a", "/b"), Mnt("/a/", "b"), Mnt("/a/b", "")},
       {Mnt("/a", "/b"), Mnt("/a/", "b"), Mnt("/a/b", "")}},
      // "e" + combining acute (U+0301) across the joint is "\u00e9", which sorts after "f".
      {"a combining mark at the joint",
       {Mnt("/cafe", "\xcc\x81"), Mnt("/caff", "")},
       {Mnt("/caff", ""), Mnt("/cafe", "\xcc\x81")}},
      {"canonically equal keys keep their order",
       {Mnt("/caf\xc3\xa9", "/x"), Mnt("/cafe\xcc\x81", "/x"), Mnt("/caf", "/y")},
       {Mnt("/caf", "/y"), Mnt("/caf\xc3\xa9", "/x"), Mnt("/cafe\xcc\x81", "/x")}},
      // Bytes above 0x7f sort after ASCII (code-point order, not signed char order).
      {"code-point order",
       {Mnt("/\xc3\xa9", ""), Mnt("/z", "")},
       {Mnt("/z", ""), Mnt("/\xc3\xa9", "")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DKContainer k;
    k.mounts = c.in;
    EXPECT_EQ(normalizeContainer(k).mounts, c.want);
  }
}

// No tag list (nullopt) and an empty one are different inputs; the tests expect both to be listed
// under the short id.
DKImage I(std::string id, std::optional<std::vector<std::string>> tags) {
  DKImage i;
  i.id = std::move(id);
  i.repoTags = std::move(tags);
  return i;
}

TEST(OrderImagesTest, UserTags) {
  const std::string id = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    DKImage image;
    std::string want;
  };
  const Case cases[] = {
      {I(id, std::nullopt), "0123456789ab"},
      {I(id, std::vector<std::string>{}), "0123456789ab"},
      {I(id, std::vector<std::string>{"<none>:<none>", "app:1"}), "0123456789ab"},
      {I(id, std::vector<std::string>{"docker.io/library/nginx:latest"}), "nginx:latest"},
      {I(id, std::vector<std::string>{"docker.io/grafana/grafana:10"}), "grafana/grafana:10"},
      {I(id, std::vector<std::string>{"ghcr.io/o/r:1"}), "ghcr.io/o/r:1"},
      {I("sha256:abc", std::nullopt), "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(userTag(c.image), c.want);
  }
  // The untagged image takes its place by its short id "aaaa" among the tagged ones, and 'N'
  // (0x4e) sorts before 'a' (0x61), so "Nginx:1" leads.
  std::vector<DKImage> ordered =
      orderImages({I("sha256:ffff", std::vector<std::string>{"zz:1"}),
                   I(id, std::vector<std::string>{"docker.io/library/nginx:latest"}),
                   I("sha256:aaaa", std::nullopt), I("x", std::vector<std::string>{"Nginx:1"})});
  std::vector<std::string> got;
  for (const auto& i : ordered) got.push_back(userTag(i));
  EXPECT_EQ(got, (std::vector<std::string>{"Nginx:1", "aaaa", "nginx:latest", "zz:1"}));
}

// The driver is not part of the key, so it shows which of the two volumes named "b" arrived first.
TEST(OrderVolumesTest, ByNameStable) {
  DKVolume a, b, c;
  a.name = "b";
  a.driver = "first";
  b.name = "a";
  c.name = "b";
  c.driver = "second";
  std::vector<DKVolume> got = orderVolumes({a, b, c});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[1].driver, "first");
  EXPECT_EQ(got[2].driver, "second");
  EXPECT_TRUE(orderVolumes({}).empty());
}

// Lists longer than the small-list path: the order is the stable order of the normal forms'
// bytes, equal names (also canonically equal ones) keep their arrival order, and images whose
// listed text is built (a default-registry prefix, a digest inside the id) sort by that text.
TEST(OrderLargeListsTest, StableByNormalForm) {
  // Names shorter and longer than eight bytes, sharing their first eight, and with a NUL.
  const std::string names[] = {"web",
                               "Web",
                               "caf\xc3\xa9",
                               "cafe\xcc\x81",
                               "api",
                               "a",
                               "\xc3\xa9t\xc3\xa9",
                               "zz",
                               "web",
                               "b",
                               "volume-long-10",
                               "volume-long-2",
                               "volume-long-1",
                               std::string("ab\0c", 4),
                               "ab",
                               std::string("ab\0", 3)};
  // Sixty volumes over sixteen names: a step of 7 shares no factor with 16, so sixteen steps visit
  // each name once before any repeats, and each ends up in the list at least three times, its
  // copies spread apart.
  std::vector<DKVolume> vols;
  for (int i = 0; i < 60; i++) {
    DKVolume v;
    v.name = names[(i * 7) % std::size(names)];
    v.driver = std::to_string(i);  // arrival order
    vols.push_back(std::move(v));
  }
  // "ab" and "ab" with a trailing NUL have the same zero-padded prefix, as do the three
  // "volume-long" names, so their order must come from the full comparison that follows a prefix
  // tie.
  std::vector<DKVolume> got = orderVolumes(vols);
  ASSERT_EQ(got.size(), vols.size());
  std::vector<DKVolume> want = vols;
  // The reference order: std::string compares bytes as unsigned values, which on normalised UTF-8
  // is code-point order, and std::stable_sort keeps ties in arrival order. It uses neither the
  // prefix nor the index that the tested sort relies on.
  std::stable_sort(want.begin(), want.end(), [](const DKVolume& a, const DKVolume& b) {
    return text::Nfc(a.name) < text::Nfc(b.name);
  });
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    // Catches ties in the wrong order, which the name alone would miss.
    EXPECT_EQ(got[i].driver, want[i].driver) << i;
  }
  // Already in order: nothing moves.
  std::vector<DKVolume> again = orderVolumes(got);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(again[i].driver, got[i].driver) << i;

  std::vector<DKImage> images;
  const std::vector<std::vector<std::string>> tags = {{"docker.io/library/nginx:latest"},
                                                      {"nginx:1"},
                                                      {},
                                                      {"docker.io/o/app:2"},
                                                      {"<none>:<none>"},
                                                      {"zz:1"},
                                                      {"mydocker.io/x:1"}};
  // The ids matter for the untagged rows. One still holds "sha256:" after the first is removed,
  // one has no digest prefix at all, and one holds a registry host.
  const std::string ids[] = {"sha256:9999aaaabbbbcccc", "sha256:sha256:0123",
                             "11112222333344445555", "sha256:docker.io/abcdef"};
  // Four ids and seven tag rows share no factor, so the first 28 images cover every pairing and
  // the other twelve repeat earlier ones, giving equal keys to test stability with.
  for (int i = 0; i < 40; i++) {
    images.push_back(I(ids[i % 4], tags[i % tags.size()]));
    images.back().size = i;  // arrival order
  }
  std::vector<DKImage> ordered = orderImages(images);
  ASSERT_EQ(ordered.size(), images.size());
  std::vector<DKImage> want_images = images;
  // The reference sorts by the full displayName text, so it also checks that the shortcut in the
  // image key, which views into the image where it can, agrees with that text.
  std::stable_sort(want_images.begin(), want_images.end(), [](const DKImage& a, const DKImage& b) {
    return text::Nfc(a.displayName()) < text::Nfc(b.displayName());
  });
  for (size_t i = 0; i < ordered.size(); i++) {
    EXPECT_EQ(ordered[i].size, want_images[i].size) << i << " " << ordered[i].displayName();
  }
}

}  // namespace
}  // namespace app::order
