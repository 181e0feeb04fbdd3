// Feeds arbitrary datagrams to the NTP request path: decoding, the checks and the reply built
// from it. Whatever the bytes, it ends with a 48-byte reply or none; a reply always says
// version 4, mode 4, stratum 7, and echoes the request's transmit timestamp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/log.h"
#include "vodu/vnet/services/ntp/internal/ntpserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vodu::vnet::services::ntpserver;
  static bool quiet = [] {
    base::DefaultLogger().SetLevel(base::LogLevel::kPanic);
    return true;
  }();
  (void)quiet;
  if (size > kReadBufferSize) size = kReadBufferSize;
  const auto now = std::chrono::system_clock::now();
  auto out = Respond(std::span<const uint8_t>(data, size), now, now, "fuzz");
  if (!out) return 0;
  if (size < kHeaderSize || size >= kReadBufferSize) __builtin_trap();
  if ((*out)[0] != 0x24 || (*out)[1] != 7) __builtin_trap();
  for (int i = 0; i < 8; ++i) {
    if ((*out)[24 + i] != data[40 + i]) __builtin_trap();
  }
  return 0;
}
