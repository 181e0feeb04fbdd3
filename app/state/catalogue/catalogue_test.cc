#include "app/state/catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace app::catalogue {
namespace {

TEST(Catalogue, TheSixteenDistributionsInOrder) {
  struct Row {
    const char* id;
    const char* display;
    const char* image;
    std::vector<std::pair<const char*, const char*>> versions;
  };
  const Row rows[] = {
      {"alma", "Alma", "almalinux", {{"8", "8"}, {"9", "9"}}},
      {"alpine",
       "Alpine",
       "alpine",
       {{"edge", "edge"}, {"3.15", "3.15"}, {"3.16", "3.16"}, {"3.17", "3.17"}, {"3.18", "3.18"}}},
      {"arch", "Arch", "archlinux", {{"current", "Latest"}}},
      {"centos", "CentOS", "centos", {{"8-Stream", "8 (Stream)"}, {"9-Stream", "9 (Stream)"}}},
      {"debian", "Debian", "debian", {{"bookworm", "12 (Bookworm)"}, {"trixie", "13 (Trixie)"}}},
      {"devuan",
       "Devuan",
       "devuan",
       {{"beowulf", "Beowulf"}, {"chimaera", "Chimaera"}, {"daedalus", "Daedalus"}}},
      {"fedora", "Fedora", "fedora", {{"37", "37"}, {"38", "38"}}},
      {"gentoo", "Gentoo", "gentoo", {{"current", "Latest"}}},
      {"kali", "Kali", "kali", {{"current", "Latest"}}},
      {"nixos", "NixOS", "nixos", {{"22.11", "22.11"}, {"23.05", "23.05"}}},
      {"openeuler",
       "openEuler",
       "openeuler",
       {{"20.03", "20.03"}, {"22.03", "22.03"}, {"23.03", "23.03"}}},
      {"opensuse",
       "OpenSUSE",
       "opensuse",
       {{"tumbleweed", "Tumbleweed"}, {"15.4", "15.4"}, {"15.5", "15.5"}}},
      {"oracle", "Oracle", "oracle", {{"8", "8"}, {"9", "9"}}},
      {"rocky", "Rocky", "rockylinux", {{"8", "8"}, {"9", "9"}}},
      {"ubuntu",
       "Ubuntu",
       "ubuntu",
       {{"bionic", "18.04 LTS (Bionic Beaver)"},
        {"focal", "20.04 LTS (Focal Fossa)"},
        {"jammy", "22.04 LTS (Jammy Jellyfish)"},
        {"lunar", "23.04 (Lunar Lobster)"}}},
      {"void", "Void", "voidlinux", {{"current", "Latest"}}},
  };
  ASSERT_EQ(AllDistros().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.id);
    Distro d = AllDistros()[i];
    EXPECT_EQ(Identifier(d), r.id);
    EXPECT_EQ(DisplayName(d), r.display);
    EXPECT_EQ(ImageName(d), r.image);
    EXPECT_EQ(DistroFromId(r.id), d);
    ASSERT_EQ(Versions(d).size(), r.versions.size());
    for (size_t v = 0; v < r.versions.size(); ++v) {
      EXPECT_EQ(Versions(d)[v].key, r.versions[v].first);
      EXPECT_EQ(Versions(d)[v].friendlyName, r.versions[v].second);
    }
    EXPECT_EQ(DefaultVersion(d).key, r.versions.back().first);
  }
}

TEST(Catalogue, EdgeCases) {
  EXPECT_EQ(DistroFromId("Ubuntu"), std::nullopt);
  EXPECT_EQ(DistroFromId(" ubuntu"), std::nullopt);
  EXPECT_EQ(DistroFromId(""), std::nullopt);
  EXPECT_EQ(DistroFromId("ubuntu"), Distro::ubuntu);
  EXPECT_EQ(ImageName(Distro::void_), "voidlinux");
  EXPECT_EQ(DefaultVersion(Distro::void_).key, "current");
  EXPECT_EQ(DefaultVersion(Distro::debian).key, "trixie");
  EXPECT_EQ(DefaultVersion(Distro::alpine).key, "3.18");
  EXPECT_EQ(DefaultVersion(Distro::fedora).key, "38");
  EXPECT_EQ(DefaultVersion(Distro::ubuntu).key, "lunar");
  for (Distro d : {Distro::arch, Distro::gentoo, Distro::kali, Distro::void_}) {
    ASSERT_EQ(Versions(d).size(), 1u);
    EXPECT_EQ(Versions(d)[0].friendlyName, "Latest");
  }
}

// Only what the guest makes is available; every other entry says why not.
TEST(Catalogue, AvailableIsWhatTheGuestMakes) {
  for (Distro d : AllDistros()) {
    SCOPED_TRACE(std::string(Identifier(d)));
    EXPECT_EQ(Available(d), d == Distro::debian);
    EXPECT_EQ(UnavailableReason(d).empty(), Available(d));
  }
  EXPECT_TRUE(Available(DefaultDistro()));
  EXPECT_EQ(ImageName(DefaultDistro()), "debian");
  std::vector<std::string> debian;
  for (const DistroVersion& v : Versions(Distro::debian)) debian.emplace_back(v.key);
  EXPECT_EQ(debian, (std::vector<std::string>{"bookworm", "trixie"}));
  EXPECT_EQ(UnavailableReason(Distro::ubuntu),
            "This build makes Debian machines only (12 Bookworm and 13 Trixie).");
}

// Every family has a badge of its own (letters and colour), found by its image name.
TEST(Catalogue, EveryFamilyHasItsOwnBadge) {
  std::set<std::string> letters;
  std::set<uint32_t> colours;
  for (Distro d : AllDistros()) {
    SCOPED_TRACE(std::string(ImageName(d)));
    std::optional<Badge> b = BadgeOfImage(ImageName(d));
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(b->letters.empty());
    letters.emplace(b->letters);
    colours.insert(b->rgb);
  }
  EXPECT_EQ(letters.size(), AllDistros().size());
  EXPECT_EQ(colours.size(), AllDistros().size());
  EXPECT_EQ(BadgeOfImage("debian"), (Badge{"D", 0xa80030}));
  EXPECT_EQ(BadgeOfImage("ubuntu"), (Badge{"U", 0xe95420}));
  EXPECT_EQ(BadgeOfImage("docker"), std::nullopt);
  EXPECT_EQ(BadgeOfImage("Debian"), std::nullopt);
}

TEST(Catalogue, VersionsHash) {
  DistroVersion a{"8", "8"}, b{"8", "8 (x)"};
  EXPECT_NE(a, b);
  EXPECT_NE(std::hash<DistroVersion>()(a), std::hash<DistroVersion>()(b));
}

}  // namespace
}  // namespace app::catalogue
