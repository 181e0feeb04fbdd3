#include "pkg/sleep/sleep_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/state/testutil.h"

namespace pkg::sleep {
namespace {

using state::testutil::Bytes;
using state::testutil::FieldNames;
using state::testutil::Fields;
using state::testutil::LoadError;
using state::testutil::SaveOK;
namespace wire = state::wire;

// A sleeper with three attached wakers (w1 and w3 asserted, in that order), one asserted
// waker attached to nothing and one idle waker attached to nothing.
struct Group {
  Sleeper s;
  Waker w1, w2, w3, loose, idle;
  static void StateDescribe(state::StructBuilder<Group>& b) {
    b.Name("pkg/sleep.testGroup")
        .Field("s", &Group::s)
        .Field("w1", &Group::w1)
        .Field("w2", &Group::w2)
        .Field("w3", &Group::w3)
        .Field("loose", &Group::loose)
        .Field("idle", &Group::idle);
  }
  void Fill() {
    s.AddWaker(&w1);
    s.AddWaker(&w2);
    s.AddWaker(&w3);
    w1.Assert();
    w3.Assert();
    loose.Assert();
  }
  ~Group() { s.Done(); }
};

// The wakers a sleeper hands out without blocking, named.
std::vector<std::string> FetchAll(Group& g) {
  std::vector<std::string> out;
  while (Waker* w = g.s.Fetch(false)) {
    out.push_back(w == &g.w1 ? "w1" : w == &g.w2 ? "w2" : w == &g.w3 ? "w3" : "?");
  }
  return out;
}

class SleepStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterStateTypes();
    state::Register<Group>();
  }
};

TEST_F(SleepStateTest, RecordsHaveTheirSlots) {
  EXPECT_EQ(FieldNames<Sleeper>(),
            (std::vector<std::string>{"sharedList", "localList", "allWakers"}));
  EXPECT_EQ(FieldNames<Waker>(), (std::vector<std::string>{"s", "next", "allWakersNext"}));
  EXPECT_EQ(FieldNames<WakerState>(), (std::vector<std::string>{"asserted", "other"}));
  for (const char* n : {"pkg/sleep.Sleeper", "pkg/sleep.Waker"}) {
    EXPECT_NE(state::LookupRegistered(n), nullptr) << n;
  }
}

TEST_F(SleepStateTest, SleeperAndWakersRoundTrip) {
  Group g;
  g.Fill();
  Bytes out = SaveOK(g);
  Group back;
  state::Arena arena;
  ASSERT_EQ(LoadError(out, &back, &arena), "");
  EXPECT_EQ(SaveOK(back), out);
  EXPECT_TRUE(back.loose.IsAsserted());
  EXPECT_FALSE(back.idle.IsAsserted());
  EXPECT_TRUE(back.w1.IsAsserted());
  EXPECT_FALSE(back.w2.IsAsserted());
  // The loaded sleeper hands out its own wakers in assertion order, as the saved one does.
  EXPECT_EQ(FetchAll(back), (std::vector<std::string>{"w1", "w3"}));
  EXPECT_EQ(FetchAll(g), (std::vector<std::string>{"w1", "w3"}));
  // Its wakers are attached to it: an assert reaches it.
  back.w2.Assert();
  EXPECT_EQ(FetchAll(back), (std::vector<std::string>{"w2"}));
  // A waker moved to the ready list by a fetch, saved after it: the local list round-trips.
  g.w2.Assert();
  g.w3.Assert();
  EXPECT_EQ(g.s.Fetch(false), &g.w2);  // w3 stays on the local list
  Bytes mid = SaveOK(g);
  Group back2;
  ASSERT_EQ(LoadError(mid, &back2, &arena), "");
  EXPECT_EQ(FetchAll(back2), (std::vector<std::string>{"w3"}));
}

TEST_F(SleepStateTest, UnsafeSleepersAreRefused) {
  Group g;
  g.Fill();
  Bytes out = SaveOK(g);
  // Object 1 is the group: s, w1, w2, w3, loose, idle. A waker's fields: s, next, allWakersNext.
  struct Case {
    const char* name;
    std::function<void(wire::Object&)> edit;
    std::string error;
  } cases[] = {
      {"all wakers in a cycle",
       [](wire::Object& o) { Fields(Fields(o)[1])[2] = Fields(Fields(o)[0])[2]; },
       "wakers form a cycle"},
      {"waker both asserted and attached",
       [](wire::Object& o) {
         auto& st = Fields(Fields(Fields(o)[2])[0]);
         st[0] = wire::Bool{true};
       },
       "both asserted and attached"},
      {"asserted waker on no ready list",
       [](wire::Object& o) { Fields(Fields(o)[0])[0] = wire::Nil{}; },  // the shared stack emptied
       "asserted waker on no ready list"},
      {"one waker on both ready lists",
       [](wire::Object& o) { Fields(Fields(o)[0])[1] = Fields(Fields(o)[0])[0]; },
       "ready wakers form a cycle"},
      {"ready list holds a waker that is not attached",
       [](wire::Object& o) { Fields(Fields(o)[0])[2] = wire::Nil{}; },  // no attached waker
       "not attached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = state::testutil::RewriteObject(out, 1, c.edit);
    ASSERT_NE(bad, out);
    Group back;
    state::Arena arena;
    std::string err = LoadError(bad, &back, &arena);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  state::testutil::ExpectTruncationsRefused<Group>(out);
}

}  // namespace
}  // namespace pkg::sleep
