/*
 * Checks buffer operations on small hand-built layouts where the number and size of views matter
 * as well as the bytes. Chain and Seq build buffers with known view boundaries together with a
 * flat model, and most tests compare Flatten or a read against that model. View counts, chunk
 * addresses and Shared show whether an operation folded, copied or shared. Small Reader and Writer
 * classes stand in for sources and sinks, including one that fails midway.
 */
#include "pkg/buffer/buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"

namespace pkg::buffer {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
// Values wrap at 256, so Seq(3, 255) is 255, 0, 1.
std::vector<uint8_t> Seq(size_t n, int start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

// A buffer of views with exactly the given sizes (each view full of its chunk's capacity so
// that Append cannot fold them together).
Buffer Chain(const std::vector<int>& sizes, std::vector<uint8_t>* model) {
  Buffer b;
  int next = 0;
  for (int s : sizes) {
    View* v = NewView(s);
    auto data = Seq(s, next);
    // The values carry on from view to view: with sizes 64 and 64 the second view starts at 64, so
    // swapped or lost views change the flattened bytes.
    next += s;
    v->Write(data);
    model->insert(model->end(), data.begin(), data.end());
    Buffer one = Buffer::MakeWithView(v);
    // Merge links the view as it is, which keeps the requested boundaries. The bytes are added to
    // model without clearing it, so a caller that reuses a model gets the old bytes in front.
    b.Merge(&one);
  }
  return b;
}

TEST(BufferTest, MakeWithEmptyInputs) {
  EXPECT_EQ(Buffer::MakeWithData({}).Size(), 0);
  EXPECT_EQ(Buffer::MakeWithView(nullptr).NumViews(), 0);
  Buffer b = Buffer::MakeWithView(NewView(10));
  EXPECT_EQ(b.NumViews(), 0);
  EXPECT_EQ(b.Flatten().size(), 0u);
}

TEST(BufferTest, AppendFoldsIntoUnsharedRoom) {
  // Last view: 54 bytes in a 64-byte chunk, so 10 bytes of room.
  Buffer b = Buffer::MakeWithView(NewViewSize(54));
  // Of the 30 new bytes, 10 fill the last view up to 64 and the other 20 stay in the new view: two
  // views, 84 bytes.
  b.Append(NewViewWithData(Seq(30)));
  ASSERT_EQ(b.NumViews(), 2);
  EXPECT_EQ(b.Front()->Size(), 64);
  EXPECT_EQ(b.Back()->Size(), 20);
  EXPECT_EQ(b.Size(), 84);
  EXPECT_TRUE(b.CheckInvariantsForTesting());

  // The same with a shared last view links the whole new view.
  Buffer c = Buffer::MakeWithView(NewViewSize(54));
  // The clone is a second holder of the chunk, so the free room may no longer be written and no
  // folding takes place.
  Buffer keep = c.Clone();
  c.Append(NewViewWithData(Seq(30)));
  ASSERT_EQ(c.NumViews(), 2);
  EXPECT_EQ(c.Front()->Size(), 54);
  EXPECT_EQ(keep.Size(), 54);

  // An empty view is released and changes nothing.
  c.Append(NewView(5));
  EXPECT_EQ(c.NumViews(), 2);
  // A view that fits entirely is absorbed.
  Buffer d = Buffer::MakeWithView(NewViewSize(10));
  d.Append(NewViewWithData(Seq(5)));
  EXPECT_EQ(d.NumViews(), 1);
  EXPECT_EQ(d.Size(), 15);
}

TEST(BufferTest, PrependFoldsIntoFreeRoomBeforeData) {
  struct Case {
    const char* name;
    int head_trim;  // read offset of the first view
    bool shared;
    int new_size;
    int views_after;
  } cases[] = {
      {"no room", 0, false, 8, 2},
      {"room holds all", 20, false, 8, 1},
      {"room holds part", 5, false, 8, 2},
      {"shared", 20, true, 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    View* first = NewViewWithData(Seq(40, 100));
    // Trimming the front turns that many bytes into free room before the data. With 20 bytes of
    // room a new view of 8 disappears into it; with 5, part of it stays behind in a second view.
    first->TrimFront(c.head_trim);
    Buffer b = Buffer::MakeWithView(first);
    Buffer keep;
    if (c.shared) keep = b.Clone();
    std::vector<uint8_t> model = Seq(c.new_size);
    auto rest = Seq(40 - c.head_trim, 100 + c.head_trim);
    model.insert(model.end(), rest.begin(), rest.end());
    b.Prepend(NewViewWithData(Seq(c.new_size)));
    EXPECT_EQ(b.NumViews(), c.views_after);
    EXPECT_EQ(b.Flatten(), model);
    EXPECT_TRUE(b.CheckInvariantsForTesting());
    if (c.shared) {
      EXPECT_EQ(keep.Flatten(), Seq(40 - c.head_trim, 100 + c.head_trim));
    }
  }
}

TEST(BufferTest, TrimAndTruncateEdges) {
  std::vector<uint8_t> model;
  Buffer b = Chain({64, 64, 64}, &model);
  b.Truncate(500);
  EXPECT_EQ(b.Size(), 192);
  // 100 bytes are the first view and 36 bytes of the second, so the third view goes. Trimming 70
  // next removes the first view and 6 more bytes, leaving 30 in one view.
  b.Truncate(100);
  EXPECT_EQ(b.Flatten(), std::vector<uint8_t>(model.begin(), model.begin() + 100));
  EXPECT_EQ(b.NumViews(), 2);
  b.TrimFront(70);
  EXPECT_EQ(b.Flatten(), std::vector<uint8_t>(model.begin() + 70, model.begin() + 100));
  EXPECT_EQ(b.NumViews(), 1);
  b.TrimFront(1000);
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(b.NumViews(), 0);

  Buffer c = Chain({64, 64}, &model);
  c.Truncate(0);
  EXPECT_EQ(c.NumViews(), 0);
  EXPECT_DEATH(c.Truncate(-1), "negative length provided");
  EXPECT_DEATH(c.GrowTo(-1, false), "negative length provided");
}

TEST(BufferTest, PullUp) {
  std::vector<uint8_t> model;
  Buffer b = Chain({64, 64, 64, 64}, &model);
  // Empty ranges succeed on any buffer, ranges past the end fail.
  EXPECT_TRUE(b.PullUp(1000, 0).has_value());
  // The range would end at 260 in a buffer of 256 bytes.
  EXPECT_FALSE(b.PullUp(250, 10).has_value());
  EXPECT_FALSE(b.PullUp(-1, 10).has_value());
  EXPECT_FALSE(Buffer().PullUp(0, 1).has_value());

  // Inside one view: a window on its chunk, the list unchanged.
  View* second = b.Front()->Next();
  auto in = b.PullUp(70, 20);
  ASSERT_TRUE(in.has_value());
  // Offset 70 is byte 6 of the second view. Comparing addresses rather than contents proves that
  // nothing was copied.
  EXPECT_EQ(in->data(), second->AsSlice().data() + 6);
  EXPECT_EQ(b.NumViews(), 4);

  // Across three views: they are replaced by one that holds all their bytes.
  auto across = b.PullUp(10, 130);
  ASSERT_TRUE(across.has_value());
  EXPECT_EQ(std::vector<uint8_t>(across->begin(), across->end()),
            std::vector<uint8_t>(model.begin() + 10, model.begin() + 140));
  EXPECT_EQ(b.NumViews(), 2);
  EXPECT_EQ(b.Front()->Size(), 192);
  EXPECT_EQ(b.Flatten(), model);
  EXPECT_TRUE(b.CheckInvariantsForTesting());
}

TEST(BufferTest, ChecksumOverOddViewsEqualsFlat) {
  Buffer b;
  std::vector<uint8_t> all;
  // Odd lengths make later views start in the middle of a 16-bit word, where a sum taken view by
  // view must swap its bytes before adding. The lengths total 209, so the offsets below include
  // view boundaries, the last byte (208), the exact end (209) and a point past it.
  for (int len : {3, 1, 7, 64, 5, 1, 128}) {
    View* v = NewView(len);
    auto d = Seq(len, static_cast<int>(all.size()) * 7);
    v->Write(d);
    all.insert(all.end(), d.begin(), d.end());
    Buffer one = Buffer::MakeWithView(v);
    b.Merge(&one);
  }
  for (int64_t off : {0, 1, 3, 4, 11, 75, 80, 208, 209, 500}) {
    SCOPED_TRACE(off);
    uint16_t flat = 0;
    if (off < static_cast<int64_t>(all.size())) {
      flat = tcpip::checksum::Checksum(std::span(all).subspan(off), 0);
    }
    EXPECT_EQ(b.Checksum(off), flat);
  }
}

TEST(BufferTest, ReadAtReportsEndExactly) {
  std::vector<uint8_t> model;
  Buffer b = Chain({64, 64}, &model);
  std::vector<uint8_t> out(28);
  // The read ends exactly at byte 128, so the output is full and the end is reported in the same
  // result. The read at 60 crosses a view boundary without reaching the end, and the last one asks
  // for 50 bytes but finds 28.
  IoResult r = b.ReadAt(out, 100);
  EXPECT_EQ(r.n, 28u);
  EXPECT_TRUE(r.err == IoError::kEndOfData);
  EXPECT_EQ(out, std::vector<uint8_t>(model.begin() + 100, model.end()));
  std::vector<uint8_t> mid(10);
  r = b.ReadAt(mid, 60);
  EXPECT_EQ(r.n, 10u);
  EXPECT_TRUE(r.err == IoError::kNone);
  EXPECT_EQ(mid, std::vector<uint8_t>(model.begin() + 60, model.begin() + 70));
  std::vector<uint8_t> big(50);
  r = b.ReadAt(big, 100);
  EXPECT_EQ(r.n, 28u);
  EXPECT_TRUE(r.err == IoError::kEndOfData);
}

class SpanSource : public Reader {
 public:
  explicit SpanSource(std::vector<uint8_t> d) : d_(std::move(d)) {}
  IoResult Read(std::span<uint8_t> dst) override {
    if (pos_ == d_.size()) return {0, IoError::kEndOfData};
    const size_t n = std::min(dst.size(), d_.size() - pos_);
    std::copy_n(d_.begin() + pos_, n, dst.begin());
    pos_ += n;
    return {static_cast<size_t>(n), IoError::kNone};
  }

 private:
  std::vector<uint8_t> d_;
  size_t pos_ = 0;
};

// Delivers one byte and then fails with a system error number, to show what a partial transfer
// reports. An empty read does not count as a call.
class FailingSource : public Reader {
 public:
  IoResult Read(std::span<uint8_t> dst) override {
    if (dst.empty()) return {};
    if (calls_++ == 0) {
      dst[0] = 1;
      return {static_cast<size_t>(1), IoError::kNone};
    }
    return {0, IoError::kOther, 7};
  }

 private:
  int calls_ = 0;
};

TEST(BufferTest, WriteFromReader) {
  auto data = Seq(200000);
  SpanSource src(data);
  Buffer b;
  // The source keeps its position between calls: this one takes 150000 of the 200000 bytes, so the
  // next request for 100000 gets the remaining 50000.
  IoResult r = b.WriteFromReader(src, 150000);
  EXPECT_EQ(r.n, 150000u);
  EXPECT_TRUE(r.err == IoError::kNone);
  // Pieces of at most 64 KiB, each in a pooled chunk.
  for (View* v = b.Front(); v; v = v->Next()) EXPECT_LE(v->Capacity(), 65536);
  // The source ends early: the loop stops with what it got and no error.
  r = b.WriteFromReader(src, 100000);
  EXPECT_EQ(r.n, 50000u);
  EXPECT_TRUE(r.err == IoError::kNone);
  EXPECT_EQ(b.Flatten(), data);

  Buffer c;
  FailingSource bad;
  // The byte read before the failure stays in the buffer and is counted, while the error and its
  // system number are passed through.
  r = c.WriteFromReader(bad, 10);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(r.err, IoError::kOther);
  EXPECT_EQ(r.sys_errno, 7);
  EXPECT_EQ(c.Size(), 1);
}

class VecSink : public Writer {
 public:
  IoResult Write(std::span<const uint8_t> src) override {
    got.insert(got.end(), src.begin(), src.end());
    return {static_cast<size_t>(src.size()), IoError::kNone};
  }
  std::vector<uint8_t> got;
};

TEST(BufferTest, ReadToWriterAndConsumingReads) {
  std::vector<uint8_t> model;
  Buffer b = Chain({64, 64, 64}, &model);
  VecSink sink;
  IoResult r = b.ReadToWriter(sink, 100);
  EXPECT_EQ(r.n, 100u);
  EXPECT_EQ(sink.got, std::vector<uint8_t>(model.begin(), model.begin() + 100));
  EXPECT_EQ(b.Size(), 192);

  std::vector<uint8_t> out(70);
  // The reader works on b itself, not on a copy: reading 70 of 192 bytes leaves 122. Closing it
  // drops what is left, so the later reads on b report the end.
  BufferReader rd = b.AsBufferReader();
  EXPECT_EQ(rd.Read(out).n, 70u);
  EXPECT_EQ(out, std::vector<uint8_t>(model.begin(), model.begin() + 70));
  EXPECT_EQ(rd.Len(), 122);
  EXPECT_EQ(rd.ReadByte().byte, model[70]);
  EXPECT_TRUE(b.CheckInvariantsForTesting());
  rd.Close();
  EXPECT_TRUE(b.Read(out).err == IoError::kEndOfData);
  EXPECT_TRUE(b.ReadByte().err == IoError::kEndOfData);
}

TEST(BufferTest, CloneSharesAndDeepCloneOwns) {
  std::vector<uint8_t> model;
  Buffer b = Chain({64, 128}, &model);
  Buffer c = b.Clone();
  EXPECT_TRUE(b.Front()->Shared());
  Buffer d = b.DeepClone();
  EXPECT_EQ(d.Flatten(), model);
  EXPECT_FALSE(d.Front()->Shared());
  // Releasing the clone gives up the second hold on the chunk, so b's front view is unshared
  // again.
  c.Release();
  EXPECT_FALSE(b.Front()->Shared());

  int calls = 0;
  std::vector<uint8_t> seen;
  // The range takes 4 bytes from the end of the 64-byte view and 6 from the next, hence two calls.
  b.SubApply(60, 10, [&](View* v) {
    calls++;
    auto s = v->AsSlice();
    seen.insert(seen.end(), s.begin(), s.end());
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, std::vector<uint8_t>(model.begin() + 60, model.begin() + 70));
  int64_t total = 0;
  b.Apply([&](View* v) { total += v->Size(); });
  EXPECT_EQ(total, 192);
}

TEST(BufferTest, GrowToNeverWritesIntoSharedChunk) {
  Buffer b = Buffer::MakeWithData(Bytes("abc"));
  b.Back()->TrimFront(0);
  Buffer c = b.Clone();
  c.Back()->CapLength(1);  // c's window ends before the bytes b is about to expose
  Buffer probe = c.Clone();
  // The chunk has room for ten bytes, but c and probe hold it too, so b must zero its new bytes in
  // a copy of its own. Growing in place would write into memory the clones still use.
  b.GrowTo(10, true);
  EXPECT_EQ(b.Size(), 10);
  EXPECT_EQ(b.Flatten(), Bytes(std::string("abc") + std::string(7, '\0')));
  EXPECT_EQ(c.Flatten(), Bytes("a"));
  EXPECT_TRUE(b.CheckInvariantsForTesting());
}

TEST(BufferTest, MoveAndSelfMerge) {
  Buffer a = Buffer::MakeWithData(Bytes("xyz"));
  Buffer b = std::move(a);
  EXPECT_EQ(a.Size(), 0);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
  EXPECT_EQ(b.Size(), 3);
  // Moving a buffer onto itself or merging it with itself must leave it unchanged; emptying the
  // source as usual would lose the bytes.
  b = std::move(b);
  EXPECT_EQ(b.Size(), 3);
  b.Merge(&b);
  EXPECT_EQ(b.Flatten(), Bytes("xyz"));
}

}  // namespace
}  // namespace pkg::buffer
