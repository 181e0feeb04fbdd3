// Saved-state records of views and chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/buffer/buffer_state.h"
#include "pkg/state/testutil.h"

namespace pkg::buffer {
namespace {

using state::testutil::Bytes;
using state::testutil::FieldNames;
using state::testutil::Fields;
using state::testutil::LoadError;
using state::testutil::SaveOK;
namespace wire = state::wire;

// Views by pointer: a and b share a chunk, c has one of its own; the list names a and c.
struct Views {
  View* a = nullptr;
  View* b = nullptr;
  View* c = nullptr;
  ViewListState list;
  static void StateDescribe(state::StructBuilder<Views>& b) {
    b.Name("pkg/buffer.testViews")
        .Field("a", &Views::a)
        .Field("b", &Views::b)
        .Field("c", &Views::c)
        .Field("list", &Views::list);
  }
};

// Owns the views of a Views it filled.
struct Filled {
  // View a ends with cursors 2 and 10, b with 2 and 5 on the same chunk, and c with 0 and 100. The
  // clone has to follow the trim, because b takes over the read cursor that a has at that moment.
  Filled() {
    v.a = NewViewWithData(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    v.a->TrimFront(2);
    v.b = v.a->Clone();
    v.b->CapLength(3);
    v.c = NewView(100);  // a 128-byte chunk
    v.c->Write(Bytes(100, 0xee));
    v.list = {v.a, v.c};
  }
  ~Filled() {
    v.a->Release();
    v.b->Release();
    v.c->Release();
  }
  Views v;
};

class ViewStateTest : public ::testing::Test {
 protected:
  // Runs before each test, so registering the same types again in one process has to be harmless.
  // Views is local to this test and needs its own registration.
  void SetUp() override {
    RegisterStateTypes();
    state::Register<Views>();
  }
};

// Slots are compared in order as well as by name, since the edits further down address a field by
// its index.
TEST_F(ViewStateTest, RecordsHaveTheirSlots) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::vector<std::string> want;
  } cases[] = {
      {"pkg/buffer.Buffer", FieldNames<Buffer>(), {"data", "size"}},
      {"pkg/buffer.chunk", FieldNames<internal::ChunkRecord>(), {"chunkRefs", "data"}},
      {"pkg/buffer.chunkRefs", FieldNames<internal::ChunkRefsState>(), {"refCount"}},
      {"pkg/buffer.View", FieldNames<View>(), {"read", "write", "chunk"}},
      {"pkg/buffer.viewList", FieldNames<ViewListState>(), {"head", "tail"}},
      {"pkg/buffer.viewEntry", FieldNames<ViewEntryState>(), {"next", "prev"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fields, c.want);
    EXPECT_NE(state::LookupRegistered(c.name), nullptr);
  }
}

TEST_F(ViewStateTest, ViewsKeepTheirCursorsAndShareTheirChunks) {
  Filled f;
  Bytes out = SaveOK(f.v);
  EXPECT_EQ(state::testutil::CountObjects(out, "pkg/buffer.chunk"), 2u);  // not three
  Views back;
  {
    state::Arena arena;
    ASSERT_EQ(LoadError(out, &back, &arena), "");
    ASSERT_NE(back.a, nullptr);
    EXPECT_EQ(back.a->ToSlice(), (Bytes{3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(back.b->ToSlice(), (Bytes{3, 4, 5}));
    EXPECT_EQ(back.c->ToSlice(), Bytes(100, 0xee));
    // The offset comes back as 2 and not 0: loading restores the cursor itself, not just the
    // readable bytes.
    EXPECT_EQ(back.a->ReadOffset(), 2);
    EXPECT_EQ(back.c->Capacity(), 128);
    EXPECT_EQ(back.a->BasePtr(), back.b->BasePtr());  // one chunk for both
    EXPECT_NE(back.a->BasePtr(), back.c->BasePtr());
    EXPECT_TRUE(back.a->Shared());
    EXPECT_FALSE(back.c->Shared());
    EXPECT_EQ(back.list.head, back.a);
    EXPECT_EQ(back.list.tail, back.c);
    // Has to come before the write below, which moves b to a chunk of its own and so changes what
    // a save would produce.
    EXPECT_EQ(SaveOK(back), out);  // the same cursors, bytes and counts
    // Writes go copy-on-write as in any shared chunk.
    back.b->WriteAt(Bytes{0xff}, 0);
    // Both views start at offset 2, so index 0 is the same chunk byte for each; without the copy a
    // would read 0xff here.
    EXPECT_EQ(back.a->ToSlice()[0], 3);
    // The clone holds a reference of its own, while clearing back merely drops pointers. Trimming
    // 99 of the 100 bytes leaves one.
    View* kept = back.c->Clone();
    back = {};
    // The arena goes; the clone keeps its chunk.
    kept->TrimFront(99);
    EXPECT_EQ(kept->ToSlice(), (Bytes{0xee}));
    kept->Release();
  }
}

TEST_F(ViewStateTest, ImpossibleViewsAndChunksAreRefused) {
  Filled f;
  Bytes out = SaveOK(f.v);
  // Object 2 is the view a: read, write, chunk. The chunk record: chunkRefs, data.
  struct Case {
    const char* name;
    std::function<Bytes()> edit;
    std::string error;
  } cases[] = {
      {"read past write",
       [&] {
         // Views are counted in the order a, b, c. View a has its write cursor at 10, so 11 is the
         // first read cursor past it.
         return state::testutil::RewriteNth(out, "pkg/buffer.View", 0,
                                            [](wire::Object& o) { Fields(o)[0] = wire::Int{11}; });
       },
       "cursors 11 and 10"},
      {"write past the capacity",
       [&] {
         // Index 2 is c, whose chunk holds 128 bytes; 129 is one too many.
         return state::testutil::RewriteNth(out, "pkg/buffer.View", 2,
                                            [](wire::Object& o) { Fields(o)[1] = wire::Int{129}; });
       },
       "on a chunk of 128 bytes"},
      {"negative read",
       [&] {
         return state::testutil::RewriteNth(out, "pkg/buffer.View", 1,
                                            [](wire::Object& o) { Fields(o)[0] = wire::Int{-1}; });
       },
       "cursors -1"},
      {"chunk count 0",
       [&] {
         // Nil in the chunkRefs slot loads as a count of zero, which a chunk held by a view cannot
         // have.
         return state::testutil::RewriteNth(out, "pkg/buffer.chunk", 0,
                                            [](wire::Object& o) { Fields(o)[0] = wire::Nil{}; });
       },
       "reference count 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = c.edit();
    // Catches an edit that changed nothing: the bytes would then load without error and the case
    // would prove nothing.
    ASSERT_NE(bad, out);
    Views back;
    state::Arena arena;
    std::string err = LoadError(bad, &back, &arena);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  state::testutil::ExpectTruncationsRefused<Views>(out);
}

}  // namespace
}  // namespace pkg::buffer
