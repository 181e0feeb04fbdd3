// Fuzzes the readers of the configuration and state files and the proxy URL parser: no input
// may crash them, a decoded configuration must survive an encode/decode round trip, and the
// redacted form of a URL with credentials keeps only the placeholder as user information.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nlohmann/json.hpp"
#include "vodu/vmconfig/proxyurl.h"
#include "vodu/vmconfig/vmconfig.h"
#include "vodu/vmconfig/vmstate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  using namespace vodu::vmconfig;

  VmConfig c = DefaultsFor(16ull << 30, 8);
  if (DecodeOnto(text, &c)) {
    nlohmann::json j = base::jsonfield::Encode(c);
    VmConfig again = DefaultsFor(1ull << 30, 1);
    if (!DecodeJsonOnto(j, &again) || !(again == c)) __builtin_trap();
  }
  VoduState s;
  if (DecodeStateOnto(text, &s)) (void)Validate(s);

  (void)ParseURL(text);
  std::string red = RedactProxyURL(text);
  if (HasCredentials(text) && !HasCredentials(red)) __builtin_trap();
  if (HasCredentials(text)) {
    // The redacted authority's user information is exactly the placeholder.
    size_t at = red.find("//") + 2;
    size_t end = red.find_first_of("/?#", at);
    std::string authority = red.substr(at, end == std::string::npos ? end : end - at);
    if (authority.substr(0, authority.rfind('@')) != "xxxxx") __builtin_trap();
  }
  return 0;
}
