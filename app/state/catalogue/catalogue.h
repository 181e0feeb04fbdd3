// File: app/state/catalogue/catalogue.h
//
// The fixed catalogue of Linux distributions the creation forms offer: sixteen distributions
// in picker order, each with its identifier, display name, image name (what a "Create"
// request sends as `distro`) and versions (the last is the default). The guest makes Debian
// machines only, of the releases its build takes from Debian's archive (bookworm and trixie):
// Debian lists exactly those, and every other distribution is marked not available, with the
// reason the pickers show.
//
//   for (Distro d : AllDistros()) AddItem(DisplayName(d), Available(d));
//   std::optional<Distro> d = DistroFromId("debian");
//   DefaultVersion(*d).key;           // "trixie"
//   UnavailableReason(Distro::ubuntu);  // "This build makes Debian machines only ..."
//
// The catalogue is compiled in; the lists are constant.
//
// Thread safety: constant data.
#ifndef TAMS_APP_STATE_CATALOGUE_CATALOGUE_H_
#define TAMS_APP_STATE_CATALOGUE_CATALOGUE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace app::catalogue {

enum class Distro : uint8_t {
  alma,
  alpine,
  arch,
  centos,
  debian,
  devuan,
  fedora,
  gentoo,
  kali,
  nixos,
  openeuler,
  opensuse,
  oracle,
  rocky,
  ubuntu,
  void_,  // identifier "void"
};

struct DistroVersion {
  std::string_view key;           // sent as `version` of the image
  std::string_view friendlyName;  // what the version picker shows
  bool operator==(const DistroVersion&) const = default;
};

// The sixteen distributions in picker order.
std::span<const Distro> AllDistros();
// The distribution whose identifier is exactly `id` (case-sensitive, no trimming).
std::optional<Distro> DistroFromId(std::string_view id);
std::string_view Identifier(Distro d);
std::string_view DisplayName(Distro d);
std::string_view ImageName(Distro d);
std::span<const DistroVersion> Versions(Distro d);
const DistroVersion& DefaultVersion(Distro d);
// Whether the guest makes machines of `d`; where not, the reason (empty where it does).
bool Available(Distro d);
std::string_view UnavailableReason(Distro d);
// The distribution a new machine starts from: the first available one, Debian.
Distro DefaultDistro();

// A distribution family's badge: one or two letters on a disc of the family's colour.
struct Badge {
  std::string_view letters;
  uint32_t rgb = 0;  // 0xRRGGBB
  bool operator==(const Badge&) const = default;
};
// The badge of a machine's image name ("debian", "almalinux", ...); nothing for a name of no
// family the catalogue knows.
std::optional<Badge> BadgeOfImage(std::string_view image);

}  // namespace app::catalogue

template <>
struct std::hash<app::catalogue::DistroVersion> {
  size_t operator()(const app::catalogue::DistroVersion& v) const {
    return std::hash<std::string_view>()(v.key) * 31 +
           std::hash<std::string_view>()(v.friendlyName);
  }
};

#endif  // TAMS_APP_STATE_CATALOGUE_CATALOGUE_H_
