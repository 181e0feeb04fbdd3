// File: pkg/state/record.h
//
// Descriptors for types that do not describe themselves with a `StateDescribe` member (types.h):
// the types of other packages, whose own headers stay free of the state machinery. The package
// declares in a small header beside the type that a descriptor exists, and builds it in a .cc:
//
//   // pkg/example/node_state.h
//   TAMS_STATE_DECLARE(pkg::example::Node);
//
//   // pkg/example/node_state.cc
//   TAMS_STATE_DEFINE(pkg::example::Node, b) {
//     b.Name("pkg/example.Node").Field("value", &Node::value_).Field("next", &Node::next_);
//     b.AfterLoad([](Node& n) { n.Relink(); });   // optional hooks
//   }
//
// A type with private fields names `friend struct pkg::state::TypeOfImpl<Node>;` so that the
// definition may take their member pointers. Slots are the fields in the order given.
//
// Hooks (all optional; at most one of each):
// - `Save(fn)` / `Load(fn)` replace the field-by-field default (fn gets the Sink or Source and
//   the object), for fields saved as converted values (`SaveValue`, `LoadValue`) or saved by
//   a computation rather than from a member.
// - `BeforeSave(fn)` runs on the object before its fields are saved (the object is const to the
//   encoder, so fn gets it const and works on what the type allows to change, e.g. atomics).
// - `AfterLoad(fn)` runs once the object and what it waits on are loaded (Source::AfterLoad).
// - `Factory(make, unmake)` gives a load its own way to make objects of the type (a pooled,
//   reference-counted record) and to release them when the load's arena goes; who keeps such
//   an object after the load takes a reference of its own (e.g. in an after-load step).
// - `LoadOnly()` marks a type that a load may fill but never create: it has no default
//   constructor, or its objects belong to an owner (a pool, a table) that must make them. A
//   stream that asks for a new object of such a type is refused.
//
// Contract: descriptors are built once, on first use, and never change. Hooks run on the thread
// of the save or load; they may end it with `Refuse` (state.h).
#ifndef TAMS_PKG_STATE_RECORD_H_
#define TAMS_PKG_STATE_RECORD_H_

#include <string>
#include <type_traits>

#include "pkg/state/state.h"
#include "pkg/state/types.h"

// Declares that T has a descriptor (defined with TAMS_STATE_DEFINE). At namespace scope.
#define TAMS_STATE_DECLARE(...)                                        \
  template <>                                                          \
  struct pkg::state::TypeOfImpl<__VA_ARGS__> {                         \
    static const ::pkg::state::TypeInfo& Get();                        \
    static void Describe(::pkg::state::RecordBuilder<__VA_ARGS__>& b); \
  }

// Defines the descriptor of T; the body that follows fills the RecordBuilder `b`.
#define TAMS_STATE_DEFINE(T, b)                                                        \
  const ::pkg::state::TypeInfo& pkg::state::TypeOfImpl<T>::Get() {                     \
    static const ::pkg::state::TypeInfo info = ::pkg::state::MakeRecord<T>(&Describe); \
    return info;                                                                       \
  }                                                                                    \
  void pkg::state::TypeOfImpl<T>::Describe(::pkg::state::RecordBuilder<T>& b)

namespace pkg::state {

template <typename T>
class RecordBuilder : public StructBuilder<T> {
 public:
  using SaveFn = void (*)(Sink&, const T&);
  using LoadFn = void (*)(Source&, T&);
  using BeforeSaveFn = void (*)(const T&);
  using AfterLoadFn = void (*)(T&);

  explicit RecordBuilder(TypeInfo& t) : StructBuilder<T>(t), t_(t) {}

  RecordBuilder& Name(std::string name) {
    StructBuilder<T>::Name(std::move(name));
    return *this;
  }
  template <typename M>
  RecordBuilder& Field(std::string name, M T::*member) {
    StructBuilder<T>::Field(std::move(name), member);
    return *this;
  }
  // A slot of type M that is no member of T, saved and loaded by the Save/Load hooks (a value
  // converted from the member, or computed). Nothing can point into it.
  template <typename M>
  RecordBuilder& Slot(std::string name) {
    t_.fields.push_back({std::move(name), 0, &TypeOf<M>(), false});
    return *this;
  }
  RecordBuilder& Save(SaveFn fn) {
    save_ = fn;
    return *this;
  }
  RecordBuilder& Load(LoadFn fn) {
    load_ = fn;
    return *this;
  }
  RecordBuilder& BeforeSave(BeforeSaveFn fn) {
    before_save_ = fn;
    return *this;
  }
  RecordBuilder& AfterLoad(AfterLoadFn fn) {
    after_load_ = fn;
    return *this;
  }
  RecordBuilder& LoadOnly() {
    load_only_ = true;
    return *this;
  }
  // How a load makes a new object (e.g. from a pool, holding one reference) and how the load's
  // arena releases it when the arena goes.
  RecordBuilder& Factory(void* (*make)(), void (*unmake)(void*)) {
    t_.make = make;
    t_.unmake = unmake;
    return *this;
  }

 private:
  template <typename U>
  friend TypeInfo MakeRecord(void (*describe)(RecordBuilder<U>&));
  TypeInfo& t_;
  SaveFn save_ = nullptr;
  LoadFn load_ = nullptr;
  BeforeSaveFn before_save_ = nullptr;
  AfterLoadFn after_load_ = nullptr;
  bool load_only_ = false;
};

namespace internal {
// The hooks of T's descriptor, reached from the type-erased functions of its TypeInfo.
template <typename T>
struct RecordHooks {
  static inline typename RecordBuilder<T>::SaveFn save = nullptr;
  static inline typename RecordBuilder<T>::LoadFn load = nullptr;
  static inline typename RecordBuilder<T>::BeforeSaveFn before_save = nullptr;
  static inline typename RecordBuilder<T>::AfterLoadFn after_load = nullptr;
};
[[noreturn]] void RefuseNew(const TypeInfo& t);
}  // namespace internal

template <typename T>
TypeInfo MakeRecord(void (*describe)(RecordBuilder<T>&)) {
  using Hooks = internal::RecordHooks<T>;
  TypeInfo t;
  t.kind = Kind::kStruct;
  t.size = sizeof(T);
  t.align = alignof(T);
  RecordBuilder<T> b(t);
  describe(b);
  Hooks::save = b.save_;
  Hooks::load = b.load_;
  Hooks::before_save = b.before_save_;
  Hooks::after_load = b.after_load_;
  if constexpr (std::is_default_constructible_v<T> && std::is_destructible_v<T>) {
    if (!b.load_only_) {
      t.construct = &internal::ConstructT<T>;
      t.destroy = &internal::DestroyT<T>;
    }
  }
  if (!t.construct) {
    // Reached only from a load that would create the object: refuse before any byte is used.
    t.construct = [](void*) { internal::RefuseNew(TypeOf<T>()); };
  }
  t.save = [](Sink& s, const void* p) {
    const T& v = *static_cast<const T*>(p);
    if (Hooks::before_save) Hooks::before_save(v);
    if (Hooks::save) {
      Hooks::save(s, v);
    } else {
      internal::DefaultSave(TypeOf<T>(), s, p);
    }
  };
  t.load = [](Source& s, void* p) {
    T& v = *static_cast<T*>(p);
    if (Hooks::load) {
      Hooks::load(s, v);
    } else {
      internal::DefaultLoad(TypeOf<T>(), s, p);
    }
    if (Hooks::after_load) s.AfterLoad([&v] { Hooks::after_load(v); });
  };
  return t;
}

}  // namespace pkg::state

#endif  // TAMS_PKG_STATE_RECORD_H_
