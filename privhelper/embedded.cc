/*
 * Reads a file into memory, finds named sections in its ELF image, and turns embedded JSON and
 * version text into structs. A section lookup starts from the checked header, goes through the
 * section name table to the matching section header, and copies the contents out. Offsets and
 * sizes come from the file itself, so they are compared with the image size before use. Nothing is
 * kept between calls, and bad input comes back as an error value.
 */
#include "privhelper/embedded.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fd.h"

namespace privhelper {
namespace {

base::Error NotElf(std::string_view why) {
  return base::Error(base::ErrorKind::kInvalidArgument,
                     "not a 64-bit ELF executable: " + std::string(why));
}

template <class T>
bool ReadAt(std::string_view elf, uint64_t off, T* out) {
  // The offset is tested first so that the subtraction cannot wrap. With 100 bytes and offset 40,
  // 60 remain, too few for a 64-byte header.
  if (off > elf.size() || elf.size() - off < sizeof(T)) return false;
  // Copying avoids reading through a misaligned pointer, as file offsets need not suit T.
  std::memcpy(out, elf.data() + off, sizeof(T));
  return true;
}

base::Result<Elf64_Ehdr> Header(std::string_view elf) {
  Elf64_Ehdr eh;
  if (!ReadAt(elf, 0, &eh)) return NotElf("too short");
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return NotElf("bad magic");
  // Fields are used as copied, without byte swapping, so the file's layout has to match the
  // structs.
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    return NotElf("not 64-bit little-endian");
  }
  // Position-independent executables carry ET_DYN, so both types pass.
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return NotElf("not an executable");
  return eh;
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path, size_t limit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno, "open " + path);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(errno, "read " + path);
    if (n == 0) break;
    // Tested before appending, so the result never exceeds the limit: with 4096, a file of exactly
    // 4096 bytes passes and one of 4097 fails.
    if (out.size() + static_cast<size_t>(n) > limit) {
      return base::Error(base::ErrorKind::kInvalidArgument, "read " + path + ": file too large");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<uint16_t> ElfMachine(std::string_view elf) {
  TAMS_ASSIGN_OR_RETURN(Elf64_Ehdr eh, Header(elf));
  return eh.e_machine;
}

base::Result<std::string> ElfSection(std::string_view elf, std::string_view name) {
  // Only NULs at the end are dropped. The one between the two unit texts stays, and Install splits
  // there.
  TAMS_ASSIGN_OR_RETURN(std::string data, ElfSectionBytes(elf, name));
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

base::Result<std::string> ElfSectionBytes(std::string_view elf, std::string_view name) {
  TAMS_ASSIGN_OR_RETURN(Elf64_Ehdr eh, Header(elf));
  if (eh.e_shentsize != sizeof(Elf64_Shdr)) return NotElf("bad section header size");
  // This also refuses a file with no section headers, since no index is below zero.
  if (eh.e_shstrndx >= eh.e_shnum) return NotElf("bad section name table index");
  Elf64_Shdr names;
  if (!ReadAt(elf, eh.e_shoff + uint64_t{eh.e_shstrndx} * sizeof(Elf64_Shdr), &names)) {
    return NotElf("section headers out of bounds");
  }
  // Needed before substr, which throws on an offset past the end and silently shortens an
  // excessive length.
  if (names.sh_offset > elf.size() || elf.size() - names.sh_offset < names.sh_size) {
    return NotElf("section names out of bounds");
  }
  std::string_view strtab = elf.substr(names.sh_offset, names.sh_size);
  for (uint16_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!ReadAt(elf, eh.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr), &sh)) {
      return NotElf("section headers out of bounds");
    }
    // A bad name offset rules out this section only; the search goes on.
    if (sh.sh_name >= strtab.size()) continue;
    std::string_view n = strtab.substr(sh.sh_name);
    n = n.substr(0, n.find('\0'));
    if (n != name) continue;
    // Such a section occupies no file space, so its offset and size describe no bytes here.
    if (sh.sh_type == SHT_NOBITS) return NotElf("section has no contents");
    if (sh.sh_offset > elf.size() || elf.size() - sh.sh_offset < sh.sh_size) {
      return NotElf("section out of bounds");
    }
    return std::string(elf.substr(sh.sh_offset, sh.sh_size));
  }
  return base::Error(base::ErrorKind::kNotFound, "section " + std::string(name) + " not found");
}

base::Result<BundleVersion> ParseBundleVersion(std::string_view text) {
  BundleVersion v;
  v.text = std::string(text);
  base::Error bad(base::ErrorKind::kInvalidArgument, v.text + " is not a valid build number");
  // The empty test comes first because front and back need at least one character.
  if (text.empty() || text.front() == '.' || text.back() == '.') return bad;
  uint64_t parts[3] = {0, 0, 0};
  size_t index = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return bad;
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return bad;
      // Leaves room for any next digit: the largest part accepted is 18446744073709551609.
      if (n > (UINT64_MAX - 9) / 10) return bad;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (index < 3) parts[index] = n;
    ++index;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  return v;
}

int CompareVersions(const BundleVersion& a, const BundleVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return 0;
}

base::Result<InfoPlist> DecodeInfoPlist(std::string_view json_text) {
  using nlohmann::json;
  // The final false turns off exceptions; malformed text yields a discarded value instead.
  json j = json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Error(base::ErrorKind::kInvalidArgument, "info: not a JSON object");
  }
  InfoPlist p;
  auto clients = j.find("SMAuthorizedClients");
  if (clients == j.end() || !clients->is_array()) {
    return base::Error(base::ErrorKind::kInvalidArgument, "info: missing SMAuthorizedClients");
  }
  // One entry of another type fails the whole decode, while an empty array is accepted.
  for (const json& c : *clients) {
    if (!c.is_string()) {
      return base::Error(base::ErrorKind::kInvalidArgument,
                         "info: SMAuthorizedClients entry is not a string");
    }
    p.authorized_clients.push_back(c.get<std::string>());
  }
  auto version = j.find("CFBundleVersion");
  if (version == j.end() || !version->is_string()) {
    return base::Error(base::ErrorKind::kInvalidArgument, "info: missing CFBundleVersion");
  }
  TAMS_ASSIGN_OR_RETURN(p.version, ParseBundleVersion(version->get<std::string>()));
  auto id = j.find("CFBundleIdentifier");
  if (id == j.end() || !id->is_string()) {
    return base::Error(base::ErrorKind::kInvalidArgument, "info: missing CFBundleIdentifier");
  }
  p.bundle_identifier = id->get<std::string>();
  return p;
}

}  // namespace privhelper
