// Random sequences of buffer operations checked against a plain byte vector. Several buffers
// live at once and clone each other, so chunks are shared and every write has to copy first; in
// the threaded test the clones cross threads. Run it under ASan with pools off and under TSan with
// pools on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "pkg/buffer/buffer.h"

namespace pkg::buffer {
namespace {

using Bytes = std::vector<uint8_t>;

// Reference checksum: big-endian 16-bit words counted from off, with an odd last byte taken as the
// high half. Bytes 1, 2, 3 give 0x0102 + 0x0300 = 0x0402. Folding the carry after each word keeps
// s within 16 bits, so the final cast loses nothing. The result is not complemented.
uint16_t FlatSum(const Bytes& b, size_t off) {
  uint32_t s = 0;
  for (size_t i = off; i < b.size(); i += 2) {
    s += (b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    s = (s & 0xffff) + (s >> 16);
  }
  return static_cast<uint16_t>(s);
}

// Hands out at most step_ bytes per call, so the buffer under test has to cope with short reads.
// The end is reported by a separate call with zero bytes, never together with data. The vector is
// held by reference and must outlive the source, and step must be at least 1 for a read to make
// progress.
class SpanSource : public Reader {
 public:
  explicit SpanSource(const Bytes& d, size_t step) : d_(d), step_(step) {}
  IoResult Read(std::span<uint8_t> dst) override {
    if (pos_ == d_.size()) return {0, IoError::kEndOfData};
    const size_t n = std::min({dst.size(), d_.size() - pos_, step_});
    std::copy_n(d_.begin() + static_cast<long>(pos_), n, dst.begin());
    pos_ += n;
    return {static_cast<size_t>(n), IoError::kNone};
  }

 private:
  const Bytes& d_;
  size_t step_;
  size_t pos_ = 0;
};

class VecSink : public Writer {
 public:
  IoResult Write(std::span<const uint8_t> src) override {
    got.insert(got.end(), src.begin(), src.end());
    return {static_cast<size_t>(src.size()), IoError::kNone};
  }
  Bytes got;
};

// A buffer paired with the bytes it should hold. An operation that changes one must change the
// other before the next Check.
struct Slot {
  Buffer buf;
  Bytes model;
};

// Sizes near the class boundaries turn up the folding and growing paths.
size_t PickSize(std::mt19937_64& rng) {
  static const size_t kSizes[] = {0, 1, 2, 7, 63, 64, 65, 100, 127, 128, 500, 1500, 4096, 9000};
  if (rng() % 4 == 0) return rng() % 3000;
  return kSizes[rng() % (sizeof kSizes / sizeof kSizes[0])];
}

Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A view with `data`, sometimes with free room before or after it, sometimes a clone.
View* RandomView(std::mt19937_64& rng, const Bytes& data) {
  switch (rng() % 4) {
    case 0:
      return NewViewWithData(data);
    case 1: {
      const size_t lead = rng() % 40;
      View* v = NewView(static_cast<int64_t>(lead + data.size() + rng() % 40));
      // Growing by lead, writing the data behind it and then trimming lead leaves the read cursor
      // past unused bytes. With lead 10 and 30 bytes of data, the view shows bytes 10 to 39 of its
      // chunk, and a Prepend may fold into the first 10.
      v->Grow(static_cast<int64_t>(lead));
      v->Write(data);
      v->TrimFront(static_cast<int64_t>(lead));
      return v;
    }
    case 2: {
      View* v = NewViewWithData(data);
      View* c = v->Clone();
      // Releasing the original leaves the clone as the holder of the chunk, so the result behaves
      // like a fresh view although it came from Clone.
      v->Release();
      return c;
    }
    default: {
      View* v = NewViewForOverwrite(static_cast<int64_t>(data.size()));
      if (!data.empty()) v->WriteAt(data, 0);
      return v;
    }
  }
}

// The invariants are checked before the contents, so a broken list is reported as such rather than
// as a byte mismatch. A failed ASSERT returns from this function alone, which is why callers wrap
// it in ASSERT_NO_FATAL_FAILURE or look at HasFailure.
void Check(Slot& s) {
  ASSERT_TRUE(s.buf.CheckInvariantsForTesting());
  ASSERT_EQ(s.buf.Size(), static_cast<int64_t>(s.model.size()));
  ASSERT_EQ(s.buf.Flatten(), s.model);
}

// One random step on slots[i]; `other` is another slot for two-buffer operations.
void Step(std::mt19937_64& rng, Slot& s, Slot& other) {
  switch (rng() % 17) {
    case 0: {  // Append
      Bytes d = RandomBytes(rng, PickSize(rng));
      // The buffer takes over the view, so nothing is released here, even when its bytes are
      // folded into a neighbour.
      ASSERT_TRUE(s.buf.Append(RandomView(rng, d)) == IoError::kNone);
      s.model.insert(s.model.end(), d.begin(), d.end());
      break;
    }
    case 1: {  // Prepend
      Bytes d = RandomBytes(rng, PickSize(rng));
      ASSERT_TRUE(s.buf.Prepend(RandomView(rng, d)) == IoError::kNone);
      s.model.insert(s.model.begin(), d.begin(), d.end());
      break;
    }
    case 2: {  // TrimFront
      // Adding 20 lets n overshoot the size by up to 19, where the trim must simply empty the
      // buffer. It also keeps the modulus nonzero for an empty model.
      const size_t n = rng() % (s.model.size() + 20);
      s.buf.TrimFront(static_cast<int64_t>(n));
      s.model.erase(s.model.begin(),
                    s.model.begin() + static_cast<long>(std::min(n, s.model.size())));
      break;
    }
    case 3: {  // Truncate
      const size_t n = rng() % (s.model.size() + 20);
      s.buf.Truncate(static_cast<int64_t>(n));
      if (n < s.model.size()) s.model.resize(n);
      break;
    }
    case 4: {  // PullUp, then write through it when the buffer holds its chunks alone
      const int64_t size = static_cast<int64_t>(s.model.size());
      const int64_t off = static_cast<int64_t>(rng() % (s.model.size() + 5));
      const int64_t len = static_cast<int64_t>(rng() % 200);
      auto got = s.buf.PullUp(off, len);
      // A zero length succeeds at any offset, even past the end; otherwise the whole range must
      // lie inside. With size 10 and off 8, a length of 2 passes and 3 fails.
      const bool ok = len == 0 || (off < size && len <= size - off);
      ASSERT_EQ(got.has_value(), ok);
      if (ok && len > 0) {
        ASSERT_TRUE(std::equal(got->begin(), got->end(), s.model.begin() + off));
      }
      break;
    }
    case 5: {  // Merge other into this
      // The caller may pick the same slot twice. Inserting a vector's own range into itself is not
      // allowed, and clearing other would wipe s as well.
      if (&s == &other) break;
      s.model.insert(s.model.end(), other.model.begin(), other.model.end());
      other.model.clear();
      s.buf.Merge(&other.buf);
      break;
    }
    case 6: {  // Clone into other, then change the clone (writes must not reach s)
      if (&s == &other) break;
      other.buf = s.buf.Clone();
      other.model = s.model;
      Bytes d = RandomBytes(rng, PickSize(rng) % 100);
      // The clone still shares chunks with s, so adding bytes at either end must not write into
      // them. A leak would surface when the caller checks s against its unchanged model.
      other.buf.Append(NewViewWithData(d));
      other.model.insert(other.model.end(), d.begin(), d.end());
      Bytes p = RandomBytes(rng, rng() % 30);
      other.buf.Prepend(NewViewWithData(p));
      other.model.insert(other.model.begin(), p.begin(), p.end());
      break;
    }
    case 7: {  // ReadAt
      const size_t off = rng() % (s.model.size() + 3);
      Bytes out(rng() % 300);
      IoResult r = s.buf.ReadAt(out, static_cast<int64_t>(off));
      const size_t expect = off >= s.model.size() ? 0 : std::min(out.size(), s.model.size() - off);
      ASSERT_EQ(r.n, static_cast<size_t>(expect));
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(expect),
                             s.model.begin() + static_cast<long>(std::min(off, s.model.size()))));
      // The end is reported when the read comes up short and also when it stops exactly on the
      // last byte. With 128 bytes, reading 28 at offset 100 fills the output and still reports the
      // end. An empty output strictly past the end reports no error.
      ASSERT_EQ(r.err == IoError::kEndOfData,
                expect < out.size() || off + expect == s.model.size());
      break;
    }
    case 8: {  // Checksum
      const size_t off = rng() % (s.model.size() + 3);
      ASSERT_EQ(s.buf.Checksum(static_cast<int64_t>(off)),
                off >= s.model.size() ? 0 : FlatSum(s.model, off));
      break;
    }
    case 9: {  // WriteFromReader
      Bytes d = RandomBytes(rng, PickSize(rng) * (1 + rng() % 3));
      SpanSource src(d, 1 + rng() % 2000);
      // About a third of the runs ask for 10 bytes more than the source has. Running out early
      // counts as success, so the expected count is d.size() either way.
      const size_t count = rng() % 3 == 0 ? d.size() + 10 : d.size();
      IoResult r = s.buf.WriteFromReader(src, static_cast<int64_t>(count));
      ASSERT_EQ(r.n, static_cast<size_t>(d.size()));
      ASSERT_TRUE(r.err == IoError::kNone);
      s.model.insert(s.model.end(), d.begin(), d.end());
      break;
    }
    case 10: {  // ReadToWriter
      VecSink sink;
      const size_t count = rng() % (s.model.size() + 10);
      // Copying to a writer does not consume, so the model stays as it is; compare the Read case
      // below, which erases what it returned.
      IoResult r = s.buf.ReadToWriter(sink, static_cast<int64_t>(count));
      const size_t expect = std::min(count, s.model.size());
      ASSERT_EQ(r.n, static_cast<size_t>(expect));
      ASSERT_EQ(sink.got, Bytes(s.model.begin(), s.model.begin() + static_cast<long>(expect)));
      break;
    }
    case 11: {  // consuming Read
      Bytes out(rng() % 400);
      IoResult r = s.buf.Read(out);
      const size_t expect = std::min(out.size(), s.model.size());
      ASSERT_EQ(r.n, static_cast<size_t>(expect));
      ASSERT_TRUE(
          std::equal(out.begin(), out.begin() + static_cast<long>(expect), s.model.begin()));
      s.model.erase(s.model.begin(), s.model.begin() + static_cast<long>(expect));
      break;
    }
    case 12: {  // DeepClone into other
      if (&s == &other) break;
      other.buf = s.buf.DeepClone();
      other.model = s.model;
      break;
    }
    case 13: {  // GrowTo
      // n is never below the current size, so this case grows or leaves the buffer alone, and the
      // added bytes must read as zero.
      const size_t n = s.model.size() + rng() % 300;
      s.buf.GrowTo(static_cast<int64_t>(n), true);
      s.model.resize(n, 0);
      break;
    }
    case 14: {  // Release
      if (rng() % 4 != 0) break;
      s.buf.Release();
      s.model.clear();
      break;
    }
    case 15: {  // write through a view's WriteAt inside a clone
      // A nonempty buffer is needed for Front to return a view. The modulus below further relies
      // on the list holding no empty views, since a view of size 0 would divide by zero.
      if (&s == &other || s.buf.Size() == 0) break;
      other.buf = s.buf.Clone();
      other.model = s.model;
      View* v = other.buf.Front();
      Bytes d = RandomBytes(rng, 1 + rng() % static_cast<size_t>(v->Size()));
      // The front view shares its chunk with s, so WriteAt has to move to a private copy before
      // writing. The data is no longer than the view, hence no error is expected, and it starts at
      // offset 0, so it overwrites the start of the model.
      ASSERT_TRUE(v->WriteAt(d, 0).err == IoError::kNone);
      std::copy(d.begin(), d.end(), other.model.begin());
      break;
    }
    case 16: {  // SubApply
      const int64_t off = static_cast<int64_t>(rng() % (s.model.size() + 3));
      const int64_t len = static_cast<int64_t>(rng() % 500);
      Bytes seen;
      // The callback must see views cut to the requested range, in order. Joining their slices
      // therefore gives the model's bytes from off on, clamped at the end.
      s.buf.SubApply(off, len, [&](View* v) {
        auto sl = v->AsSlice();
        seen.insert(seen.end(), sl.begin(), sl.end());
      });
      const size_t from = std::min<size_t>(off, s.model.size());
      const size_t to = std::min<size_t>(from + len, s.model.size());
      ASSERT_EQ(seen, Bytes(s.model.begin() + static_cast<long>(from),
                            s.model.begin() + static_cast<long>(to)));
      break;
    }
  }
}

// The random choices derive from seed, so the seed and step printed on failure are enough to
// replay a run.
void RunModel(uint64_t seed, int steps) {
  std::mt19937_64 rng(seed);
  Slot slots[4];
  for (int i = 0; i < steps; i++) {
    Slot& s = slots[rng() % 4];
    Slot& o = slots[rng() % 4];
    ASSERT_NO_FATAL_FAILURE(Step(rng, s, o)) << "seed " << seed << " step " << i;
    // Keep the buffers small so that a long run stays quick.
    if (s.model.size() > 40000) {
      // Both sides are cut to the same length; the model is above 40000 bytes here, so the resize
      // can only shrink it.
      s.buf.Truncate(1000);
      s.model.resize(1000);
    }
    // The slots that were not touched are checked too, because a write into a shared chunk damages
    // some other buffer than the one being changed.
    for (Slot& c : slots) ASSERT_NO_FATAL_FAILURE(Check(c)) << "seed " << seed << " step " << i;
  }
}

// The environment variable sets the length of a run: the single-threaded test uses the full number
// for each seed, the threaded test a quarter of it per thread.
int Steps() {
  const char* e = std::getenv("TAMS_MODEL_STEPS");
  return e ? std::atoi(e) : 4000;
}

TEST(BufferModelTest, RandomSequencesMatchByteVector) {
  for (uint64_t seed = 1; seed <= 8; seed++) {
    ASSERT_NO_FATAL_FAILURE(RunModel(seed, Steps()));
  }
}

// Clones of one buffer handed between threads, each thread changing its own clone while the
// others still hold the shared chunks.
TEST(BufferModelTest, ClonesAcrossThreads) {
  constexpr int kThreads = 4;
  std::mutex mu;
  Slot exchange;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Each thread has its own generator and its own two slots, so exchange is the one slot they
      // share directly. Chunks still cross over through the clones left there.
      std::mt19937_64 rng(1000 + t);
      Slot mine[2];
      for (int i = 0; i < Steps() / 4; i++) {
        Step(rng, mine[rng() % 2], mine[rng() % 2]);
        if (i % 16 == 0) {
          std::lock_guard<std::mutex> lock(mu);
          // Leave a clone for another thread and take what was left.
          Slot give{mine[0].buf.Clone(), mine[0].model};
          // After the swap, give holds what was left before, at first an empty slot, and exchange
          // holds this thread's clone. Later changes to mine[0] run without the lock, so copying
          // before a write is what protects the clone another thread picks up.
          std::swap(give, exchange);
          mine[1].buf = std::move(give.buf);
          mine[1].model = std::move(give.model);
        }
        if (mine[0].model.size() > 20000) {
          mine[0].buf.Truncate(100);
          mine[0].model.resize(100);
        }
        Check(mine[0]);
        Check(mine[1]);
        // A failed ASSERT inside Step or Check returns from that call alone, so the thread looks
        // for a failure itself and stops instead of carrying on with a broken slot.
        if (testing::Test::HasFailure()) return;
      }
    });
  }
  for (auto& th : threads) th.join();
  // The threads have been joined, so the last clone left behind can be read without the lock.
  Check(exchange);
}

}  // namespace
}  // namespace pkg::buffer
