// File: pkg/state/state.h
//
// Save and restore of object graphs. `Save` writes the graph reachable from a root object into
// the stream of wire.h; `Load` rebuilds an equal graph. Pointers keep their meaning: two pointers
// to one object come back pointing to one object, a pointer into the middle of another saved
// object (a field, an array element) comes back pointing to the same place of the rebuilt object,
// and cycles are fine.
//
//   Root root = ...;                       // a structure described as in types.h
//   std::vector<uint8_t> bytes;
//   base::Status s = pkg::state::Save(bytes, root);
//   Root back;
//   pkg::state::Arena arena;               // owns every object the load creates
//   s = pkg::state::Load(bytes, &back, &arena);
//
// Identity is by address: the encoder keeps the address range of each object it has recorded and
// writes every pointer as a reference to a recorded object plus a path inside it. The elements of
// a `std::vector` belong to the vector alone: a pointer into them fails the save (such a pointer
// would not survive the vector growing, and the load could not give the vector that storage).
//
// Custom save and load (types.h): `StateSave(Sink&) const` calls `sink.Save(i, &field)` for slot i;
// `StateLoad(Source&)` calls `Load`, `LoadWait` (also wait until the objects the field refers to
// are complete), `LoadValue` (decode a value and hand it to a function once those objects are
// complete) and `AfterLoad` (run a function once this object is complete). Objects complete in
// dependency order; a dependency cycle fails the load and names the types on it.
//
// Contract:
// - Errors: every failure aborts the whole operation and returns a base::Error whose message
//   names the phase ("encoding error at object ...", "error decoding object ID 3 ...").
//   Malformed or hostile input never crashes a load: unknown type IDs, bad lengths, truncation,
//   references of the wrong type or out of range are refused. After a failed load the root may be
//   partly filled and pointers into `arena` may be left in it.
// - Ownership: objects created by `Load` (everything but the root) are owned by the Arena, which
//   must outlive every use of the root. The objects being saved must not change during `Save`.
// - Thread safety: one save or load runs on the calling thread alone; different ones may run at
//   once (the type registry is only read).
#ifndef TAMS_PKG_STATE_STATE_H_
#define TAMS_PKG_STATE_STATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/state/stats.h"
#include "pkg/state/types.h"
#include "pkg/state/wire.h"

namespace pkg::state {

class Encoder;
class Decoder;
struct ObjectDecodeState;
struct ReconciledType;

// Given to StateSave: fills the slots of one structure.
class Sink {
 public:
  template <typename F>
  void Save(size_t slot, const F* field) {
    SaveSlot(slot, TypeOf<F>(), field);
  }
  // Saves a value that is not a field (a computed one). The encoder keeps its own copy until
  // the save ends: what the value refers to (a vector's elements) is written after this call.
  template <typename F>
  void SaveValue(size_t slot, F value) {
    auto kept = std::make_shared<F>(std::move(value));
    SaveSlot(slot, TypeOf<F>(), kept.get());
    Keep(std::move(kept));
  }
  void* Context() const;
  void Keep(std::shared_ptr<const void> value);
  void SaveSlot(size_t slot, const TypeInfo& t, const void* p);

 private:
  friend class Encoder;
  Sink(Encoder* e, wire::Struct* s) : e_(e), s_(s) {}
  Encoder* e_;
  wire::Struct* s_;
};

// Given to StateLoad: reads the slots of one structure (slot i is the i-th local field; fields
// saved in another order by another build are matched by name).
class Source {
 public:
  template <typename F>
  void Load(size_t slot, F* field) {
    LoadSlot(slot, TypeOf<F>(), field, false, nullptr);
  }
  template <typename F>
  void LoadWait(size_t slot, F* field) {
    LoadSlot(slot, TypeOf<F>(), field, true, nullptr);
  }
  // Decodes the slot as a V and calls fn with it once the objects it refers to are complete.
  template <typename V>
  void LoadValue(size_t slot, std::function<void(V)> fn) {
    auto v = std::make_shared<V>();
    LoadSlot(slot, TypeOf<V>(), v.get(), true, [v, fn = std::move(fn)] { fn(std::move(*v)); });
  }
  void AfterLoad(std::function<void()> fn);
  void* Context() const;
  void LoadSlot(size_t slot, const TypeInfo& t, void* p, bool wait, std::function<void()> fn);

 private:
  friend class Decoder;
  Source(Decoder* d, ObjectDecodeState* o, const ReconciledType* t, const wire::Struct* s)
      : d_(d), o_(o), t_(t), s_(s) {}
  Decoder* d_;
  ObjectDecodeState* o_;
  const ReconciledType* t_;
  const wire::Struct* s_;
};

// Ends the save or load in progress with an error carrying `message`; for StateSave, StateLoad
// and their callbacks, which refuse an object that cannot be saved or a value that cannot be
// loaded this way instead of crashing or storing it.
[[noreturn]] void Refuse(std::string message);

// Owns the objects a load creates.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();
  // A zero value of type t; nullptr when the arena's budget (bytes) would be exceeded.
  void* New(const TypeInfo& t);
  size_t allocated() const { return allocated_; }
  void set_budget(size_t bytes) { budget_ = bytes; }

 private:
  struct Block {
    void* mem;
    const TypeInfo* type;
  };
  std::vector<Block> blocks_;
  size_t allocated_ = 0;
  size_t budget_ = size_t{256} << 20;
};

[[nodiscard]] base::Status SaveObject(std::vector<uint8_t>& out, const TypeInfo& t,
                                      const void* root, void* ctx = nullptr,
                                      Stats* stats = nullptr);
[[nodiscard]] base::Status LoadObject(std::span<const uint8_t> in, const TypeInfo& t, void* root,
                                      Arena* arena, void* ctx = nullptr, Stats* stats = nullptr);

template <typename T>
[[nodiscard]] base::Status Save(std::vector<uint8_t>& out, const T& root, void* ctx = nullptr,
                                Stats* stats = nullptr) {
  return SaveObject(out, TypeOf<T>(), &root, ctx, stats);
}
template <typename T>
[[nodiscard]] base::Status Load(std::span<const uint8_t> in, T* root, Arena* arena,
                                void* ctx = nullptr, Stats* stats = nullptr) {
  return LoadObject(in, TypeOf<T>(), root, arena, ctx, stats);
}

}  // namespace pkg::state

#endif  // TAMS_PKG_STATE_STATE_H_
