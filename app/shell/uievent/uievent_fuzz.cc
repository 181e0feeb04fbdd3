// Hands arbitrary bytes to the UI-event decoder. Every input must give either a document or an
// error, never a crash; a decoded document must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/uievent/uievent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<app::UIEvent> e = app::DecodeUIEvent(text);
  if (!e) {
    if (e.error().message().empty()) __builtin_trap();
    return 0;
  }
  // What the record tables write, they read back to the same values.
  base::Result<app::UIEvent> again = app::DecodeUIEvent(base::jsonfield::EncodeText(*e));
  if (!again || !(*again == *e)) __builtin_trap();
  return 0;
}
