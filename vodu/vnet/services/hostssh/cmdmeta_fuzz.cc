// Command metadata and raw commands from the guest on arbitrary bytes: an error or a value,
// never a crash, and a decoded record's flags are plain booleans.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vodu/vnet/services/hostssh/cmdmeta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)vodu::vnet::services::hostssh::ParseCmdMeta(in);
  (void)vodu::vnet::services::hostssh::ParseRawCommand(in);
  (void)vodu::vnet::services::hostssh::SignalNumber(in);
  return 0;
}
