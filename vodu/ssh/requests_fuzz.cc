// The decoders of session-request payloads and the host server's command metadata on arbitrary
// bytes: no crash, no read past the input, and what decodes encodes back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vodu/ssh/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto modes = vodu::ssh::ParseTerminalModes(in)) {
    auto again = vodu::ssh::ParseTerminalModes(vodu::ssh::EncodeTerminalModes(*modes));
    if (!again || *again != *modes) std::abort();
  }
  if (auto pty = vodu::ssh::ParsePtyRequest(in)) {
    auto again = vodu::ssh::ParsePtyRequest(vodu::ssh::EncodePtyRequest(*pty));
    if (!again || *again != *pty) std::abort();
  }
  if (auto w = vodu::ssh::ParseWinchRequest(in)) {
    if (w->Width == 0 || w->Height == 0) std::abort();
  }
  (void)vodu::ssh::ParseEnvRequest(in);
  (void)vodu::ssh::ParseStringRequest(in);
  return 0;
}
