/*
 * Saves buffers with pkg/state, loads them back and compares bytes, size and the stream of a
 * second save. The fixture registers the record types first, since saving and loading depend on
 * them. Holder serves as a root that reaches one buffer by value and another by pointer. The
 * remaining tests feed the loader altered streams: one with a false size, written by RewriteRoot,
 * and others cut short.
 */
#include "pkg/buffer/buffer_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pkg::buffer {
namespace {

using Bytes = std::vector<uint8_t>;

// A root that holds buffers by value and by pointer.
struct Holder {
  Buffer a;
  Buffer* p = nullptr;
  static void StateDescribe(state::StructBuilder<Holder>& b) {
    b.Name("pkg/buffer.testHolder").Field("a", &Holder::a).Field("p", &Holder::p);
  }
};

class BufferStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterStateTypes();
    state::Register<Holder>();
  }
};

TEST_F(BufferStateTest, RoundTripsBytesOfEveryView) {
  struct Case {
    const char* name;
    std::vector<Bytes> views;
  } cases[] = {
      {"empty", {}},
      {"two views of 2 and 3 bytes", {{1, 2}, {3, 4, 5}}},
      {"large", {Bytes(70000, 0xab), Bytes(10, 0x01)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Holder h;
    Bytes all;
    for (const Bytes& v : c.views) {
      View* view = NewViewWithData(v);
      ASSERT_EQ(h.a.Append(view), IoError::kNone);
      all.insert(all.end(), v.begin(), v.end());
    }
    // The clone shares chunks with h.a but starts one byte later, so for nonempty cases a load
    // that confused the two buffers would fail the comparisons below.
    Buffer heap = h.a.Clone();
    heap.TrimFront(1);
    h.p = &heap;
    std::vector<uint8_t> out;
    ASSERT_TRUE(state::Save(out, h).has_value());

    Holder back;
    // The arena owns what the load creates, including the buffer behind back.p, so it has to live
    // until the last use of that pointer.
    state::Arena arena;
    auto s = state::Load(out, &back, &arena);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(back.a.Flatten(), all);
    EXPECT_EQ(back.a.Size(), static_cast<int64_t>(all.size()));
    EXPECT_TRUE(back.a.CheckInvariantsForTesting());
    ASSERT_NE(back.p, nullptr);
    EXPECT_EQ(back.p->Size(), heap.Size());
    EXPECT_EQ(back.p->Flatten(), heap.Flatten());

    // The format is deterministic: the loaded graph saves to the same bytes.
    std::vector<uint8_t> again;
    ASSERT_TRUE(state::Save(again, back).has_value());
    EXPECT_EQ(again, out);
  }
}

// Rewrites the root object (object 1) of a saved stream.
template <typename F>
Bytes RewriteRoot(const Bytes& in, F&& fn) {
  state::wire::Reader r(in);
  auto h = state::wire::ReadHeader(r);
  EXPECT_TRUE(h.has_value());
  Bytes out;
  EXPECT_TRUE(state::wire::WriteHeader(out, h->length, h->object).has_value());
  bool next_is_root = false;
  while (r.remaining() > 0) {
    auto o = state::wire::Load(r);
    EXPECT_TRUE(o.has_value());
    if (next_is_root) fn(*o);
    auto* id = std::get_if<state::wire::Uint>(&*o);
    // In the stream an object follows its id, so a Uint of 1 marks the next object as the root.
    // The flag is recomputed for every object and therefore covers just the one after the id.
    next_is_root = id != nullptr && id->value == 1;
    EXPECT_TRUE(state::wire::Save(out, *o).has_value());
  }
  return out;
}

TEST_F(BufferStateTest, LoadedSizeIsTheSizeOfTheBytes) {
  Buffer b = Buffer::MakeWithData(Bytes{9, 8, 7});
  std::vector<uint8_t> out;
  ASSERT_TRUE(state::Save(out, b).has_value());
  Bytes bad = RewriteRoot(out, [](state::wire::Object& o) {
    // Field 1 is the saved size. It now claims 50 for three bytes, and the load must go by the
    // bytes.
    std::get<state::wire::Struct>(o).fields[1] = state::wire::Int{50};
  });
  ASSERT_NE(bad, out);
  Buffer back = Buffer::MakeWithData(Bytes{1});
  state::Arena arena;
  ASSERT_TRUE(state::Load(bad, &back, &arena).has_value());
  EXPECT_EQ(back.Size(), 3);
  EXPECT_EQ(back.Flatten(), (Bytes{9, 8, 7}));
}

TEST_F(BufferStateTest, DamagedStreamsAreRefused) {
  Holder h;
  h.a = Buffer::MakeWithData(Bytes{1, 2, 3, 4});
  std::vector<uint8_t> out;
  ASSERT_TRUE(state::Save(out, h).has_value());
  // Tries every proper prefix, from the empty stream to one byte short; the full length is left
  // out because it loads.
  for (size_t n = 0; n < out.size(); n++) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> cut(out.begin(), out.begin() + n);
    Holder back;
    state::Arena arena;
    EXPECT_FALSE(state::Load(cut, &back, &arena).has_value());
  }
}

}  // namespace
}  // namespace pkg::buffer
