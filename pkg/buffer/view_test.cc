/*
 * Checks views, which are read and write cursors over reference-counted chunks of bytes: sizing,
 * recycling, bounds, copy-on-write and growth. A typical test fills a view, moves its cursors,
 * compares the readable slice and ends with Release, which gives up that handle's hold on the
 * chunk. A limited sink and a stepwise source drive the copies to and from streams. Fatal misuse
 * runs in the child process of a death test, so the parent's view stays intact and still has to be
 * released.
 */
#include "pkg/buffer/view.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace pkg::buffer {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Requests round up to a power of two from 64 to 65536, so 65 gets 128 bytes; above that the
// capacity is the request itself, as 65537 shows.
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
      // Dirties the whole capacity, beyond the 1000 bytes asked for, so a recycled chunk that was
      // cleared just up to the requested size would be noticed by the Grow check below.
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

// Offset 5 is the end of the five bytes and a valid place to read nothing; 6 and -1 lie outside
// and give ERANGE.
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
    EXPECT_EQ(r.err == IoError::kOther && r.sys_errno == ERANGE, c.bounds_error);
  }
  v->Release();
}

// From offset 4 of six bytes there is room for two of the three, while offset 7 lies past the end
// and is refused outright.
TEST(ViewTest, WriteAtNeverGrowsAndReportsShortWrite) {
  View* v = NewViewWithData(Bytes("abcdef"));
  IoResult r = v->WriteAt(Bytes("XYZ"), 4);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.err, IoError::kShortWrite);
  EXPECT_EQ(v->ToSlice(), Bytes("abcdXY"));
  IoResult bad = v->WriteAt(Bytes("Q"), 7);
  EXPECT_EQ(bad.err, IoError::kOther);
  EXPECT_EQ(bad.sys_errno, ERANGE);
  v->Release();
}

TEST(ViewTest, WriteIntoSharedChunkCopiesFirst) {
  View* a = NewView(64);
  ASSERT_TRUE(a->Write(Bytes("0123456789")).err == IoError::kNone);
  View* b = a->Clone();
  EXPECT_TRUE(a->Shared());
  // Both write cursors stand at 10 in one chunk, so an append in place would land in the spare
  // bytes after a's data. b moves to its own chunk here, which also ends the sharing for a.
  ASSERT_TRUE(b->Write(Bytes("tail")).err == IoError::kNone);
  ASSERT_TRUE(b->WriteAt(Bytes("X"), 0).err == IoError::kNone);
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
  // Leaves 50 live bytes, and 40 more make 90, too many for 64. Growing puts the live bytes at the
  // start of the chunk, hence the read offset of 0 below.
  v->TrimFront(10);
  IoResult r = v->Write(std::span<const uint8_t>(data).subspan(60));
  EXPECT_EQ(r.n, 40u);
  EXPECT_TRUE(r.err == IoError::kNone);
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
  EXPECT_EQ(err, IoError::kNone);
  uint8_t out[4];
  EXPECT_EQ(v->Read(out).n, 1u);
  EXPECT_TRUE(v->Read(out).err == IoError::kEndOfData);
  // An empty request succeeds even on a drained view; end of data is for requests that wanted
  // bytes.
  EXPECT_TRUE(v->Read(std::span<uint8_t>()).err == IoError::kNone);
  EXPECT_TRUE(v->AsSlice().empty());
  v->Reset();
  EXPECT_EQ(v->Size(), 0);
  v->Release();
}

// Accepts up to a fixed number of bytes per call and reports kNone even when that is fewer than
// offered, so the kShortWrite in the test has to come from WriteTo itself.
class ShortSink : public Writer {
 public:
  explicit ShortSink(int64_t take) : take_(take) {}
  IoResult Write(std::span<const uint8_t> src) override {
    const int64_t n = std::min<int64_t>(take_, src.size());
    got.insert(got.end(), src.begin(), src.begin() + n);
    return {static_cast<size_t>(n), IoError::kNone};
  }
  std::vector<uint8_t> got;

 private:
  int64_t take_;
};

TEST(ViewTest, WriteToReportsShortWrite) {
  View* v = NewViewWithData(Bytes("abcdef"));
  ShortSink sink(4);
  IoResult r = v->WriteTo(sink);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.err, IoError::kShortWrite);
  EXPECT_EQ(v->ToSlice(), Bytes("ef"));
  v->Release();
}

// Yields the byte p mod 256 at position p, at most step bytes per call, and signals the end on a
// separate call with no bytes.
class ChunkedSource : public Reader {
 public:
  ChunkedSource(size_t total, size_t step) : total_(total), step_(step) {}
  IoResult Read(std::span<uint8_t> dst) override {
    if (pos_ == total_) return {0, IoError::kEndOfData};
    const size_t n = std::min({dst.size(), step_, total_ - pos_});
    for (size_t i = 0; i < n; i++) dst[i] = static_cast<uint8_t>(pos_ + i);
    pos_ += n;
    return {static_cast<size_t>(n), IoError::kNone};
  }

 private:
  size_t total_, step_, pos_ = 0;
};

TEST(ViewTest, ReadFromGrowsAndStopsAtEnd) {
  View* v = NewView(64);
  ChunkedSource src(1000, 37);
  IoResult r = v->ReadFrom(src);
  EXPECT_EQ(r.n, 1000u);
  EXPECT_TRUE(r.err == IoError::kNone);
  ASSERT_EQ(v->Size(), 1000);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(v->AsSlice()[i], static_cast<uint8_t>(i));
  // An exhausted source does not grow the view.
  const int cap = v->Capacity();
  while (!v->Full()) v->Grow(1);
  EXPECT_EQ(v->ReadFrom(src).n, 0u);
  EXPECT_EQ(v->Capacity(), cap);
  v->Release();
}

TEST(ViewDeathTest, MisuseIsFatal) {
  View* v = NewViewWithData(Bytes("ab"));
  EXPECT_DEATH(v->TrimFront(3), "cannot trim past the end of a view");
  EXPECT_DEATH(v->CapLength(-1), "n must be >= 0");
  EXPECT_DEATH((void)NewView(int64_t{1} << 40), "too large");
  // NewView accepts this size with an exact capacity, but there is no pool class for it.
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

// The count goes 1, 2, 1, then 0 without the release path having run. A failed TryIncRef must
// leave it at 0, and storing 1 again lets the last DecRef finish normally.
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

}  // namespace
}  // namespace pkg::buffer
