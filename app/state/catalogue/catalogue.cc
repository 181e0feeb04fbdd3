#include "app/state/catalogue/catalogue.h"

#include <array>

namespace app::catalogue {
namespace {

struct Entry {
  std::string_view id, display, image;
  std::span<const DistroVersion> versions;
};

constexpr DistroVersion kAlma[] = {{"8", "8"}, {"9", "9"}};
constexpr DistroVersion kAlpine[] = {
    {"edge", "edge"}, {"3.15", "3.15"}, {"3.16", "3.16"}, {"3.17", "3.17"}, {"3.18", "3.18"}};
constexpr DistroVersion kLatest[] = {{"current", "Latest"}};
constexpr DistroVersion kCentos[] = {{"8-Stream", "8 (Stream)"}, {"9-Stream", "9 (Stream)"}};
// The releases the guest's build makes templates of (assets/build-guest.sh).
constexpr DistroVersion kDebian[] = {{"bookworm", "12 (Bookworm)"}, {"trixie", "13 (Trixie)"}};
constexpr DistroVersion kDevuan[] = {
    {"beowulf", "Beowulf"}, {"chimaera", "Chimaera"}, {"daedalus", "Daedalus"}};
constexpr DistroVersion kFedora[] = {{"37", "37"}, {"38", "38"}};
constexpr DistroVersion kNixos[] = {{"22.11", "22.11"}, {"23.05", "23.05"}};
constexpr DistroVersion kOpenEuler[] = {{"20.03", "20.03"}, {"22.03", "22.03"}, {"23.03", "23.03"}};
constexpr DistroVersion kOpenSuse[] = {
    {"tumbleweed", "Tumbleweed"}, {"15.4", "15.4"}, {"15.5", "15.5"}};
constexpr DistroVersion kEightNine[] = {{"8", "8"}, {"9", "9"}};
constexpr DistroVersion kUbuntu[] = {{"bionic", "18.04 LTS (Bionic Beaver)"},
                                     {"focal", "20.04 LTS (Focal Fossa)"},
                                     {"jammy", "22.04 LTS (Jammy Jellyfish)"},
                                     {"lunar", "23.04 (Lunar Lobster)"}};

constexpr Entry kEntries[] = {
    {"alma", "Alma", "almalinux", kAlma},
    {"alpine", "Alpine", "alpine", kAlpine},
    {"arch", "Arch", "archlinux", kLatest},
    {"centos", "CentOS", "centos", kCentos},
    {"debian", "Debian", "debian", kDebian},
    {"devuan", "Devuan", "devuan", kDevuan},
    {"fedora", "Fedora", "fedora", kFedora},
    {"gentoo", "Gentoo", "gentoo", kLatest},
    {"kali", "Kali", "kali", kLatest},
    {"nixos", "NixOS", "nixos", kNixos},
    {"openeuler", "openEuler", "openeuler", kOpenEuler},
    {"opensuse", "OpenSUSE", "opensuse", kOpenSuse},
    {"oracle", "Oracle", "oracle", kEightNine},
    {"rocky", "Rocky", "rockylinux", kEightNine},
    {"ubuntu", "Ubuntu", "ubuntu", kUbuntu},
    {"void", "Void", "voidlinux", kLatest},
};

constexpr std::array<Distro, 16> kAll = {
    Distro::alma,   Distro::alpine, Distro::arch,      Distro::centos,
    Distro::debian, Distro::devuan, Distro::fedora,    Distro::gentoo,
    Distro::kali,   Distro::nixos,  Distro::openeuler, Distro::opensuse,
    Distro::oracle, Distro::rocky,  Distro::ubuntu,    Distro::void_};

const Entry& Of(Distro d) { return kEntries[static_cast<size_t>(d)]; }

}  // namespace

std::span<const Distro> AllDistros() { return kAll; }

std::optional<Distro> DistroFromId(std::string_view id) {
  for (Distro d : kAll) {
    if (Of(d).id == id) return d;
  }
  return std::nullopt;
}

std::string_view Identifier(Distro d) { return Of(d).id; }
std::string_view DisplayName(Distro d) { return Of(d).display; }
std::string_view ImageName(Distro d) { return Of(d).image; }
std::span<const DistroVersion> Versions(Distro d) { return Of(d).versions; }
const DistroVersion& DefaultVersion(Distro d) { return Of(d).versions.back(); }

bool Available(Distro d) { return d == Distro::debian; }

std::string_view UnavailableReason(Distro d) {
  if (Available(d)) return {};
  return "This build makes Debian machines only (12 Bookworm and 13 Trixie).";
}

Distro DefaultDistro() { return Distro::debian; }

std::optional<Badge> BadgeOfImage(std::string_view image) {
  // In catalogue order; the colours are the families' own.
  static constexpr std::pair<std::string_view, Badge> kBadges[] = {
      {"almalinux", {"Al", 0x0f4266}}, {"alpine", {"Ap", 0x0d597f}},
      {"archlinux", {"Ar", 0x1793d1}}, {"centos", {"C", 0x262577}},
      {"debian", {"D", 0xa80030}},     {"devuan", {"Dv", 0x4e4b5c}},
      {"fedora", {"F", 0x51a2da}},     {"gentoo", {"G", 0x54487a}},
      {"kali", {"K", 0x367bf0}},       {"nixos", {"N", 0x5277c3}},
      {"openeuler", {"E", 0x002fa7}},  {"opensuse", {"S", 0x73ba25}},
      {"oracle", {"O", 0xc74634}},     {"rockylinux", {"R", 0x10b981}},
      {"ubuntu", {"U", 0xe95420}},     {"voidlinux", {"V", 0x478061}},
  };
  for (const auto& [name, badge] : kBadges) {
    if (name == image) return badge;
  }
  return std::nullopt;
}

}  // namespace app::catalogue
