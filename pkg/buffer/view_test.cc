#include "pkg/buffer/view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace pkg::buffer {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ViewTest, ChunkClassBoundaries) {
  struct Case {
    int64_t request;
    int capacity;
  } cases[] = {{0, 64},        {1, 64},        {64, 64},       {65, 128},
               {128, 128},     {129, 256},     {4096, 4096},   {4097, 8192},
               {32769, 65536}, {65536, 65536}, {65537, 65537}, {100000, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    View* v = NewView(c.request);
    EXPECT_EQ(v->Capacity(), c.capacity);
    EXPECT_EQ(v->Size(), 0);
    v->Release();
  }
}

TEST(ViewTest, RecycledChunksArriveZeroed) {
  for (int round = 0; round < 3; round++) {
    std::vector<View*> views;
    for (int i = 0; i < 40; i++) {
      View* v = NewViewSize(1000);
      for (uint8_t b : v->AsSlice()) ASSERT_EQ(b, 0);
      std::memset(v->BasePtr(), 0xAB, v->Capacity());
      views.push_back(v);
    }
    for (View* v : views) v->Release();
    View* e = NewView(1000);
    e->Grow(e->Capacity());
    for (uint8_t b : e->AsSlice()) ASSERT_EQ(b, 0);
    e->Release();
  }
}

TEST(ViewTest, ReadAtBounds) {
  View* v = NewViewWithData(Bytes("hello"));
  uint8_t out[8];
  struct Case {
    int64_t off;
    int64_t n;
    bool bounds_error;
  } cases[] = {{-1, 0, true}, {0, 5, false}, {4, 1, false}, {5, 0, false}, {6, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    IoResult r = v->ReadAt(out, c.off);
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(r.err.code == IoCode::kReadAtBounds, c.bounds_error);
  }
  EXPECT_EQ(v->ReadAt(out, 6).err.Message(),
            "ReadAt(): offset out of bounds: want 0 < off < 5, got off=6");
  v->Release();
}

TEST(ViewTest, WriteAtNeverGrowsAndReportsShortWrite) {
  View* v = NewViewWithData(Bytes("abcdef"));
  IoResult r = v->WriteAt(Bytes("XYZ"), 4);
  EXPECT_EQ(r.n, 2);
  EXPECT_EQ(r.err.code, IoCode::kShortWrite);
  EXPECT_EQ(v->ToSlice(), Bytes("abcdXY"));
  EXPECT_EQ(v->WriteAt(Bytes("Q"), 7).err.Message(),
            "write offset out of bounds: want 0 < off < 6, got off=7");
  v->Release();
}

TEST(ViewTest, WriteIntoSharedChunkCopiesFirst) {
  View* a = NewView(64);
  ASSERT_TRUE(a->Write(Bytes("0123456789")).err.ok());
  View* b = a->Clone();
  EXPECT_TRUE(a->Shared());
  ASSERT_TRUE(b->Write(Bytes("tail")).err.ok());
  ASSERT_TRUE(b->WriteAt(Bytes("X"), 0).err.ok());
  EXPECT_EQ(a->ToSlice(), Bytes("0123456789"));
  EXPECT_EQ(b->ToSlice(), Bytes("X123456789tail"));
  EXPECT_FALSE(a->Shared());
  // The bytes of `a` after its write cursor stayed untouched by b's write as well.
  a->Grow(4);
  EXPECT_EQ(a->ToSlice(), Bytes(std::string("0123456789") + std::string(4, '\0')));
  a->Release();
  b->Release();
}

TEST(ViewTest, WriteGrowsPastCapacityKeepingBytes) {
  View* v = NewView(64);
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
  v->Write(std::span<const uint8_t>(data).first(60));
  v->TrimFront(10);
  IoResult r = v->Write(std::span<const uint8_t>(data).subspan(60));
  EXPECT_EQ(r.n, 40);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(v->Size(), 90);
  EXPECT_EQ(v->ReadOffset(), 0);
  EXPECT_EQ(v->ToSlice(), std::vector<uint8_t>(data.begin() + 10, data.end()));
  v->Release();
}

TEST(ViewTest, CursorOperations) {
  View* v = NewViewWithData(Bytes("abcdef"));
  v->TrimFront(2);
  v->CapLength(10);
  EXPECT_EQ(v->ToSlice(), Bytes("cdef"));
  v->CapLength(2);
  EXPECT_EQ(v->ToSlice(), Bytes("cd"));
  auto [b, err] = v->ReadByte();
  EXPECT_EQ(b, 'c');
  EXPECT_TRUE(err.ok());
  uint8_t out[4];
  EXPECT_EQ(v->Read(out).n, 1);
  EXPECT_TRUE(v->Read(out).err.is_eof());
  EXPECT_TRUE(v->Read(std::span<uint8_t>()).err.ok());
  EXPECT_TRUE(v->AsSlice().empty());
  v->Reset();
  EXPECT_EQ(v->Size(), 0);
  v->Release();
}

class ShortSink : public Writer {
 public:
  explicit ShortSink(int64_t take) : take_(take) {}
  IoResult Write(std::span<const uint8_t> src) override {
    const int64_t n = std::min<int64_t>(take_, src.size());
    got.insert(got.end(), src.begin(), src.begin() + n);
    return {n, {}};
  }
  std::vector<uint8_t> got;

 private:
  int64_t take_;
};

TEST(ViewTest, WriteToReportsShortWrite) {
  View* v = NewViewWithData(Bytes("abcdef"));
  ShortSink sink(4);
  IoResult r = v->WriteTo(sink);
  EXPECT_EQ(r.n, 4);
  EXPECT_EQ(r.err.code, IoCode::kShortWrite);
  EXPECT_EQ(v->ToSlice(), Bytes("ef"));
  v->Release();
}

class ChunkedSource : public Reader {
 public:
  ChunkedSource(size_t total, size_t step) : total_(total), step_(step) {}
  IoResult Read(std::span<uint8_t> dst) override {
    if (pos_ == total_) return {0, IoError::Eof()};
    const size_t n = std::min({dst.size(), step_, total_ - pos_});
    for (size_t i = 0; i < n; i++) dst[i] = static_cast<uint8_t>(pos_ + i);
    pos_ += n;
    return {static_cast<int64_t>(n), {}};
  }

 private:
  size_t total_, step_, pos_ = 0;
};

TEST(ViewTest, ReadFromGrowsAndStopsAtEnd) {
  View* v = NewView(64);
  ChunkedSource src(1000, 37);
  IoResult r = v->ReadFrom(src);
  EXPECT_EQ(r.n, 1000);
  EXPECT_TRUE(r.err.ok());
  ASSERT_EQ(v->Size(), 1000);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(v->AsSlice()[i], static_cast<uint8_t>(i));
  // An exhausted source does not grow the view.
  const int cap = v->Capacity();
  while (!v->Full()) v->Grow(1);
  EXPECT_EQ(v->ReadFrom(src).n, 0);
  EXPECT_EQ(v->Capacity(), cap);
  v->Release();
}

TEST(ViewDeathTest, MisuseIsFatal) {
  View* v = NewViewWithData(Bytes("ab"));
  EXPECT_DEATH(v->TrimFront(3), "cannot trim past the end of a view");
  EXPECT_DEATH(v->CapLength(-1), "n must be >= 0");
  EXPECT_DEATH((void)NewView(int64_t{1} << 40), "too large");
  EXPECT_DEATH(internal::ClassFor(65537), "pool for chunk size 65537 does not exist");
  v->Release();
}

TEST(ViewDeathTest, SecondDecRefIsFatal) {
  if (!TAMS_POOLS) GTEST_SKIP() << "without pools a released chunk is freed memory";
  EXPECT_DEATH(
      {
        internal::Chunk* c = internal::NewChunk(100, true);
        c->DecRef();
        c->DecRef();
      },
      "Decrementing non-positive ref count 0x[0-9a-f]+, owned by buffer.chunk");
}

TEST(ViewTest, TryIncRefOnLiveAndDeadChunk) {
  internal::Chunk* c = internal::NewChunk(10, true);
  EXPECT_TRUE(c->TryIncRef());
  EXPECT_EQ(c->ReadRefs(), 2);
  c->DecRef();
  c->refs.fetch_sub(1);  // as if the last holder let go without returning it
  EXPECT_FALSE(c->TryIncRef());
  EXPECT_EQ(c->refs.load(), 0);
  c->refs.store(1);
  c->DecRef();
}

TEST(ChecksumTest, KnownSums) {
  struct Case {
    std::vector<uint8_t> data;
    bool odd_in;
    uint16_t initial;
    uint16_t sum;
    bool odd_out;
  } cases[] = {
      {{}, false, 0x1234, 0x1234, false},
      {{}, false, 0xffff, 0xffff, false},
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, false, 0, 0xddf2, false},
      {{0xab}, false, 0, 0xab00, true},
      {{0xcd}, true, 0xab00, 0xabcd, false},
      {{0x00, 0x01}, false, 0xffff, 0x0001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    auto [sum, odd] = internal::ChecksumBytes(c.data, c.odd_in, c.initial);
    EXPECT_EQ(sum, c.sum);
    EXPECT_EQ(odd, c.odd_out);
  }
}

TEST(ChecksumTest, MatchesWordByWordSum) {
  std::vector<uint8_t> data(40);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 33}) {
    SCOPED_TRACE(len);
    uint32_t ref = 0;
    for (size_t i = 0; i < len; i += 2) {
      ref += (data[i] << 8) | (i + 1 < len ? data[i + 1] : 0);
    }
    while (ref > 0xffff) ref = (ref >> 16) + (ref & 0xffff);
    EXPECT_EQ(internal::ChecksumBytes(std::span(data).first(len), false, 0).first, ref);
  }
}

}  // namespace
}  // namespace pkg::buffer
