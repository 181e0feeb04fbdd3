#include "pkg/buffer/buffer_state.h"

#include <cstdint>
#include <mutex>
#include <vector>

using pkg::buffer::Buffer;
using pkg::state::Sink;
using pkg::state::Source;

TAMS_STATE_DEFINE(Buffer, b) {
  b.Name("pkg/buffer.Buffer").Slot<std::vector<uint8_t>>("data").Slot<int64_t>("size");
  b.Save([](Sink& s, const Buffer& buf) {
    s.SaveValue(0, buf.Flatten());
    s.SaveValue(1, buf.Size());
  });
  b.Load([](Source& s, Buffer& buf) {
    int64_t size = 0;
    s.Load(1, &size);  // replaced by the size of the rebuilt buffer
    s.LoadValue<std::vector<uint8_t>>(
        0, [&buf](std::vector<uint8_t> data) { buf = Buffer::MakeWithData(data); });
  });
}

namespace pkg::buffer {

void RegisterStateTypes() {
  static std::once_flag once;
  std::call_once(once, [] { pkg::state::Register<Buffer>(); });
}

}  // namespace pkg::buffer
