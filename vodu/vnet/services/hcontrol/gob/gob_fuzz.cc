// Fuzz harness of the gob decoder: any bytes, as a stream, through MessageLength and
// DecodeMessage with small limits, each value then matched against the request header's shape
// and re-encoded. Nothing may crash, read out of bounds or grow beyond the limits.
#include <cstddef>
#include <cstdint>

#include "vodu/vnet/services/hcontrol/gob/gob.h"
#include "vodu/vnet/services/hcontrol/gob/rpc.h"

using namespace vodu::vnet::services::hcsrv::gob;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decoder dec({.max_message = 1 << 16, .max_depth = 16, .max_types = 64, .max_values = 4096});
  Encoder enc;
  Decoder back;  // reads what `enc` writes, as one stream
  while (size > 0) {
    size_t header = 0;
    auto n = dec.MessageLength(data, size, &header);
    if (!n || !*n || header + **n > size) break;
    auto v = dec.DecodeMessage(data + header, **n);
    if (!v) break;
    if (*v) {
      (void)ToRequest(**v);
      auto re = enc.Encode(**v);
      if (re) {
        // What we wrote decodes to what we read.
        const auto* p = reinterpret_cast<const uint8_t*>(re->data());
        size_t left = re->size();
        while (left > 0) {
          size_t h = 0;
          auto m = back.MessageLength(p, left, &h);
          if (!m || !*m || h + **m > left) __builtin_trap();
          auto got = back.DecodeMessage(p + h, **m);
          if (!got) __builtin_trap();
          if (*got && !(**got == **v)) __builtin_trap();
          p += h + **m;
          left -= h + **m;
        }
      }
    }
    data += header + **n;
    size -= header + **n;
  }
  return 0;
}
