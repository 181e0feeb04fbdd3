#include "app/state/catalogue/catalogue.h"

#include <gtest/gtest.h>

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
      {"debian",
       "Debian",
       "debian",
       {{"buster", "10 (Buster)"},
        {"bullseye", "11 (Bullseye)"},
        {"sid", "Sid (unstable)"},
        {"bookworm", "12 (Bookworm)"}}},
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
  EXPECT_EQ(DefaultVersion(Distro::debian).key, "bookworm");
  EXPECT_EQ(DefaultVersion(Distro::alpine).key, "3.18");
  EXPECT_EQ(DefaultVersion(Distro::fedora).key, "38");
  EXPECT_EQ(DefaultVersion(Distro::ubuntu).key, "lunar");
  for (Distro d : {Distro::arch, Distro::gentoo, Distro::kali, Distro::void_}) {
    ASSERT_EQ(Versions(d).size(), 1u);
    EXPECT_EQ(Versions(d)[0].friendlyName, "Latest");
  }
  DistroVersion a{"8", "8"}, b{"8", "8 (x)"};
  EXPECT_NE(a, b);
  EXPECT_NE(std::hash<DistroVersion>()(a), std::hash<DistroVersion>()(b));
}

}  // namespace
}  // namespace app::catalogue
