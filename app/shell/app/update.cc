/*
 * Gives an installation a lasting random identifier, derives its feed bucket from that, and runs
 * the hook that precedes a relaunch. GetInstallId ties the UUID functions together: it parses the
 * stored text and, failing that, makes a new identifier, formats it and stores it. Bucket depends
 * on nothing but the identifier, so an installation keeps its bucket as long as the file keeps its
 * UUID.
 */
#include "app/shell/app/update.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "app/shell/process/process.h"

namespace app::shell::app {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::optional<Uuid> ParseUuid(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  Uuid id{};
  size_t j = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Reading i + 1 stays in range because each group has an even number of digits: a pair never
    // straddles a dash, and the last one starts at 34.
    int hi = Hex(text[i]), lo = Hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[j++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

std::string FormatUuid(const Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    // Counted in bytes, not characters: four bytes make the first eight digits, then two bytes for
    // each group of four.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id[i] >> 4]);
    out.push_back(kDigits[id[i] & 15]);
  }
  return out;
}

Uuid NewRandomUuid() {
  Uuid id{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on from what it has got.
  while (got < id.size()) {
    ssize_t n = getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Fills only the bytes still missing; those already received are kept.
      std::random_device rd;
      for (; got < id.size(); ++got) id[got] = static_cast<uint8_t>(rd());
      break;
    }
    got += static_cast<size_t>(n);
  }
  // Sets the version in the high half of byte 6 (0xab becomes 0x4b) and the variant in the top two
  // bits of byte 8 (0xff becomes 0xbf).
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

Uuid GetInstallId(const std::string& path, const std::function<void(const std::string&)>& log) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string text(4096, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      // A file shorter than the buffer makes read fail, yet gcount still tells how much arrived;
      // without the cut the zero bytes would spoil the parse.
      text.resize(static_cast<size_t>(in.gcount()));
      if (std::optional<Uuid> id = ParseUuid(Trim(text))) return *id;
    }
  }
  Uuid id = NewRandomUuid();
  const std::string text = FormatUuid(id);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string err;
  if (fd < 0) {
    err = std::strerror(errno);
  } else {
    ssize_t n = write(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size())) err = n < 0 ? std::strerror(errno) : "short write";
    // close can report a write error late; an earlier error is kept, as it lies nearer the cause.
    if (close(fd) != 0 && err.empty()) err = std::strerror(errno);
  }
  if (!err.empty() && log) log("failed to write install ID: " + err);
  return id;
}

int Bucket(const Uuid& id) {
  // Each byte is widened before the shift, since an int could overflow at 24 bits. Bytes 00 00 01
  // 05 give 261, hence bucket 61.
  uint32_t v = static_cast<uint32_t>(id[0]) << 24 | static_cast<uint32_t>(id[1]) << 16 |
               static_cast<uint32_t>(id[2]) << 8 | static_cast<uint32_t>(id[3]);
  return static_cast<int>(v % 100);
}

std::string FeedUrl(const std::string& host, int bucket) {
  return host + "/amd64/appcast.xml?bucket=" + std::to_string(bucket);
}

// A set, so the setting "stable" yields one entry and not two.
std::set<std::string> AllowedChannels(const std::string& channel) { return {"stable", channel}; }

bool RunPostUpdateHook(const std::string& exeDir, const std::string& installPath) {
  const std::string hook = exeDir + "/hooks/_postupdate";
  struct stat st {};
  if (stat(hook.c_str(), &st) != 0) return false;  // no hook: the relaunch goes on without it
  // A result means that the hook ran, whatever its exit status; the error branch is for one that
  // could not be run.
  base::Result<process::ProcessResult> r = process::runProcess(hook, {installPath}, {});
  if (!r) {
    std::printf("Failed to run post-update script: %s\n", std::strerror(r.error().sys_errno()));
    std::fflush(stdout);
    return false;
  }
  std::fwrite(r->output.data(), 1, r->output.size(), stdout);  // what it wrote, both streams
  std::fflush(stdout);
  return true;
}

}  // namespace app::shell::app
