// The encoder: walks the graph from the root, records every object it meets by its address range
// and writes each pointer as a reference to a recorded object plus a path inside it.
#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/state/addr_set.h"
#include "pkg/state/internal.h"
#include "pkg/state/state.h"

namespace pkg::state {

using internal::Fail;

// Turns an object graph in memory into a stream in two stages. Save resolves the root, then works
// through a queue: encoding an object resolves the pointers it holds, and each either refers to a
// recorded object or records and queues a new one. A new target that encloses recorded objects
// swallows them, and references already written to them are changed in place. Bytes go out only
// once the queue is empty, because until then an object may vanish or a reference change.
struct ObjectEncodeState {
  uint64_t id = 0;
  const TypeInfo* type = nullptr;
  uintptr_t start = 0;
  size_t size = 0;
  bool backing = false;  // the elements of a std::vector
  bool removed = false;  // swallowed by a larger object
  wire::Object encoded;
  // Every reference written so far to this object, so that they can be re-rooted. They point
  // into the `encoded` trees of objects, which live as long as the encoder.
  std::vector<wire::Ref*> refs;
};

std::string ObjectText(const ObjectEncodeState& o) {
  return fmt::format("object {} of type {} @{:#x}", o.id, TypeName(*o.type), o.start);
}

// The ranges in values_ do not overlap, and an object there is also in pending_ under its id;
// Resolve updates both when it swallows. One encoder serves one Save.
class Encoder {
 public:
  Encoder(void* ctx, Stats* stats) : ctx_(ctx), stats_(stats ? stats : &own_stats_) {}

  void* ctx() const { return ctx_; }

  base::Status Save(std::vector<uint8_t>& out, const TypeInfo& t, const void* root) {
    ObjectEncodeState* current = nullptr;
    stats_->Start();
    try {
      // Its address is kept in the root object's refs and written through if the root is
      // swallowed, so it must outlive the loop.
      wire::Ref root_ref;
      Resolve(t, root, &root_ref, false);
      // Targets of pointers are queued, not encoded on the spot, so a long linked list does not
      // deepen the stack.
      while (!deferred_.empty()) {
        current = deferred_.front();
        deferred_.pop_front();
        // Swallowing leaves the object in the queue and only flags it; the larger object has its
        // own entry.
        if (current->removed) continue;
        EncodeValue(*current->type, reinterpret_cast<const void*>(current->start), How::kDefault,
                    current->encoded);
      }
      current = nullptr;
    } catch (const internal::Failure& f) {
      return Error(
          current ? fmt::format("encoding error at object {}: {}", ObjectText(*current), f.message)
                  : fmt::format("encoding error: {}", f.message));
    }
    if (pending_.empty()) return Error("pending is empty?");
    if (auto s = wire::WriteHeader(out, pending_.size(), true); !s) {
      return Error("error writing header: " + s.error().message());
    }
    for (const wire::Type& t : pending_types_) {
      if (auto s = wire::Save(out, t); !s)
        return Error("error serializing type: " + s.error().message());
    }
    // Ids are written out because they can have gaps: if one object swallows 2 and 3, it becomes 2
    // and 3 is not used again.
    for (const auto& [id, o] : pending_) {
      auto s = wire::Save(out, wire::Uint{id});
      if (s) s = wire::Save(out, o->encoded);
      if (!s) {
        return Error(
            fmt::format("error serializing object {}: {}", ObjectText(*o), s.error().message()));
      }
    }
    stats_->End([this](uint64_t i) { return pending_types_[i - 1].name; });
    return {};
  }

  // Objects are known by address until the queue is empty. A converted value freed earlier could
  // be read too late, or its memory reused and taken for the same object.
  void Keep(std::shared_ptr<const void> value) { kept_.push_back(std::move(value)); }

  void SaveSlot(wire::Struct* s, size_t slot, const TypeInfo& t, const void* p) {
    if (s->fields.empty()) Fail("Field called inappropriately, wrong Alloc?");
    if (slot >= s->fields.size()) {
      Fail(fmt::format("slot {} out of range for {} fields", slot, s->fields.size()));
    }
    EncodeValue(t, p, How::kDefault, s->fields[slot]);
  }

 private:
  // kDefault lets a zero value shrink to Nil; kAsValue, for array elements and map entries, writes
  // it in full. The storage of an integer vector {0, 5} becomes an array of 0 and 5, but that of
  // {0, 0} is zero as a whole and becomes one Nil.
  enum class How { kDefault, kAsValue };

  static base::Status Error(std::string m) {
    return std::unexpected(base::Error(base::ErrorKind::kInvalidArgument, std::move(m)));
  }

  // ---- types ----

  uint64_t TypeID(const TypeInfo& t) {
    auto it = type_ids_.find(&t);
    if (it != type_ids_.end()) return it->second;
    wire::Type rec;
    if (!internal::NameAndFields(t, &rec.name, &rec.fields)) {
      Fail(fmt::format("type {:?} is not known", TypeName(t)));
    }
    pending_types_.push_back(std::move(rec));
    uint64_t id = pending_types_.size();
    type_ids_[&t] = id;
    return id;
  }

  wire::TypeSpec Spec(const TypeInfo& t) {
    switch (t.kind) {
      case Kind::kPointer:
        return wire::TypeSpec::Pointer(Spec(t.elem()));
      case Kind::kArray:
        return wire::TypeSpec::Array(t.count, Spec(t.elem()));
      case Kind::kSlice:
        return wire::TypeSpec::Slice(Spec(t.elem()));
      case Kind::kMap:
        return wire::TypeSpec::Map(Spec(t.key()), Spec(t.elem()));
      default:
        return wire::TypeSpec::ID(TypeID(t));
    }
  }

  // ---- values ----

  static bool IsZero(const TypeInfo& t, const void* p, bool* zeroable) {
    *zeroable = true;
    switch (t.kind) {
      case Kind::kBool:
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kPointer: {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < t.size; i++) {
          if (b[i]) return false;
        }
        return true;
      }
      case Kind::kFloat32:
        // Negative zero compares equal to 0, so the sign bit is tested too; otherwise -0.0 would
        // turn into Nil and lose its sign.
        return *static_cast<const float*>(p) == 0 && !std::signbit(*static_cast<const float*>(p));
      case Kind::kFloat64:
        return *static_cast<const double*>(p) == 0 && !std::signbit(*static_cast<const double*>(p));
      case Kind::kString:
        return static_cast<const std::string*>(p)->empty();
      case Kind::kSlice:
        return t.slice_size(p) == 0;
      case Kind::kMap:
        return t.map_size(p) == 0;
      case Kind::kArray: {
        const TypeInfo& e = t.elem();
        for (size_t i = 0; i < t.count; i++) {
          if (!IsZero(e, static_cast<const char*>(p) + i * e.size, zeroable)) return false;
          if (!*zeroable) return false;
        }
        return true;
      }
      case Kind::kStruct:
        *zeroable = false;
        // A structure does not count as zero even with all its bytes clear, so its save function
        // runs and its type gets recorded.
        return false;
    }
    return false;
  }

  void EncodeValue(const TypeInfo& t, const void* p, How how, wire::Object& out) {
    if (how == How::kDefault) {
      bool zeroable;
      if (IsZero(t, p, &zeroable) && zeroable) {
        out = wire::Nil{};
        return;
      }
    }
    switch (t.kind) {
      case Kind::kBool:
        out = wire::Bool{*static_cast<const bool*>(p)};
        return;
      case Kind::kInt: {
        int64_t v = 0;
        switch (t.size) {
          case 1:
            v = *static_cast<const int8_t*>(p);
            break;
          case 2:
            v = *static_cast<const int16_t*>(p);
            break;
          case 4:
            v = *static_cast<const int32_t*>(p);
            break;
          default:
            v = *static_cast<const int64_t*>(p);
            break;
        }
        out = wire::Int{v};
        return;
      }
      case Kind::kUint: {
        uint64_t v = 0;
        std::memcpy(&v, p, t.size);  // little-endian: the low bytes
        out = wire::Uint{v};
        return;
      }
      case Kind::kFloat32: {
        uint32_t b;
        std::memcpy(&b, p, 4);
        out = wire::Float32{b};
        return;
      }
      case Kind::kFloat64: {
        uint64_t b;
        std::memcpy(&b, p, 8);
        out = wire::Float64{b};
        return;
      }
      case Kind::kString:
        out = wire::String{*static_cast<const std::string*>(p)};
        return;
      case Kind::kArray: {
        auto& a = out.emplace<wire::Array>();
        // Final size first: Resolve keeps the addresses of refs inside these elements, and growing
        // the vector later would move them.
        a.contents.resize(t.count);
        const TypeInfo& e = t.elem();
        for (size_t i = 0; i < t.count; i++) {
          EncodeValue(e, static_cast<const char*>(p) + i * e.size, How::kAsValue, a.contents[i]);
        }
        return;
      }
      case Kind::kPointer: {
        auto& r = out.emplace<wire::Ref>();
        const void* target = *static_cast<void* const*>(p);
        if (target) Resolve(t.elem(), target, &r, false);
        return;
      }
      case Kind::kSlice: {
        auto& s = out.emplace<wire::Slice>();
        size_t n = t.slice_size(p);
        s.length = s.capacity = n;
        // The elements become one separate object of array type, marked as backing. Spare capacity
        // is not kept: length 3 with room for 8 is written as 3 and 3.
        if (n > 0) Resolve(ArrayOf(t.elem(), n), t.slice_data(p), &s.ref, true);
        return;
      }
      case Kind::kMap: {
        auto& m = out.emplace<wire::Map>();
        std::vector<std::pair<const void*, const void*>> entries;
        t.map_each(
            p,
            [](void* ctx, const void* k, const void* v) {
              static_cast<decltype(entries)*>(ctx)->push_back({k, v});
            },
            &entries);
        m.keys.resize(entries.size());
        m.values.resize(entries.size());
        for (size_t i = 0; i < entries.size(); i++) {
          EncodeValue(t.key(), entries[i].first, How::kAsValue, m.keys[i]);
          EncodeValue(t.elem(), entries[i].second, How::kAsValue, m.values[i]);
        }
        return;
      }
      case Kind::kStruct: {
        auto& s = out.emplace<wire::Struct>();
        s.type_id = TypeID(t);
        s.Alloc(t.fields.size());
        // The save function hands its fields to this sink, which leads back through SaveSlot to
        // EncodeValue, so nested structures are encoded inside their parent.
        Sink sink(this, &s);
        stats_->Enter(s.type_id);
        t.save(sink, p);
        stats_->Leave();
        return;
      }
    }
    Fail(fmt::format("unknown object of type {}", TypeName(t)));
  }

  // ---- recording ----

  ObjectEncodeState* Record(uint64_t id, const TypeInfo& t, uintptr_t start, bool backing) {
    auto o = std::make_unique<ObjectEncodeState>();
    o->id = id;
    o->type = &t;
    o->start = start;
    o->size = t.size;
    o->backing = backing;
    ObjectEncodeState* raw = o.get();
    all_.push_back(std::move(o));
    values_.Add(start, start + t.size, raw);
    pending_[id] = raw;
    deferred_.push_back(raw);
    return raw;
  }

  // Whether a value of type `root` holds a structure field of type `target` somewhere inside.
  static bool ContainsType(const TypeInfo& root, const TypeInfo& target) {
    if (root.kind == Kind::kStruct) {
      for (const FieldInfo& f : root.fields) {
        // A slot that is not addressable is a computed value with offset 0; taking it for a member
        // would match pointers to the wrong place.
        if (!f.addressable) continue;
        if (SameType(*f.type, target) || ContainsType(*f.type, target)) return true;
      }
    } else if (root.kind == Kind::kArray && root.count > 0) {
      return SameType(root.elem(), target) || ContainsType(root.elem(), target);
    }
    return false;
  }

  // The path (innermost component first) from a `root` value at ra to a `target` value at ta.
  static std::vector<wire::Dot> Traverse(const TypeInfo& root, uintptr_t ra, const TypeInfo& target,
                                         uintptr_t ta) {
    // The address alone is not enough: a structure and its first field start at the same byte, so
    // the descent continues until the type matches too.
    if (ra == ta && SameType(root, target)) return {};
    if (root.kind == Kind::kArray) {
      const TypeInfo& e = root.elem();
      // With 8-byte elements and a target 20 bytes in, n is 2 and the descent continues 4 bytes
      // into that element. If ta is below ra the difference wraps, hence the separate comparison.
      uint64_t n = (ta - ra) / e.size;
      if (ta < ra || n >= root.count) {
        Fail(fmt::format(
            "traversal target of type {} @{:x} is beyond the end of the array type {} @{:x} with "
            "{} elements",
            TypeName(target), ta, TypeName(root), ra, root.count));
      }
      auto path = Traverse(e, ra + n * e.size, target, ta);
      path.push_back(wire::Dot::Index(static_cast<uint32_t>(n)));
      return path;
    }
    if (root.kind == Kind::kStruct) {
      const FieldInfo* found = nullptr;
      for (const FieldInfo& f : root.fields) {
        if (!f.addressable) continue;
        // Picks the last field that starts at or before the target: with fields at 0, 8 and 16, a
        // target at offset 12 belongs to the one at 8.
        if (ta >= ra && f.offset <= ta - ra && (!found || f.offset >= found->offset)) found = &f;
      }
      if (!found) {
        Fail(fmt::format("no field in root type {} contains target type {}", TypeName(root),
                         TypeName(target)));
      }
      // The deeper part of the path comes first and this level is appended, so a target at own.v
      // gives {v, own}.
      auto path = Traverse(*found->type, ra + found->offset, target, ta);
      path.push_back(wire::Dot::Field(found->name));
      return path;
    }
    Fail(fmt::format("traverse failed for root type {} and target type {}", TypeName(root),
                     TypeName(target)));
  }

  // Fails if either side is vector storage, so a pointer to an element is refused whichever of the
  // two is met first.
  static void VectorCheck(const ObjectEncodeState& o, bool backing) {
    if (o.backing || backing) {
      Fail(fmt::format("pointer into the elements of a vector ({} @{:#x}) cannot be saved",
                       TypeName(*o.type), o.start));
    }
  }

  // Fills `ref` for a value of type t at address p, recording it if it is new.
  void Resolve(const TypeInfo& t, const void* p, wire::Ref* ref, bool backing) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    size_t size = t.size ? t.size : 1;
    uintptr_t end = a + size;
    auto* first = values_.FirstEndingAfter(a);
    // The lookup passes over objects that end at or before a. With [100, 108) recorded, an 8-byte
    // target at 108 overlaps nothing and is new.
    if (!first || first->start >= end) {
      ObjectEncodeState* o = Record(++last_id_, t, a, backing);
      ref->root = o->id;
      o->refs.push_back(ref);
      return;
    }
    bool equal = first->start == a && first->size == size;
    if (equal && SameType(*first->type, t)) {
      // A vector's storage is reached through its vector alone (the same vector may be met
      // again when the object holding it is re-encoded after growing).
      if (first->backing != backing) VectorCheck(*first, backing);
      ref->root = first->id;
      first->refs.push_back(ref);
      return;
    }
    // A structure with a single member can have the same range as that member. If the structure
    // was recorded first, the member is found inside it here; if the member came first,
    // ContainsType is false and the structure swallows it below.
    if (first->start <= a && end <= first->start + first->size &&
        (!equal || ContainsType(*first->type, t))) {
      VectorCheck(*first, backing);
      ref->root = first->id;
      ref->dots = Traverse(*first->type, first->start, t, a);
      ref->type = Spec(*first->type);
      first->refs.push_back(ref);
      return;
    }
    // The target contains one or more recorded objects: it takes over the first one's number.
    uint64_t id = first->id;
    // Say objects 2 and 3 are the two elements of an array and a pointer to the whole array
    // arrives: the array becomes object 2, and references to the elements gain Index 0 and Index
    // 1.
    std::vector<ObjectEncodeState*> swallowed;
    for (auto* o = first; o && o->start < end; o = values_.FirstEndingAfter(o->start + o->size)) {
      swallowed.push_back(o);
    }
    std::vector<wire::Ref*> moved;
    for (ObjectEncodeState* o : swallowed) {
      VectorCheck(*o, backing);
      auto path = Traverse(t, a, *o->type, o->start);  // fails unless o lies inside the target
      values_.Remove(o->start);
      pending_.erase(o->id);
      o->removed = true;
      for (wire::Ref* r : o->refs) {
        r->root = id;
        // Paths run from the inside out, so the steps through the larger object go at the end: {v}
        // within element 1 becomes {v, Index 1}.
        r->dots.insert(r->dots.end(), path.begin(), path.end());
        r->type = Spec(t);
        moved.push_back(r);
      }
    }
    // Encoded from scratch even where its parts were done before. It inherits their references, so
    // that a still larger object can re-root them again.
    ObjectEncodeState* o = Record(id, t, a, backing);
    o->refs = std::move(moved);
    ref->root = id;
    o->refs.push_back(ref);
  }

  void* ctx_;
  Stats own_stats_;
  Stats* stats_;
  uint64_t last_id_ = 0;
  std::vector<std::unique_ptr<ObjectEncodeState>> all_;  // swallowed ones included
  AddrSet<ObjectEncodeState*> values_;
  std::deque<ObjectEncodeState*> deferred_;
  std::map<uint64_t, ObjectEncodeState*> pending_;
  std::map<const TypeInfo*, uint64_t> type_ids_;
  std::vector<wire::Type> pending_types_;
  std::vector<std::shared_ptr<const void>> kept_;  // values given to SaveValue
};

void Sink::SaveSlot(size_t slot, const TypeInfo& t, const void* p) { e_->SaveSlot(s_, slot, t, p); }
void* Sink::Context() const { return e_->ctx(); }
void Sink::Keep(std::shared_ptr<const void> value) { e_->Keep(std::move(value)); }

// Called from a save hook, this unwinds to Encoder::Save, which returns the message together with
// the object being encoded.
void Refuse(std::string message) { Fail(std::move(message)); }

base::Status SaveObject(std::vector<uint8_t>& out, const TypeInfo& t, const void* root, void* ctx,
                        Stats* stats) {
  Encoder e(ctx, stats);
  return e.Save(out, t, root);
}

}  // namespace pkg::state
