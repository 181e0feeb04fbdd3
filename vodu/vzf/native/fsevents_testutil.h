// File: vodu/vzf/native/fsevents_testutil.h
//
// For tests only: a decoder of file-change messages written from the message layout alone
// (not from the encoder), and helpers to run shell commands as another process, so that a
// stream that ignores its own process still sees them.
#ifndef TAMS_VODU_VZF_NATIVE_FSEVENTS_TESTUTIL_H_
#define TAMS_VODU_VZF_NATIVE_FSEVENTS_TESTUTIL_H_

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vodu::vzf::native::testing {

struct DecodedEntry {
  uint32_t flags;
  std::string path;
};

// The entries of one whole message; nullopt (and `*why`) when it is not exactly one valid
// message: total size, length field, kind, count, descriptors, NUL terminators, no extra bytes.
inline std::optional<std::vector<DecodedEntry>> DecodeMessage(const std::string& m,
                                                              std::string* why = nullptr) {
  auto fail = [&](const char* w) -> std::optional<std::vector<DecodedEntry>> {
    if (why) *why = w;
    return std::nullopt;
  };
  auto u = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= uint64_t{static_cast<uint8_t>(m[at + i])} << (8 * i);
    return v;
  };
  if (m.size() < 16) return fail("short header");
  if (u(0, 4) + 8 != m.size()) return fail("length field");
  if (u(4, 4) != 1) return fail("kind");
  const uint64_t n = u(8, 8);
  if (n > (m.size() - 16) / 9) return fail("count");
  size_t names = 16 + 8 * n;
  std::vector<DecodedEntry> out;
  for (uint64_t i = 0; i < n; i++) {
    const uint32_t flags = static_cast<uint32_t>(u(16 + 8 * i, 4));
    const uint64_t len = u(16 + 8 * i + 4, 4);
    if (flags & ~0x3fu) return fail("high flag bits");
    if (names + len >= m.size() || m[names + len] != '\0') return fail("path bounds");
    std::string path = m.substr(names, len);
    if (path.find('\0') != std::string::npos) return fail("NUL inside a path");
    out.push_back({flags, std::move(path)});
    names += len + 1;
  }
  if (names != m.size()) return fail("trailing bytes");
  return out;
}

// Runs `script` with /bin/sh in a child process; true on exit status 0.
inline bool Sh(const std::string& script) {
  std::string cmd = "/bin/sh -c '" + script + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace vodu::vzf::native::testing

#endif  // TAMS_VODU_VZF_NATIVE_FSEVENTS_TESTUTIL_H_
