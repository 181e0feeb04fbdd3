// File: privhelper/embedded.h
//
// The helper's configuration lives inside its executable, in ELF sections written at link time:
//
//   .tamsider.info  JSON: {"CFBundleIdentifier", "CFBundleVersion", "LSMinimumSystemVersion",
//                   "SMAuthorizedClients": [absolute paths of the executables it serves]}
//   .tamsider.unit  the systemd socket unit's text, a NUL, the service unit's text, a NUL
//   .tamsider.key   the 32-byte Ed25519 public key that signs builds of the helper
//
//   base::Result<std::string> bytes = ReadFile("/proc/self/exe");
//   base::Result<std::string> info = ElfSection(*bytes, kInfoSection);
//   base::Result<InfoPlist> plist = DecodeInfoPlist(*info);
//
// ElfSection reads 64-bit little-endian ELF files only (this machine's kind), takes the bytes
// it is given and never reads past them; a file that is not such an executable, or lacks the
// section, is an error. Sections are returned without a trailing NUL.
#ifndef TAMS_PRIVHELPER_EMBEDDED_H_
#define TAMS_PRIVHELPER_EMBEDDED_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace privhelper {

inline constexpr char kInfoSection[] = ".tamsider.info";
inline constexpr char kUnitSection[] = ".tamsider.unit";
inline constexpr char kKeySection[] = ".tamsider.key";

// The whole file, read through one descriptor, at most `limit` bytes.
base::Result<std::string> ReadFile(const std::string& path, size_t limit = 256 << 20);

// The section's bytes (trailing NULs dropped): the text sections.
base::Result<std::string> ElfSection(std::string_view elf, std::string_view name);
// The section's bytes as they stand: the key, whose last bytes may be zero.
base::Result<std::string> ElfSectionBytes(std::string_view elf, std::string_view name);
// The ELF header's e_machine.
base::Result<uint16_t> ElfMachine(std::string_view elf);

struct BundleVersion {
  std::string text;
  uint64_t major = 0, minor = 0, patch = 0;
};
// "4", "4.1", "4.1.2.9" (first three parts); error "<text> is not a valid build number".
base::Result<BundleVersion> ParseBundleVersion(std::string_view text);
// <0, 0, >0 by major, minor, patch.
int CompareVersions(const BundleVersion& a, const BundleVersion& b);

struct InfoPlist {
  std::vector<std::string> authorized_clients;
  BundleVersion version;
  std::string bundle_identifier;
};
// All three keys are required.
base::Result<InfoPlist> DecodeInfoPlist(std::string_view json_text);

}  // namespace privhelper

#endif  // TAMS_PRIVHELPER_EMBEDDED_H_
