// Hands arbitrary bytes to the UI-event decoder. Every input must give either a document or an
// error, never a crash; a decoded document must encode and decode back to itself. The direct
// reader and the Json path must agree: what the direct reader decodes, Json decodes to the same
// values, and the decoder's outcome (value or error text) is the Json path's, also with its
// lists read in small parts on the decoding pool.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/keycase/keycase.h"
#include "app/state/uievent/uievent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace jf = base::jsonfield;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<app::UIEvent> e = app::DecodeUIEvent(text);
  app::UIEvent via_json, alone;
  base::Status json =
      jf::Parse(text, via_json, app::kMaxUIEventBytes, {.rules = app::keycase::kReadRules});
  bool taken = jf::TryParseDirect(text, alone, app::kMaxUIEventBytes, app::keycase::kReadRules);
  if (taken && (!json || jf::EncodeText(alone) != jf::EncodeText(via_json))) __builtin_trap();
  if (static_cast<bool>(e) != static_cast<bool>(json)) __builtin_trap();
  if (!e) {
    if (e.error().message().empty() || e.error().message() != json.error().message()) {
      __builtin_trap();
    }
    base::Result<app::UIEvent> split = app::DecodeUIEvent(text, {&app::UIEventDecodePool(), 16});
    if (split || split.error().message() != e.error().message()) __builtin_trap();
    return 0;
  }
  if (jf::EncodeText(*e) != jf::EncodeText(via_json)) __builtin_trap();
  // Lists cut into parts of a few bytes on the decoding pool read the same.
  base::Result<app::UIEvent> split = app::DecodeUIEvent(text, {&app::UIEventDecodePool(), 16});
  if (!split || !(*split == *e)) __builtin_trap();
  // What the record tables write, they read back to the same values.
  base::Result<app::UIEvent> again = app::DecodeUIEvent(jf::EncodeText(*e));
  if (!again || !(*again == *e)) __builtin_trap();
  return 0;
}
