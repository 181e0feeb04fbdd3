// Differential fuzzing of Buffer against a flat byte vector: each input byte pair picks an
// operation and its argument; after every operation the buffer must hold the model's bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pkg/buffer/buffer.h"

using pkg::buffer::Buffer;
using pkg::buffer::NewView;
using pkg::buffer::NewViewWithData;
using pkg::buffer::View;

namespace {

// Aborting makes a mismatch a crash the fuzzing engine records, and unlike assert it stays active
// when NDEBUG is defined.
void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Buffer b, c;
  std::vector<uint8_t> m, mc;
  uint8_t fill = 0;
  // Testing i + 1 < size drops an odd last byte and stays correct for size 0, where size - 1 would
  // wrap.
  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t op = data[i] % 10;
    // The top bit of the operation byte scales the argument, so it can reach 255 * 37 = 9435. For
    // example, bytes 130 and 10 select operation 0 with 370 bytes.
    const size_t arg = static_cast<size_t>(data[i + 1]) * (data[i] & 0x80 ? 37 : 1);
    switch (op) {
      case 0: {
        std::vector<uint8_t> d(arg, fill++);
        // The view gets 0 to 15 bytes of capacity beyond its data, so a later Append may find room
        // to fold into.
        View* v = NewView(static_cast<int64_t>(arg + (data[i] >> 4)));
        v->Write(d);
        b.Append(v);
        m.insert(m.end(), d.begin(), d.end());
        break;
      }
      case 1: {
        std::vector<uint8_t> d(arg % 70, fill++);
        b.Prepend(NewViewWithData(d));
        m.insert(m.begin(), d.begin(), d.end());
        break;
      }
      case 2:
        b.TrimFront(static_cast<int64_t>(arg));
        m.erase(m.begin(), m.begin() + static_cast<long>(std::min(arg, m.size())));
        break;
      case 3:
        b.Truncate(static_cast<int64_t>(arg));
        if (arg < m.size()) m.resize(arg);
        break;
      case 4: {
        // The modulus lets off equal m.size(), where a zero length must still succeed and a longer
        // one must fail.
        const size_t off = arg % (m.size() + 1);
        const size_t len = data[i] >> 3;
        auto got = b.PullUp(static_cast<int64_t>(off), static_cast<int64_t>(len));
        Require(got.has_value() == (len == 0 || off + len <= m.size()));
        if (got && len > 0) {
          for (size_t k = 0; k < len; k++) Require((*got)[k] == m[off + k]);
        }
        break;
      }
      case 5:
        // From here b and c share chunks, so a write through one that skipped the copy would show
        // up in the other's comparison below.
        c = b.Clone();
        mc = m;
        break;
      case 6: {
        std::vector<uint8_t> d(arg % 50, fill++);
        c.Append(NewViewWithData(d));
        mc.insert(mc.end(), d.begin(), d.end());
        c.Prepend(NewViewWithData(d));
        mc.insert(mc.begin(), d.begin(), d.end());
        break;
      }
      case 7:
        b.Merge(&c);
        m.insert(m.end(), mc.begin(), mc.end());
        mc.clear();
        break;
      case 8:
        b.GrowTo(static_cast<int64_t>(m.size() + arg % 100), true);
        m.resize(m.size() + arg % 100, 0);
        break;
      case 9: {
        std::vector<uint8_t> out(arg);
        // Offsets run up to one past the end, where the read must return zero bytes.
        const size_t off = data[i] % (m.size() + 2);
        auto r = b.ReadAt(out, static_cast<int64_t>(off));
        const size_t want = off >= m.size() ? 0 : std::min(arg, m.size() - off);
        Require(r.n == want);
        break;
      }
    }
    Require(b.CheckInvariantsForTesting() && c.CheckInvariantsForTesting());
    Require(b.Flatten() == m && c.Flatten() == mc);
  }
  return 0;
}
