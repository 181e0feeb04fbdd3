// File: pkg/state/testutil.h
//
// Test helpers for saved-state records (Google Test): save and load with failures reported,
// the record names and field lists of a saved stream, rewriting objects of a stream, and the
// check that every cut of a stream is refused without a crash.
//
//   Bytes out = pkg::state::testutil::SaveOK(queue);
//   Queue back;
//   pkg::state::Arena arena;
//   ASSERT_EQ(pkg::state::testutil::LoadError(out, &back, &arena), "");
//   EXPECT_EQ(pkg::state::testutil::SaveOK(back), out);   // the loaded graph saves the same
//   pkg::state::testutil::ExpectTruncationsRefused<Queue>(out);
#ifndef TAMS_PKG_STATE_TESTUTIL_H_
#define TAMS_PKG_STATE_TESTUTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/state/state.h"
#include "pkg/state/types.h"
#include "pkg/state/wire.h"

namespace pkg::state::testutil {

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes SaveOK(const T& v) {
  Bytes out;
  auto s = Save(out, v);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return out;
}

// The error text of saving v ("" when it succeeds).
template <typename T>
std::string SaveError(const T& v) {
  Bytes out;
  auto s = Save(out, v);
  return s ? "" : s.error().message();
}

// The error text of loading `in` into root ("" when it succeeds).
template <typename T>
std::string LoadError(const Bytes& in, T* root, Arena* arena) {
  auto s = Load(in, root, arena);
  return s ? "" : s.error().message();
}

// The record names of a saved stream with their field lists, in order: "name(f1,f2)".
inline std::vector<std::string> Records(const Bytes& in) {
  wire::Reader r(in);
  EXPECT_TRUE(wire::ReadHeader(r).has_value());
  std::vector<std::string> out;
  while (r.remaining() > 0) {
    auto o = wire::Load(r);
    if (!o) break;
    if (auto* t = std::get_if<wire::Type>(&*o)) {
      std::string s = t->name + "(";
      for (size_t i = 0; i < t->fields.size(); i++) s += (i ? "," : "") + t->fields[i];
      out.push_back(s + ")");
    }
  }
  return out;
}

// The field names of the registered record of T.
template <typename T>
std::vector<std::string> FieldNames() {
  std::vector<std::string> out;
  for (const auto& f : TypeOf<T>().fields) out.push_back(f.name);
  return out;
}

// Rewrites object `id` of a saved stream with fn (which gets the object's wire value).
template <typename F>
Bytes RewriteObject(const Bytes& in, uint64_t id, F&& fn) {
  wire::Reader r(in);
  auto h = wire::ReadHeader(r);
  EXPECT_TRUE(h.has_value());
  Bytes out;
  EXPECT_TRUE(wire::WriteHeader(out, h->length, h->object).has_value());
  bool next_is_it = false;
  while (r.remaining() > 0) {
    auto o = wire::Load(r);
    EXPECT_TRUE(o.has_value());
    if (!o) break;
    if (next_is_it) {
      fn(*o);
      next_is_it = false;
    } else if (auto* u = std::get_if<wire::Uint>(&*o)) {
      next_is_it = u->value == id;
    }
    EXPECT_TRUE(wire::Save(out, *o).has_value());
  }
  return out;
}

// Rewrites the n-th object (from 0, in stream order) whose record is named `type` with fn.
template <typename F>
Bytes RewriteNth(const Bytes& in, const std::string& type, size_t n, F&& fn) {
  wire::Reader r(in);
  auto h = wire::ReadHeader(r);
  EXPECT_TRUE(h.has_value());
  Bytes out;
  EXPECT_TRUE(wire::WriteHeader(out, h->length, h->object).has_value());
  uint64_t type_id = 0, types = 0;
  size_t seen = 0;
  bool found = false;
  while (r.remaining() > 0) {
    auto o = wire::Load(r);
    EXPECT_TRUE(o.has_value());
    if (!o) break;
    if (auto* t = std::get_if<wire::Type>(&*o)) {
      types++;
      if (t->name == type) type_id = types;
    } else if (auto* st = std::get_if<wire::Struct>(&*o);
               st != nullptr && type_id != 0 && st->type_id == type_id && seen++ == n) {
      fn(*o);
      found = true;
    }
    EXPECT_TRUE(wire::Save(out, *o).has_value());
  }
  EXPECT_TRUE(found) << "no object " << n << " of " << type;
  return out;
}

// The number of objects whose record is named `type`.
inline size_t CountObjects(const Bytes& in, const std::string& type) {
  wire::Reader r(in);
  EXPECT_TRUE(wire::ReadHeader(r).has_value());
  uint64_t type_id = 0, types = 0;
  size_t n = 0;
  while (r.remaining() > 0) {
    auto o = wire::Load(r);
    if (!o) break;
    if (auto* t = std::get_if<wire::Type>(&*o)) {
      types++;
      if (t->name == type) type_id = types;
    } else if (auto* st = std::get_if<wire::Struct>(&*o)) {
      n += type_id != 0 && st->type_id == type_id;
    }
  }
  return n;
}

// The field slots of a struct object of a stream (for the fn of RewriteObject); a test whose
// object is no struct fails with an exception.
inline std::vector<wire::Object>& Fields(wire::Object& o) {
  return std::get<wire::Struct>(o).fields;
}

// Every proper prefix of `in` is refused by a load into a fresh T, with an error, not a crash.
template <typename T>
void ExpectTruncationsRefused(const Bytes& in) {
  for (size_t n = 0; n < in.size(); n++) {
    T back;
    Arena arena;
    auto s = Load(Bytes(in.begin(), in.begin() + n), &back, &arena);
    EXPECT_FALSE(s.has_value()) << "a prefix of " << n << " of " << in.size() << " bytes loaded";
  }
}

}  // namespace pkg::state::testutil

#endif  // TAMS_PKG_STATE_TESTUTIL_H_
