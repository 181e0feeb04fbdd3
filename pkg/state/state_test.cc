/*
 * Checks saving and loading through real byte streams. Some cases save a small structure, load the
 * bytes into a second variable and compare the two, above all which pointers equal which; others
 * build or edit a stream by hand and compare the error text. The structures at the top describe
 * the shapes needed, and a few share one type name to play two builds of one program. The fixture
 * registers types, wraps save and load with their success checks and owns the arena that loaded
 * objects live in. Byte layouts and messages are compared literally, so changing the wire format
 * or the wording of an error fails tests here.
 */
#include "pkg/state/state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pkg::state {
namespace {

using Bytes = std::vector<uint8_t>;

// Comparing this text instead of the raw vectors makes a layout mismatch print as two readable hex
// strings.
std::string Hex(const Bytes& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02X} ", c);
  return s;
}

// One integer and one link are enough to form chains, shared objects and cycles. Tests fill it as
// Node{7, nullptr}, so the member order matters to those initialisers.
struct Node {
  int64_t value = 0;
  Node* next = nullptr;
  static void StateDescribe(StructBuilder<Node>& b) {
    b.Name("pkg/state.testNode").Field("value", &Node::value).Field("next", &Node::next);
  }
};

// Two pointers side by side let a test see identity: both may name one object, or each may name a
// node of the same cycle.
struct Two {
  Node* x = nullptr;
  Node* y = nullptr;
  static void StateDescribe(StructBuilder<Two>& b) {
    b.Name("pkg/state.testTwo").Field("x", &Two::x).Field("y", &Two::y);
  }
};

// Pointers into the middle of other objects.
struct Interior {
  int64_t* pv = nullptr;  // met before the node that holds it
  Node* pn = nullptr;
  Node own;
  int64_t* own_value = nullptr;  // into the root itself
  std::array<Node, 3>* arr = nullptr;
  Node* mid = nullptr;  // into *arr
  // pv has to stay ahead of pn: the integer is then met as an object of its own before the Node
  // around it is known, which is the case the round trip wants to cover.
  static void StateDescribe(StructBuilder<Interior>& b) {
    b.Name("pkg/state.testInterior")
        .Field("pv", &Interior::pv)
        .Field("pn", &Interior::pn)
        .Field("own", &Interior::own)
        .Field("own_value", &Interior::own_value)
        .Field("arr", &Interior::arr)
        .Field("mid", &Interior::mid);
  }
};

struct Values {
  bool b = false;
  int8_t i8 = 0;
  int32_t i32 = 0;
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  std::string s;
  std::vector<int32_t> v;
  // These nodes are held by value in vector storage. Their own links may point out of the vector,
  // but nothing may point at them.
  std::vector<Node> nodes;
  std::map<std::string, uint8_t> m;
  std::array<Node*, 3> ptrs{};
  static void StateDescribe(StructBuilder<Values>& b) {
    b.Name("pkg/state.testValues")
        .Field("b", &Values::b)
        .Field("i8", &Values::i8)
        .Field("i32", &Values::i32)
        .Field("u16", &Values::u16)
        .Field("u64", &Values::u64)
        .Field("f", &Values::f)
        .Field("d", &Values::d)
        .Field("s", &Values::s)
        .Field("v", &Values::v)
        .Field("nodes", &Values::nodes)
        .Field("m", &Values::m)
        .Field("ptrs", &Values::ptrs);
  }
};

struct Leaf {
  uint32_t x = 0;
  static void StateDescribe(StructBuilder<Leaf>& b) {
    b.Name("pkg/state.testLeaf").Field("x", &Leaf::x);
  }
};

struct ZeroFields {
  int64_t n = 0;
  Node* p = nullptr;
  static void StateDescribe(StructBuilder<ZeroFields>& b) {
    b.Name("pkg/state.testZero").Field("n", &ZeroFields::n).Field("p", &ZeroFields::p);
  }
};

// One saved type against local types of another build.
struct AB {
  int64_t a = 0;
  std::string b;
  static void StateDescribe(StructBuilder<AB>& d) {
    d.Name("pkg/state.testAB").Field("A", &AB::a).Field("B", &AB::b);
  }
};
// Carries the same type name as AB with the fields swapped, so stream slot 0 belongs to local slot
// 1 and only matching by name gives the right values.
struct BA {
  std::string b;
  int64_t a = 0;
  static void StateDescribe(StructBuilder<BA>& d) {
    d.Name("pkg/state.testAB").Field("B", &BA::b).Field("A", &BA::a);
  }
};
// Same type name again, but C has no counterpart in the stream and the stream's B has none here,
// so the load must refuse it.
struct AC {
  int64_t a = 0;
  std::string c;
  static void StateDescribe(StructBuilder<AC>& d) {
    d.Name("pkg/state.testAB").Field("A", &AC::a).Field("C", &AC::c);
  }
};
struct Wide {
  int64_t v = 0;
  static void StateDescribe(StructBuilder<Wide>& d) {
    d.Name("pkg/state.testWide").Field("v", &Wide::v);
  }
};
// Reads what Wide wrote under the same type and field name, but into 8 bits, so a value outside
// -128 to 127 cannot fit.
struct Narrow {
  int8_t v = 0;
  static void StateDescribe(StructBuilder<Narrow>& d) {
    d.Name("pkg/state.testWide").Field("v", &Narrow::v);
  }
};

// Waits for the node it points at and notes, once complete, what it saw.
std::vector<int64_t>* completed_order = nullptr;
struct WaitNode {
  int64_t value = 0;
  WaitNode* next = nullptr;
  // Left out of StateDescribe, so it never enters the stream; a loaded node starts at -1 until its
  // AfterLoad function runs.
  int64_t seen_next = -1;
  static void StateDescribe(StructBuilder<WaitNode>& b) {
    b.Name("pkg/state.testWaitNode")
        .Field("value", &WaitNode::value)
        .Field("next", &WaitNode::next);
  }
  // Slot numbers follow the order in StateDescribe: 0 is value, 1 is next. LoadWait on next holds
  // this object back until the node it points at is complete, so the function below reads a final
  // next->seen_next. With a plain Load that node might still hold -1.
  void StateLoad(Source& s) {
    s.Load(0, &value);
    s.LoadWait(1, &next);
    s.AfterLoad([this] {
      if (next) seen_next = next->seen_next + 1;
      if (completed_order) completed_order->push_back(value);
    });
  }
};
struct WaitRoot {
  WaitNode* head = nullptr;
  static void StateDescribe(StructBuilder<WaitRoot>& b) {
    b.Name("pkg/state.testWaitRoot").Field("head", &WaitRoot::head);
  }
};

// p is meant to point into v's elements, a pointer that a save has to refuse.
struct VecPtr {
  std::vector<int32_t> v;
  int32_t* p = nullptr;
  static void StateDescribe(StructBuilder<VecPtr>& b) {
    b.Name("pkg/state.testVecPtr").Field("v", &VecPtr::v).Field("p", &VecPtr::p);
  }
};

// Shared by the stream tests. arena_ is a member, so it outlives the roots declared inside a test
// body and the objects they point to stay valid while they are compared.
class StateTest : public ::testing::Test {
 protected:
  // Runs afresh for each TEST_F, so registering a type again must be harmless. Roots such as BA or
  // WaitRoot load without being listed here, because the Load call itself supplies their type.
  StateTest() {
    Register<Node>();
    Register<Two>();
    Register<Interior>();
    Register<Values>();
    Register<WaitNode>();
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed save
  // the test carries on with whatever bytes were written.
  template <typename T>
  Bytes SaveOK(const T& root) {
    Bytes out;
    auto s = Save(out, root);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return out;
  }
  // A failing ASSERT leaves only this helper, not the test that called it. That is why callers
  // check a loaded pointer with ASSERT_NE before following it.
  template <typename T>
  void LoadOK(const Bytes& in, T* root) {
    auto s = Load(in, root, &arena_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
  }
  // Returns the error text, or an empty string when the load succeeded, so comparing with "" tells
  // failure from success. Root and arena are local, and nothing loaded outlives the call.
  template <typename T>
  std::string LoadError(const Bytes& in) {
    T root;
    Arena arena;
    auto s = Load(in, &root, &arena);
    return s ? "" : s.error().message();
  }

  Arena arena_;
};

// The ten header bytes are a base-128 number, low group first: 0x81 gives the count 1, and the
// final 0x01 lands on bit 63, the graph flag. The structure's single field follows its type ID
// directly, while a structure of two fields has a count in between, as in ZeroFieldsSaveAsNil.
TEST_F(StateTest, StreamLayoutIsExact) {
  Leaf leaf;
  leaf.x = 5;
  // Header (1 object, graph flag), the type record, then object 1.
  Bytes want = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x11, 0x0E};
  for (char c : std::string("pkg/state.testLeaf")) want.push_back(c);
  want.insert(want.end(), {0x01, 0x01, 'x', 0x02, 0x01, 0x0B, 0x01, 0x02, 0x05});
  // "pkg/state.testLeaf" has 18 characters; this replaces the placeholder at index 11, right after
  // the ten header bytes and the record's tag.
  want[11] = 18;  // the name's length
  EXPECT_EQ(Hex(SaveOK(leaf)), Hex(want));
}

TEST_F(StateTest, ZeroFieldsSaveAsNil) {
  ZeroFields z;
  Bytes out = SaveOK(z);
  // The object: Struct, type 1, two fields, both Nil.
  Bytes tail(out.end() - 6, out.end());
  EXPECT_EQ(Hex(tail), Hex({0x0B, 0x01, 0x0D, 0x02, 0x05, 0x05}));
}

// The address matters here, not just the value: two equal copies of the node would pass a check on
// value but break the sharing.
TEST_F(StateTest, SharedPointersLoadAsOneObject) {
  Node n{7, nullptr};
  Two two{&n, &n};
  Bytes out = SaveOK(two);
  Two back;
  LoadOK(out, &back);
  ASSERT_NE(back.x, nullptr);
  EXPECT_EQ(back.x, back.y);
  EXPECT_EQ(back.x->value, 7);
}

// Following next from either node must arrive at the other rebuilt node, so a reference to an
// object whose decoding is unfinished has to resolve to its final address.
TEST_F(StateTest, CyclesRoundTrip) {
  Node a{1, nullptr}, b{2, nullptr};
  a.next = &b;
  b.next = &a;
  Two two{&a, &b};
  Two back;
  LoadOK(SaveOK(two), &back);
  ASSERT_NE(back.x, nullptr);
  EXPECT_EQ(back.x->value, 1);
  EXPECT_EQ(back.x->next, back.y);
  EXPECT_EQ(back.y->next, back.x);
  EXPECT_EQ(back.y->value, 2);
}

TEST_F(StateTest, InteriorPointersRoundTrip) {
  // The node and the array get heap blocks of their own, so they are saved as objects separate
  // from the root, unlike own, which lies inside it.
  auto heap = std::make_unique<Node>(Node{11, nullptr});
  auto arr = std::make_unique<std::array<Node, 3>>();
  (*arr)[0].value = 20;
  (*arr)[1].value = 21;
  (*arr)[2].value = 22;
  (*arr)[2].next = &(*arr)[0];
  Interior in;
  in.pv = &heap->value;  // recorded first as an int64 of its own, then swallowed by the node
  in.pn = heap.get();
  in.own.value = 5;
  in.own.next = heap.get();
  in.own_value = &in.own.value;
  in.arr = arr.get();
  in.mid = &(*arr)[1];

  Interior back;
  // Besides values, the checks compare addresses inside the rebuilt objects: pv must be the value
  // member of the node at pn, and mid must be element 1 of the array at arr.
  LoadOK(SaveOK(in), &back);
  ASSERT_NE(back.pn, nullptr);
  EXPECT_EQ(back.pv, &back.pn->value);
  EXPECT_EQ(back.pn->value, 11);
  EXPECT_EQ(back.own.next, back.pn);
  EXPECT_EQ(back.own_value, &back.own.value);
  ASSERT_NE(back.arr, nullptr);
  EXPECT_EQ(back.mid, &(*back.arr)[1]);
  EXPECT_EQ((*back.arr)[2].next, &(*back.arr)[0]);
  EXPECT_EQ((*back.arr)[0].value, 20);
  EXPECT_EQ(back.mid->value, 21);
}

// Favours edge values: the lowest int8_t, the highest uint16_t and uint64_t, a string with a zero
// byte inside, and zeros within a vector and a map. The node n is reached from a vector element
// and from two array slots, and must come back as one object.
TEST_F(StateTest, ValuesRoundTrip) {
  Node n{3, nullptr};
  Values v;
  v.b = true;
  v.i8 = -128;
  v.i32 = -70000;
  v.u16 = 65535;
  v.u64 = UINT64_MAX;
  v.f = 1.5f;
  v.d = std::nan("");
  v.s = std::string("a\0b", 3);
  v.v = {0, -1, 2};
  v.nodes = {Node{1, &n}, Node{2, nullptr}};
  v.m = {{"x", 0}, {"y", 9}};
  v.ptrs = {nullptr, &n, &n};
  Values back;
  LoadOK(SaveOK(v), &back);
  EXPECT_TRUE(back.b);
  EXPECT_EQ(back.i8, -128);
  EXPECT_EQ(back.i32, -70000);
  EXPECT_EQ(back.u16, 65535);
  EXPECT_EQ(back.u64, UINT64_MAX);
  EXPECT_EQ(back.f, 1.5f);
  // NaN is unequal to itself, so the result is tested with isnan rather than compared.
  EXPECT_TRUE(std::isnan(back.d));
  EXPECT_EQ(back.s, v.s);
  EXPECT_EQ(back.v, v.v);
  ASSERT_EQ(back.nodes.size(), 2u);
  EXPECT_EQ(back.nodes[1].value, 2);
  EXPECT_EQ(back.m, v.m);
  EXPECT_EQ(back.ptrs[0], nullptr);
  ASSERT_NE(back.ptrs[1], nullptr);
  EXPECT_EQ(back.ptrs[1], back.ptrs[2]);
  EXPECT_EQ(back.nodes[0].next, back.ptrs[1]);
  EXPECT_EQ(back.ptrs[1]->value, 3);
}

// One stream is read twice, first by a type with reordered fields, which works, then by one with a
// different field set, which is refused with both field lists in the message.
TEST_F(StateTest, FieldsAreMatchedByName) {
  AB ab{42, "bee"};
  Bytes out = SaveOK(ab);
  BA ba;
  LoadOK(out, &ba);
  EXPECT_EQ(ba.a, 42);
  EXPECT_EQ(ba.b, "bee");
  EXPECT_EQ(LoadError<AC>(out),
            "error decoding object ID 1 (pkg/state.testAB): type \"pkg/state.testAB\" has "
            "mismatched fields: [A C] (decode) and [A B] (encode)");
}

// 300 does not fit in int8_t and its low 8 bits are 300 - 256 = 44, the second number in the
// message. The load must report this instead of storing 44.
TEST_F(StateTest, TruncationIsRefused) {
  Wide w{300};
  EXPECT_EQ(LoadError<Narrow>(SaveOK(w)),
            "error decoding object ID 1 (pkg/state.testWide): signed integer truncated from 300 "
            "to 44");
}

// The chain is a, b, c with values 1, 2, 3, and each node waits for the next, so completion runs
// from the tail: 3, 2, 1.
TEST_F(StateTest, LoadWaitCompletesInDependencyOrder) {
  WaitNode c{3, nullptr}, b{2, &c}, a{1, &b};
  WaitRoot root{&a};
  std::vector<int64_t> order;
  // The callbacks have no other route to this local vector. The global must be cleared after the
  // load, or later WaitNode loads would append to a vector that is gone.
  completed_order = &order;
  WaitRoot back;
  LoadOK(SaveOK(root), &back);
  completed_order = nullptr;
  EXPECT_EQ(order, (std::vector<int64_t>{3, 2, 1}));
  ASSERT_NE(back.head, nullptr);
  EXPECT_EQ(back.head->seen_next, 1);  // c saw none (-1), b saw c (0), a saw b
}

// Each node waits for the other, so neither can complete. The message shows three names for two
// nodes because the path ends on the node it began with.
TEST_F(StateTest, LoadWaitCycleIsReported) {
  WaitNode a{1, nullptr}, b{2, &a};
  a.next = &b;
  WaitRoot root{&a};
  WaitRoot back;
  Arena arena;
  auto s = Load(SaveOK(root), &back, &arena);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "incomplete graph: dependency cycle: {\"pkg/state.testWaitNode\" => "
            "\"pkg/state.testWaitNode\" => \"pkg/state.testWaitNode\"}");
}

// vp.p points at element 1 of vp.v. The test looks for part of the message only, leaving the text
// around it free to change.
TEST_F(StateTest, PointerIntoVectorFailsTheSave) {
  VecPtr vp;
  vp.v = {1, 2, 3};
  vp.p = &vp.v[1];
  Bytes out;
  auto s = Save(out, vp);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("pointer into the elements of a vector"), std::string::npos)
      << s.error().message();
}

// Covers every proper prefix of a valid stream and then hand-made ones. Errors found before an
// object is identified read "general decoding error"; later ones name the object ID and type.
TEST_F(StateTest, MalformedStreamsAreRefused) {
  Node a{1, nullptr}, b{2, &a};
  a.next = &b;
  Two two{&a, &b};
  Bytes good = SaveOK(two);
  // Every truncation fails cleanly.
  for (size_t n = 0; n < good.size(); n++) {
    SCOPED_TRACE(n);
    Bytes cut(good.begin(), good.begin() + n);
    EXPECT_NE(LoadError<Two>(cut), "");
  }
  const Bytes header1 = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  // Puts a header announcing one object, with the graph flag set, in front of the given bytes, so
  // that each case fails on its body and not on its header.
  auto with = [&](Bytes tail) {
    Bytes b = header1;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"no graph flag", {0x01}, "object missing"},
      {"unknown type id", with({0x02, 0x01, 0x0B, 0x09, 0x0C}),
       "error decoding object ID 1 (pkg/state.testTwo): typeDatabase does not contain id 9"},
      {"object id 0", with({0x02, 0x00, 0x05}), "general decoding error: object ID 0 is not valid"},
      {"not an object id", with({0x07, 0x00}),
       "general decoding error: wanted type or object ID, got String{\"\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadError<Two>(c.bytes), c.error);
  }
  // Zero objects with the flag load and leave the root alone.
  Two untouched{&a, nullptr};
  Arena arena;
  ASSERT_TRUE(
      Load(Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, &untouched, &arena)
          .has_value());
  EXPECT_EQ(untouched.x, &a);
}

TEST_F(StateTest, WrongTypedReferenceIsRefusedNotWritten) {
  // Object 2 is made as a Node by the first reference, then referred to as an int64 array
  // element path that does not exist: the load must fail rather than write through it.
  Node a{1, nullptr};
  Two two{&a, &a};
  Bytes out = SaveOK(two);
  // Rewrite y's reference (the second "06 02 00") into a reference with path index 0 into the
  // Node, which is not an array.
  std::vector<size_t> at;
  for (size_t i = 0; i + 2 < out.size(); i++) {
    if (out[i] == 0x06 && out[i + 1] == 0x02 && out[i + 2] == 0x00) at.push_back(i);
  }
  // Fields are written in order, so the second match is y. Insisting on exactly two matches stops
  // the test from patching the wrong bytes should the pattern turn up elsewhere.
  ASSERT_EQ(at.size(), 2u);
  Bytes bad(out.begin(), out.begin() + at[1]);
  bad.insert(bad.end(), {0x06, 0x02, 0x01, 0x00, 0x00, 0x01});
  // Skips the three bytes of the old reference; the rest of the stream follows unchanged.
  bad.insert(bad.end(), out.begin() + at[1] + 3, out.end());
  std::string err = LoadError<Two>(bad);
  EXPECT_NE(err.find("the current object is not an array"), std::string::npos) << err;
}

TEST_F(StateTest, UnusedDeferredObjectIsReported) {
  Node a{1, nullptr};
  Two two{&a, nullptr};
  Bytes out = SaveOK(two);
  // Announce one more object and append object 5, a Node nothing refers to.
  out[0] += 1;
  // The structure names type 2, the record written for Node, since the root's type took ID 1. Its
  // content is valid, so the load has nothing to object to except that no reference reaches ID 5.
  out.insert(out.end(), {0x02, 0x05, 0x0B, 0x02, 0x0D, 0x02, 0x01, 0x02, 0x05});
  std::string err = LoadError<Two>(out);
  EXPECT_EQ(err, "unused deferred object: ID 5, type pkg/state.testNode");
}

TEST_F(StateTest, ObjectEncodedTwiceIsRefused) {
  // A second encoding of one object would be decoded again into the object the first made.
  Node b{2, nullptr};
  Node a{1, &b};
  Two two{&a, &b};
  const Bytes good = SaveOK(two);
  wire::Reader r(good);
  auto h = wire::ReadHeader(r);
  ASSERT_TRUE(h.has_value());
  Bytes body;
  std::optional<wire::Object> second;
  bool next_is_second = false;
  // Copies the body record by record while looking for object 2. An object follows its ID, a bare
  // Uint, so a Uint of 2 marks the next record as the one to keep. This relies on the objects here
  // being structures: an object that was itself a Uint of 2 would be taken for an ID.
  while (r.remaining() > 0) {
    auto o = wire::Load(r);
    ASSERT_TRUE(o.has_value());
    if (next_is_second) second = *o;
    next_is_second = false;
    if (auto* u = std::get_if<wire::Uint>(&*o)) next_is_second = u->value == 2;
    ASSERT_TRUE(wire::Save(body, *o).has_value());
  }
  ASSERT_TRUE(second.has_value());
  Bytes bad;
  // The count grows by one to cover the repeated object; otherwise the load could stop before
  // reading it or fail for another reason.
  ASSERT_TRUE(wire::WriteHeader(bad, h->length + 1, h->object).has_value());
  bad.insert(bad.end(), body.begin(), body.end());
  ASSERT_TRUE(wire::Save(bad, wire::Uint{2}).has_value());
  ASSERT_TRUE(wire::Save(bad, *second).has_value());
  EXPECT_EQ(LoadError<Two>(bad), "general decoding error: object ID 2 encoded twice");
}

TEST_F(StateTest, ArrayElementsAreValues) {
  // In an array a zero integer is Int 0 and a null pointer a Ref with root 0, never Nil; an
  // array that is all zero is Nil as a whole.
  struct Arr {
    std::array<int64_t, 2> n{};
    std::array<Node*, 2> p{};
    std::array<int8_t, 3> zero{};
    static void StateDescribe(StructBuilder<Arr>& b) {
      b.Name("pkg/state.testArr").Field("n", &Arr::n).Field("p", &Arr::p).Field("zero", &Arr::zero);
    }
  };
  Node node{4, nullptr};
  Arr a;
  // One non-zero entry in n and in p keeps each array from collapsing to Nil, so the zero entries
  // beside them show their element form. The array named zero keeps all its defaults and shows the
  // collapsed form.
  a.n[1] = 1;
  a.p[1] = &node;
  Bytes out = SaveOK(a);
  // Header, two type records, then "02 01" and object 1.
  wire::Reader r(out);
  ASSERT_TRUE(wire::ReadHeader(r).has_value());
  ASSERT_TRUE(wire::Load(r).has_value());
  ASSERT_TRUE(wire::Load(r).has_value());
  auto id = wire::Load(r);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(*id == wire::Object(wire::Uint{1}));
  auto obj = wire::Load(r);
  ASSERT_TRUE(obj.has_value());
  wire::Struct want;
  want.type_id = 1;
  // The first Ref is the null p[0]; the second points at object 2, the node, with no path inside
  // it.
  want.fields = {wire::Array{{wire::Int{0}, wire::Int{1}}},
                 wire::Array{{wire::Ref{}, wire::Ref{2, {}, {}}}}, wire::Nil{}};
  EXPECT_TRUE(*obj == wire::Object(want)) << wire::DebugString(*obj);
}

// The first three cases fail on the type record itself, before any object, hence the general
// message. The last has a record that matches Node in name and fields, so decoding reaches object
// 1 and fails there.
TEST_F(StateTest, TypeRecordsAreValidated) {
  const Bytes header1 = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  auto with = [&](Bytes tail) {
    Bytes b = header1;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"duplicate field", with({0x11, 0x01, 'T', 0x02, 0x01, 'A', 0x01, 'A'}),
       "general decoding error: duplicate field \"A\" for type T"},
      {"empty name", with({0x11, 0x00, 0x00}), "general decoding error: type has empty name"},
      {"empty field", with({0x11, 0x01, 'T', 0x01, 0x00}),
       "general decoding error: field has empty name for type \"T\""},
      // A Node whose "next" refers into object 2 with a path and a type description naming
      // type 0.
      {"type id 0 in a type description",
       with({0x11, 0x12, 'p',  'k',  'g',  '/',  's',  't',  'a',  't',  'e',  '.',
             't',  'e',  's',  't',  'N',  'o',  'd',  'e',  0x02, 0x05, 'v',  'a',
             'l',  'u',  'e',  0x04, 'n',  'e',  'x',  't',  0x02, 0x01, 0x0B, 0x01,
             0x0D, 0x02, 0x05, 0x06, 0x02, 0x01, 0x02, 0x00, 0x00}),
       "error decoding object ID 1 (pkg/state.testNode): type ID 0 not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadError<Node>(c.bytes), c.error);
  }
}

TEST_F(StateTest, PrimitiveRecordsNeedNoRegistration) {
  // A pointer to a plain int64 saves the int64 as an object of its own, with the record "int64".
  struct P {
    int64_t* p = nullptr;
    static void StateDescribe(StructBuilder<P>& b) { b.Name("pkg/state.testP").Field("p", &P::p); }
  };
  // Allocated on its own, so the integer lies in no other saved object and has to become one
  // itself.
  auto target = std::make_unique<int64_t>(-9);
  P p{target.get()};
  P back;
  LoadOK(SaveOK(p), &back);
  ASSERT_NE(back.p, nullptr);
  EXPECT_EQ(*back.p, -9);
}

TEST_F(StateTest, StatsCountObjectsByType) {
  int64_t now = 0;
  // The fake clock moves on 1000 ns at each reading, which makes the totals exact. It captures now
  // by reference, so now must be declared first and outlive stats.
  Stats stats([&now] { return now += 1000; });
  Node n{1, nullptr};
  Two two{&n, nullptr};
  Bytes out;
  ASSERT_TRUE(Save(out, two, nullptr, &stats).has_value());
  ASSERT_EQ(stats.names().size(), 3u);
  // Slot 0 is the default bucket; the types follow in the order the save meets them, the root
  // before the node it points to.
  EXPECT_EQ(stats.names()[0], "state.default");
  EXPECT_EQ(stats.names()[1], "pkg/state.testTwo");
  EXPECT_EQ(stats.names()[2], "pkg/state.testNode");
  EXPECT_EQ(stats.by_type()[0].count, 1u);
  EXPECT_EQ(stats.by_type()[0].total_ns, 3000);
  EXPECT_EQ(stats.by_type()[1].count, 1u);
  EXPECT_EQ(stats.by_type()[1].total_ns, 1000);
  EXPECT_EQ(stats.by_type()[2].total_ns, 1000);
  std::string text = stats.String();
  // rfind with position 0 matches only at the start, so this checks that the table opens with the
  // heading.
  EXPECT_EQ(text.rfind("\n           total |    count |              per | type\n", 0), 0u) << text;
  EXPECT_NE(text.find("             3µs |        1 |              3µs | state.default\n"),
            std::string::npos)
      << text;
  // The sum line adds 3000 + 1000 + 1000 = 5000 ns over 3 counts; 5000 / 3 is 1666 ns in whole
  // nanoseconds, printed as 1.666µs.
  EXPECT_NE(text.find("             5µs |        3 |          1.666µs | [all]"), std::string::npos)
      << text;
}

TEST_F(StateTest, ZeroFieldsLoadAsZeroWhateverTheDefaults) {
  // Zero values are written as Nil; a structure whose members start from other defaults must
  // still load the zeros that were saved.
  struct Defaults {
    int32_t n = -1;
    uint16_t u = 536;
    bool b = true;
    std::string s = "x";
    std::vector<int32_t> v{1, 2};
    std::array<int8_t, 2> a{3, 4};
    // Merely a non-null value to be overwritten; it is never followed.
    Node* p = reinterpret_cast<Node*>(8);
    static void StateDescribe(StructBuilder<Defaults>& b) {
      b.Name("pkg/state.testDefaults")
          .Field("n", &Defaults::n)
          .Field("u", &Defaults::u)
          .Field("b", &Defaults::b)
          .Field("s", &Defaults::s)
          .Field("v", &Defaults::v)
          .Field("a", &Defaults::a)
          .Field("p", &Defaults::p);
    }
  };
  Defaults zero;
  zero.n = 0;
  zero.u = 0;
  zero.b = false;
  zero.s.clear();
  zero.v.clear();
  zero.a = {0, 0};
  zero.p = nullptr;
  // Still holds all the non-zero defaults, so a Nil slot that was skipped instead of stored as
  // zero would show in the checks below.
  Defaults back;
  LoadOK(SaveOK(zero), &back);
  EXPECT_EQ(back.n, 0);
  EXPECT_EQ(back.u, 0);
  EXPECT_FALSE(back.b);
  EXPECT_EQ(back.s, "");
  EXPECT_TRUE(back.v.empty());
  EXPECT_EQ(back.a, (std::array<int8_t, 2>{0, 0}));
  EXPECT_EQ(back.p, nullptr);
}

// Needs neither registry nor arena, hence TEST without the fixture. The cases show the unit
// growing with the value and trailing zeros dropped: 12250000 ns is 12.25ms, and 90 seconds splits
// into 1m30s.
TEST(ShortDuration, Forms) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {{0, "0s"},          {250, "250ns"},        {1500, "1.5µs"}, {12250000, "12.25ms"},
               {3000000000, "3s"}, {90000000000, "1m30s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(ShortDuration(c.ns), c.text);
  }
}

}  // namespace
}  // namespace pkg::state
