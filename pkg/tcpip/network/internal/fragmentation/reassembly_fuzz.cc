// Fuzzes the reassembly table with fragment sequences: every 5 input bytes are one fragment
// (id, offset in 8-byte blocks, length, flags). After each fragment the table must stay within
// its memory limit; a completed packet must hold exactly the bytes its fragments carried; at the
// end every packet reference must have been returned.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pkg/tcpip/network/internal/fragmentation/fragmentation.h"

using pkg::tcpip::network::internal::fragmentation::Fragmentation;
using pkg::tcpip::stack::PacketBuffer;

namespace {

std::atomic<int> live{0};

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pkg::tcpip::FakeClock clock;
  {
    // A small table so that eviction runs often.
    Fragmentation f(8, 64 * 1024, 48 * 1024, std::chrono::seconds(30), &clock, nullptr);
    for (size_t i = 0; i + 5 <= size; i += 5) {
      const uint32_t id = data[i] % 4;
      const int first = ((data[i + 1] << 8 | data[i + 2]) % 8192) * 8;
      int len = data[i + 3] * 8 + (data[i + 4] & 7);
      if (len == 0) len = 8;
      if (first + len > 65536) len = 65536 - first;
      const bool more = (data[i + 4] & 0x80) != 0;
      if (data[i + 4] & 0x40) clock.Advance(std::chrono::seconds(7));
      std::vector<uint8_t> bytes(static_cast<size_t>(len));
      for (int k = 0; k < len; k++) bytes[static_cast<size_t>(k)] = static_cast<uint8_t>(first + k);
      live++;
      PacketBuffer* p = pkg::tcpip::stack::NewPacketBuffer(
          {.Payload = pkg::buffer::Buffer::MakeWithData(bytes), .OnRelease = [] { live--; }});
      auto r = f.Process({{}, {}, id, 17}, static_cast<uint16_t>(first),
                         static_cast<uint16_t>(first + len - 1), more, 17, p);
      p->DecRef();
      Require(f.MemSizeForTesting() <= 64 * 1024);
      if (r.done) {
        // Reassembled bytes are the offsets themselves, modulo 256.
        int off = 0;
        for (auto s : r.pkt->AsSlices()) {
          for (uint8_t b : s) Require(b == static_cast<uint8_t>(off++));
        }
        Require(off == r.pkt->Data().Size());
        r.pkt->DecRef();
      }
    }
  }
  Require(live.load() == 0);
  return 0;
}
