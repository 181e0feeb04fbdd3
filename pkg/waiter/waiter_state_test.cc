#include "pkg/waiter/waiter_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/state/testutil.h"

namespace pkg::waiter {
namespace {

using state::testutil::Bytes;
using state::testutil::Fields;
using state::testutil::LoadError;
using state::testutil::SaveOK;
namespace wire = state::wire;

// A listener that appends its name to a shared log.
struct Tagged : EventListener {
  Tagged(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  void NotifyEvent(EventMask) override { log->push_back(name); }
  std::vector<std::string>* log;
  std::string name;
};

// A queue together with entries that are members of the same object (the list points into the
// middle of the saved root) and one entry of its own (saved as an object of its own).
struct Holder {
  Queue q;
  Entry a, b;
  Entry* c = nullptr;
  static void StateDescribe(state::StructBuilder<Holder>& b) {
    b.Name("pkg/waiter.testHolder")
        .Field("q", &Holder::q)
        .Field("a", &Holder::a)
        .Field("b", &Holder::b)
        .Field("c", &Holder::c);
  }
};

// Gives each of h's entries a listener named after it and returns who a notification reaches.
std::vector<std::string> Order(Holder& h, EventMask events) {
  std::vector<std::string> log;
  Tagged ta(&log, "a"), tb(&log, "b"), tc(&log, "c");
  h.a.Init(&ta, h.a.Mask());
  h.b.Init(&tb, h.b.Mask());
  h.c->Init(&tc, h.c->Mask());
  h.q.Notify(events);
  h.a.Init(nullptr, h.a.Mask());
  h.b.Init(nullptr, h.b.Mask());
  h.c->Init(nullptr, h.c->Mask());
  return log;
}

// A holder with a registered before c before b.
struct Filled {
  Filled() {
    h.c = &c;
    h.a.Init(nullptr, ReadableMask);
    c.Init(nullptr, EventErr);
    h.b.Init(nullptr, WritableMask | EventHUp);
    h.q.EventRegister(&h.a);
    h.q.EventRegister(&c);
    h.q.EventRegister(&h.b);
  }
  Holder h;
  Entry c;
};

class WaiterStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterStateTypes();
    state::Register<Holder>();
  }
};

TEST_F(WaiterStateTest, RecordsHaveTheirSlots) {
  struct Case {
    std::vector<std::string> fields;
    std::vector<std::string> want;
  } cases[] = {
      {state::testutil::FieldNames<Entry>(), {"waiterEntry", "eventListener", "mask"}},
      {state::testutil::FieldNames<Queue>(), {"list"}},
      {state::testutil::FieldNames<ilist::List<Entry>>(), {"head", "tail"}},
      {state::testutil::FieldNames<ilist::Entry<Entry>>(), {"next", "prev"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fields, c.want);
  for (const char* name : {"pkg/waiter.Entry", "pkg/waiter.Queue", "pkg/waiter.waiterList",
                           "pkg/waiter.waiterEntry"}) {
    EXPECT_NE(state::LookupRegistered(name), nullptr) << name;
  }
}

TEST_F(WaiterStateTest, QueueRoundTripKeepsOrderMasksAndIdentity) {
  Filled f;
  Bytes out = SaveOK(f.h);
  Holder back;
  state::Arena arena;
  ASSERT_EQ(LoadError(out, &back, &arena), "");
  ASSERT_NE(back.c, nullptr);
  EXPECT_EQ(back.q.Events(), ReadableMask | EventErr | WritableMask | EventHUp);
  EXPECT_EQ(back.c->Mask(), EventErr);
  // The list links the loaded holder's own members and the loaded c, in the saved order.
  EXPECT_EQ(Order(back, ~EventMask{0}), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(Order(back, EventOut), (std::vector<std::string>{"b"}));
  EXPECT_EQ(SaveOK(back), out);
  // Listeners are not saved: the loaded queue notifies nobody until an owner re-initialises.
  back.q.Notify(~EventMask{0});
  back.q.EventUnregister(back.c);
  EXPECT_EQ(Order(back, ~EventMask{0}), (std::vector<std::string>{"a", "b"}));
  back.q.EventUnregister(&back.a);
  back.q.EventUnregister(&back.b);
  EXPECT_TRUE(back.q.IsEmpty());
}

TEST_F(WaiterStateTest, LoadReplacesTheEntriesAQueueHeld) {
  Filled f;
  Bytes out = SaveOK(f.h);
  Holder back;
  Entry old_entry(nullptr, EventIn);
  back.q.EventRegister(&old_entry);
  back.q.EventRegister(&back.a);
  state::Arena arena;
  ASSERT_EQ(LoadError(out, &back, &arena), "");
  back.q.EventUnregister(&old_entry);  // unlinked by the load: changes nothing
  EXPECT_EQ(Order(back, ~EventMask{0}), (std::vector<std::string>{"a", "c", "b"}));
}

TEST_F(WaiterStateTest, BrokenListsAndCutStreamsAreRefused) {
  Filled f;
  Bytes out = SaveOK(f.h);
  // Object 1 is the holder; its fields: q, a, b, c. a's links are field 0 of a.
  auto links_of = [](wire::Object& holder, size_t member) -> std::vector<wire::Object>& {
    return Fields(Fields(Fields(holder)[member])[0]);
  };
  struct Case {
    const char* name;
    std::function<void(wire::Object&)> edit;
  } cases[] = {
      {"b's next points back to a",
       [&](wire::Object& o) { links_of(o, 2)[0] = Fields(Fields(Fields(o)[0])[0])[0]; }},
      {"a's prev set", [&](wire::Object& o) { links_of(o, 1)[1] = links_of(o, 1)[0]; }},
      {"tail is not the last element",
       [&](wire::Object& o) {
         Fields(Fields(Fields(o)[0])[0])[1] = Fields(Fields(Fields(o)[0])[0])[0];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = state::testutil::RewriteObject(out, 1, c.edit);
    ASSERT_NE(bad, out);
    Holder back;
    state::Arena arena;
    EXPECT_NE(LoadError(bad, &back, &arena).find("not one list"), std::string::npos);
  }
  state::testutil::ExpectTruncationsRefused<Holder>(out);
}

}  // namespace
}  // namespace pkg::waiter
