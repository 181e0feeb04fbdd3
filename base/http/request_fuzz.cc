// Feeds arbitrary bytes to the server's request reader, in slices whose sizes come from the
// input, and reads every head and body it finds. Whatever the bytes, reading must end with a
// clean result or an error, never a crash, a hang or a read past the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/message_reader.h"
#include "base/http/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 32;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  base::http::testing::ScriptStream s(input, step);
  base::http::MessageReader r(s, base::http::MessageReader::Kind::kRequest,
                              {.max_head_bytes = 4096});
  for (int messages = 0; messages < 64; ++messages) {
    auto head = r.ReadHead(base::http::Deadline::None());
    if (!head) break;
    auto body = base::http::ReadAll(r, 1 << 20);
    if (!body) break;
    if (head->content_length && body->size() != *head->content_length) __builtin_trap();
    if (head->upgrade) break;
  }
  return 0;
}
