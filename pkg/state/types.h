// File: pkg/state/types.h
//
// Type descriptors for the state machinery. C++ has no reflection, so every type that takes part
// in a save describes itself: primitives, pointers, `std::array`, `std::vector` and `std::map` are
// described by this file; a structure lists its registered name and its fields:
//
//   struct Node {
//     int64_t value = 0;
//     Node* next = nullptr;
//     static void StateDescribe(pkg::state::StructBuilder<Node>& b) {
//       b.Name("pkg/example.Node").Field("value", &Node::value).Field("next", &Node::next);
//     }
//   };
//   pkg::state::Register<Node>();   // at start-up, so that a load can find "pkg/example.Node"
//
// Fields are saved and loaded in the order listed. A structure that needs more than plain fields
// defines `void StateSave(pkg::state::Sink&) const` and/or `void StateLoad(pkg::state::Source&)`
// (see state.h), which then replace the field-by-field default; slot i is still the i-th field.
//
// Mapping onto the wire: bool, integers, float, double and std::string are primitives named
// "bool", "int8" .. "int64", "uint8" .. "uint64", "float32", "float64", "string" (`long long` and
// `unsigned long long` are "int" and "uint"). `T*` is a pointer, `std::array<T, N>` an array,
// `std::vector<T>` a slice whose backing array holds exactly its `size()` elements, and
// `std::map<K, V>` a map written out in full (C++ maps are values, not shared references).
//
// Contract: descriptors are immutable once built and may be read from any thread. `Register` runs
// during single-threaded start-up; the registry is only read afterwards.
#ifndef TAMS_PKG_STATE_TYPES_H_
#define TAMS_PKG_STATE_TYPES_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pkg::state {

class Sink;
class Source;
struct TypeInfo;

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat32,
  kFloat64,
  kString,
  kPointer,
  kArray,
  kSlice,
  kMap,
  kStruct
};

struct FieldInfo {
  std::string name;
  size_t offset = 0;
  const TypeInfo* type = nullptr;
  // False for a slot that is no member of the structure (a value its save computes): nothing
  // may point into it, so references with a path through it are refused.
  bool addressable = true;
};

using TypeFn = const TypeInfo& (*)();

// A runtime description of one type. Identity: named types (primitives and structures) are
// compared by address, composite types by their parts (SameType).
struct TypeInfo {
  Kind kind = Kind::kBool;
  std::string name;  // primitives and structures; empty for composites
  size_t size = 0;
  size_t align = 1;
  size_t count = 0;               // kArray
  std::vector<FieldInfo> fields;  // kStruct

  // Element type (pointer, array, slice; the value type of a map) and key type of a map. Taken
  // through functions so that a structure may point at itself.
  const TypeInfo& elem() const { return elem_ptr ? *elem_ptr : elem_fn(); }
  const TypeInfo& key() const { return key_fn(); }
  const TypeInfo* elem_ptr = nullptr;
  TypeFn elem_fn = nullptr;
  TypeFn key_fn = nullptr;

  // Lifetime of a value in raw memory (arrays are handled element by element).
  void (*construct)(void*) = nullptr;
  void (*destroy)(void*) = nullptr;
  // kStruct, optional: how a load makes an object of its own (a pooled or counted one) instead
  // of constructing it in raw memory, and how its arena gives the object back.
  void* (*make)() = nullptr;
  void (*unmake)(void*) = nullptr;
  // kStruct
  void (*save)(Sink&, const void*) = nullptr;
  void (*load)(Source&, void*) = nullptr;
  // kSlice
  const void* (*slice_data)(const void*) = nullptr;
  size_t (*slice_size)(const void*) = nullptr;
  void* (*slice_resize)(void*, size_t) = nullptr;  // returns the new data pointer
  // kMap: visits entries in order; inserts by moving key and value in.
  void (*map_each)(const void*, void (*)(void*, const void*, const void*), void*) = nullptr;
  size_t (*map_size)(const void*) = nullptr;
  void (*map_insert)(void*, void* key, void* value) = nullptr;
};

bool SameType(const TypeInfo& a, const TypeInfo& b);
// "int64", "pkg/x.Node", "*pkg/x.Node", "[3]int8", "[]string", "map[string]uint8".
std::string TypeName(const TypeInfo& t);
// Constructs / destroys a value of any type (arrays element by element).
void Construct(const TypeInfo& t, void* p);
void Destroy(const TypeInfo& t, void* p);

// Runtime-built pointer and array types (interned; the results live for the process).
const TypeInfo& PointerTo(const TypeInfo& elem);
const TypeInfo& ArrayOf(const TypeInfo& elem, size_t n);
// The slice or map type of the given parts, if the program uses one (nullptr otherwise).
const TypeInfo* FindSliceOf(const TypeInfo& elem);
const TypeInfo* FindMapOf(const TypeInfo& key, const TypeInfo& value);

namespace internal {
void AddSliceType(const TypeInfo* t);
void AddMapType(const TypeInfo* t);
void Register(const TypeInfo* t);
TypeInfo Primitive(Kind kind, const char* name, size_t size, size_t align);
template <typename T>
void ConstructT(void* p) {
  new (p) T();
}
template <typename T>
void DestroyT(void* p) {
  static_cast<T*>(p)->~T();
}
}  // namespace internal

// The registered type of a name (nullptr if none) and the primitive of a name (nullptr if none).
const TypeInfo* LookupRegistered(std::string_view name);
const TypeInfo* LookupPrimitive(std::string_view name);

template <typename T>
struct TypeOfImpl;  // specialised below

template <typename T>
const TypeInfo& TypeOf() {
  return TypeOfImpl<std::remove_cv_t<T>>::Get();
}

// Registers a structure under its name; a second registration of a name replaces the first.
template <typename T>
void Register() {
  internal::Register(&TypeOf<T>());
}

// Builds the descriptor of structure T (see the example at the top).
template <typename T>
class StructBuilder {
 public:
  explicit StructBuilder(TypeInfo& t) : t_(t) {}
  StructBuilder& Name(std::string name) {
    t_.name = std::move(name);
    return *this;
  }
  template <typename M>
  StructBuilder& Field(std::string name, M T::*member) {
    // The offset of a member, computed on raw storage without constructing a T.
    alignas(T) static unsigned char probe[sizeof(T)];
    const T* base = reinterpret_cast<const T*>(probe);
    size_t off = reinterpret_cast<const unsigned char*>(&(base->*member)) - probe;
    t_.fields.push_back({std::move(name), off, &TypeOf<M>()});
    return *this;
  }

 private:
  TypeInfo& t_;
};

// ---- descriptors of the types the machinery knows ----

#define TAMS_STATE_PRIMITIVE(T, KIND, NAME)                                             \
  template <>                                                                           \
  struct TypeOfImpl<T> {                                                                \
    static const TypeInfo& Get() {                                                      \
      static const TypeInfo t = internal::Primitive(KIND, NAME, sizeof(T), alignof(T)); \
      return t;                                                                         \
    }                                                                                   \
  };
TAMS_STATE_PRIMITIVE(bool, Kind::kBool, "bool")
TAMS_STATE_PRIMITIVE(int8_t, Kind::kInt, "int8")
TAMS_STATE_PRIMITIVE(int16_t, Kind::kInt, "int16")
TAMS_STATE_PRIMITIVE(int32_t, Kind::kInt, "int32")
TAMS_STATE_PRIMITIVE(long, Kind::kInt, "int64")     // int64_t
TAMS_STATE_PRIMITIVE(long long, Kind::kInt, "int")  // the 64-bit "int"
TAMS_STATE_PRIMITIVE(uint8_t, Kind::kUint, "uint8")
TAMS_STATE_PRIMITIVE(uint16_t, Kind::kUint, "uint16")
TAMS_STATE_PRIMITIVE(uint32_t, Kind::kUint, "uint32")
TAMS_STATE_PRIMITIVE(unsigned long, Kind::kUint, "uint64")     // uint64_t, size_t
TAMS_STATE_PRIMITIVE(unsigned long long, Kind::kUint, "uint")  // the 64-bit "uint"
TAMS_STATE_PRIMITIVE(float, Kind::kFloat32, "float32")
TAMS_STATE_PRIMITIVE(double, Kind::kFloat64, "float64")
#undef TAMS_STATE_PRIMITIVE
static_assert(std::is_same_v<int64_t, long> && std::is_same_v<uint64_t, unsigned long>);

template <>
struct TypeOfImpl<std::string> {
  static const TypeInfo& Get() {
    static const TypeInfo t = [] {
      TypeInfo t =
          internal::Primitive(Kind::kString, "string", sizeof(std::string), alignof(std::string));
      t.construct = &internal::ConstructT<std::string>;
      t.destroy = &internal::DestroyT<std::string>;
      return t;
    }();
    return t;
  }
};

template <typename E>
struct TypeOfImpl<E*> {
  // The element is reached lazily: a structure's field may point at the structure itself.
  static const TypeInfo& Get() {
    static const TypeInfo t = [] {
      TypeInfo t;
      t.kind = Kind::kPointer;
      t.size = sizeof(void*);
      t.align = alignof(void*);
      t.elem_fn = &TypeOf<std::remove_cv_t<E>>;
      return t;
    }();
    return t;
  }
};

template <typename E, size_t N>
struct TypeOfImpl<std::array<E, N>> {
  static_assert(sizeof(std::array<E, N>) == N * sizeof(E));
  static const TypeInfo& Get() {
    static const TypeInfo& t = ArrayOf(TypeOf<E>(), N);
    return t;
  }
};

template <typename E>
struct TypeOfImpl<std::vector<E>> {
  using V = std::vector<E>;
  static const TypeInfo& Get() {
    static const TypeInfo* t = [] {
      auto* t = new TypeInfo;
      t->kind = Kind::kSlice;
      t->size = sizeof(V);
      t->align = alignof(V);
      t->elem_fn = &TypeOf<E>;
      t->construct = &internal::ConstructT<V>;
      t->destroy = &internal::DestroyT<V>;
      t->slice_data = [](const void* p) -> const void* { return static_cast<const V*>(p)->data(); };
      t->slice_size = [](const void* p) { return static_cast<const V*>(p)->size(); };
      t->slice_resize = [](void* p, size_t n) -> void* {
        auto* v = static_cast<V*>(p);
        v->resize(n);
        return v->data();
      };
      internal::AddSliceType(t);
      return t;
    }();
    return *t;
  }
};

template <typename K, typename Val>
struct TypeOfImpl<std::map<K, Val>> {
  using M = std::map<K, Val>;
  static const TypeInfo& Get() {
    static const TypeInfo* t = [] {
      auto* t = new TypeInfo;
      t->kind = Kind::kMap;
      t->size = sizeof(M);
      t->align = alignof(M);
      t->elem_fn = &TypeOf<Val>;
      t->key_fn = &TypeOf<K>;
      t->construct = &internal::ConstructT<M>;
      t->destroy = &internal::DestroyT<M>;
      t->map_each = [](const void* p, void (*fn)(void*, const void*, const void*), void* ctx) {
        for (const auto& [k, v] : *static_cast<const M*>(p)) fn(ctx, &k, &v);
      };
      t->map_size = [](const void* p) { return static_cast<const M*>(p)->size(); };
      t->map_insert = [](void* p, void* k, void* v) {
        static_cast<M*>(p)->insert_or_assign(std::move(*static_cast<K*>(k)),
                                             std::move(*static_cast<Val*>(v)));
      };
      internal::AddMapType(t);
      return t;
    }();
    return *t;
  }
};

// An enumeration is saved as its underlying integer.
template <typename E>
  requires std::is_enum_v<E>
struct TypeOfImpl<E> {
  static const TypeInfo& Get() { return TypeOf<std::underlying_type_t<E>>(); }
};

// A duration in nanoseconds is saved as its signed 64-bit count.
template <>
struct TypeOfImpl<std::chrono::nanoseconds> {
  static_assert(sizeof(std::chrono::nanoseconds) == sizeof(int64_t) &&
                std::is_standard_layout_v<std::chrono::nanoseconds>);
  static const TypeInfo& Get() { return TypeOf<int64_t>(); }
};

template <typename T>
concept HasStateSave = requires(const T& t, Sink& s) { t.StateSave(s); };
template <typename T>
concept HasStateLoad = requires(T& t, Source& s) { t.StateLoad(s); };

namespace internal {
void DefaultSave(const TypeInfo& t, Sink& s, const void* p);
void DefaultLoad(const TypeInfo& t, Source& s, void* p);
}  // namespace internal

template <typename T>
  requires requires(StructBuilder<T>& b) { T::StateDescribe(b); }
struct TypeOfImpl<T> {
  static_assert(std::is_default_constructible_v<T>,
                "a savable structure must be default-constructible");
  static const TypeInfo& Get() {
    static const TypeInfo t = [] {
      TypeInfo t;
      t.kind = Kind::kStruct;
      t.size = sizeof(T);
      t.align = alignof(T);
      t.construct = &internal::ConstructT<T>;
      t.destroy = &internal::DestroyT<T>;
      StructBuilder<T> b(t);
      T::StateDescribe(b);
      if constexpr (HasStateSave<T>) {
        t.save = [](Sink& s, const void* p) { static_cast<const T*>(p)->StateSave(s); };
      } else {
        t.save = [](Sink& s, const void* p) { internal::DefaultSave(TypeOf<T>(), s, p); };
      }
      if constexpr (HasStateLoad<T>) {
        t.load = [](Source& s, void* p) { static_cast<T*>(p)->StateLoad(s); };
      } else {
        t.load = [](Source& s, void* p) { internal::DefaultLoad(TypeOf<T>(), s, p); };
      }
      return t;
    }();
    return t;
  }
};

}  // namespace pkg::state

#endif  // TAMS_PKG_STATE_TYPES_H_
