// The decoder: rebuilds the graph object by object. Each object number becomes one object,
// created at the first reference to it; objects complete in dependency order.
#include <fmt/format.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/state/internal.h"
#include "pkg/state/state.h"

namespace pkg::state {

using internal::Fail;

// A type record of the stream matched with a local type.
struct ReconciledType {
  std::string name;
  // Reconcile stores the address of the type it was given, so that TypeInfo has to outlive the
  // decoder.
  const TypeInfo* local = nullptr;
  std::vector<size_t> field_order;  // local field i -> wire slot
};

// What the decoder knows about one object number, from the first reference to it until completion.
// Decoding fills the memory at obj; completion waits for blocked_by to reach zero and then runs
// the callbacks.
struct ObjectDecodeState {
  uint64_t id = 0;
  uint64_t typ = 0;  // type number of its structure, 0 until known
  const TypeInfo* type = nullptr;
  // Not owned here: the memory belongs to the caller for the root, to the arena for referenced
  // objects, and to the vector when backing is set.
  void* obj = nullptr;
  bool backing = false;  // the storage of a std::vector, reachable through that vector alone
  // Counts waits, not distinct objects: two fields that refer to the same object add two, and that
  // object's callback list holds two entries to take them off again.
  int blocked_by = 0;
  struct Callback {
    // An entry has either a waiter, whose blocked_by drops by one, or a function to run when the
    // object owning the list completes.
    ObjectDecodeState* waiter = nullptr;  // or
    std::function<void()> fn;
  };
  std::vector<Callback> callbacks;
  // Lets Complete unlink the object without a search. List iterators survive the erasure of other
  // elements.
  std::list<ObjectDecodeState*>::iterator pending_it;
  bool in_pending = false;
};

Arena::~Arena() {
  // Runs from the newest block to the oldest. The decrement sits in the condition because an
  // unsigned index cannot go below zero to end the loop.
  for (size_t i = blocks_.size(); i-- > 0;) {
    // New chooses by make and this chooses by unmake, so a type must set both or neither;
    // otherwise memory would be released by a different route than it was obtained. The stored
    // type pointers also have to be valid until this point.
    if (blocks_[i].type->unmake) {
      blocks_[i].type->unmake(blocks_[i].mem);
      continue;
    }
    Destroy(*blocks_[i].type, blocks_[i].mem);
    ::operator delete(blocks_[i].mem, std::align_val_t(blocks_[i].type->align));
  }
}

// Returns null when the budget would be exceeded, which NewObject turns into a failure. Whatever
// is returned belongs to the arena and lives until its destructor.
void* Arena::New(const TypeInfo& t) {
  // An empty type still takes one byte, so that it is charged to the budget.
  size_t size = t.size ? t.size : 1;
  // Subtracting from the budget avoids overflow in a sum of sizes. With a budget of 100 and 90
  // allocated, a size of 20 gives 90 > 80 and is refused. The first test keeps the subtraction
  // from wrapping.
  if (size > budget_ || allocated_ > budget_ - size) return nullptr;
  if (t.make) {
    void* obj = t.make();
    blocks_.push_back({obj, &t});
    allocated_ += size;
    return obj;
  }
  void* mem = ::operator new(size, std::align_val_t(t.align));
  // The block is recorded after construction succeeds, so a throw has to free the memory here: the
  // destructor would not know of it.
  try {
    Construct(t, mem);  // may refuse: a type that only loads into an existing object
  } catch (...) {
    ::operator delete(mem, std::align_val_t(t.align));
    throw;
  }
  blocks_.push_back({mem, &t});
  allocated_ += size;
  return mem;
}

// Serves one load. Load reads the entries of the stream and hands each encoding to Decode, which
// writes into memory that is already constructed. A structure's load function calls back through
// Source into LoadSlot for its fields, and references go through Register, which creates the
// object they name. Wait records who depends on whom, and CompleteAll runs the callbacks once the
// stream has been read.
class Decoder {
 public:
  // The input is held twice: r_ consumes it, while in_ keeps its full size for the limits on
  // element counts. Without a caller's Stats the decoder's own is used, so the code need not test
  // for null.
  Decoder(std::span<const uint8_t> in, Arena* arena, void* ctx, Stats* stats)
      : in_(in), r_(in), arena_(arena), ctx_(ctx), stats_(stats ? stats : &own_stats_) {}

  void* ctx() const { return ctx_; }

  base::Status Load(const TypeInfo& t, void* root) {
    stats_->Start();
    // The root is object 1 and exists before anything is read, so its encoding goes straight into
    // the caller's memory and references to it resolve without an allocation.
    NewState(1, t, root);
    auto h = wire::ReadHeader(r_);
    if (!h) return Error("header error: " + h.error().message());
    if (!h->object) return Error("object missing");
    uint64_t current = 0;
    std::string phase;
    try {
      // n counts objects. Type records are read in between without advancing it, so a length of 3
      // with two type records means five entries.
      for (uint64_t n = 0; n < h->length;) {
        // Zero means that no object is being decoded, so a failure while reading the next entry is
        // reported as a general one.
        current = 0;
        wire::Object obj = internal::Check(wire::Load(r_));
        if (auto* rec = std::get_if<wire::Type>(&obj)) {
          internal::Validate(rec->name, rec->fields);
          // A record's number is its position counted from 1, which is why lookups use id - 1. A
          // record must arrive before the first use of its number.
          records_.push_back(std::move(*rec));
          continue;
        }
        auto* idp = std::get_if<wire::Uint>(&obj);
        if (!idp) Fail(fmt::format("wanted type or object ID, got {}", wire::DebugString(obj)));
        uint64_t id = idp->value;
        // Zero is kept for references that name no object; Decode and ReferredID rely on that.
        if (id == 0) Fail("object ID 0 is not valid");
        // One object, one encoding: a second would be decoded again into the object the first
        // made, after whatever took its parts (a chunk's reference, a list's links) had run.
        if (!encoded_.insert(id).second) Fail(fmt::format("object ID {} encoded twice", id));
        wire::Object enc = internal::Check(wire::Load(r_));
        n++;
        auto it = objects_.find(id);
        // The object is known if it is the root or something has referred to it. Otherwise its
        // type is not settled yet, and the encoding is set aside until a reference supplies it.
        if (it != objects_.end()) {
          current = id;
          Decode(enc, *it->second->type, it->second->obj, it->second.get());
        } else {
          deferred_[id] = std::move(enc);
        }
        DrainTodo(&current);
      }
    } catch (const internal::Failure& f) {
      if (current) {
        const ObjectDecodeState& s = *objects_[current];
        return Error(fmt::format("error decoding object ID {} ({}): {}", current, TypeName(*s.type),
                                 f.message));
      }
      return Error("general decoding error: " + f.message);
    }
    // An encoding still waiting here was not reached by a reference. The map is ordered, so the
    // lowest such number is reported.
    if (!deferred_.empty()) {
      const auto& [id, obj] = *deferred_.begin();
      const auto* s = std::get_if<wire::Struct>(&obj);
      if (s && s->type_id != 0 && s->type_id <= records_.size()) {
        return Error(fmt::format("unused deferred object: ID {}, type {}", id,
                                 records_[s->type_id - 1].name));
      }
      return Error(fmt::format("unused deferred object: ID {}, {}", id, wire::DebugString(obj)));
    }
    try {
      // Completion starts after the last encoding has been read. Earlier, a callback could see
      // objects whose contents were still to come.
      CompleteAll();
    } catch (const internal::Failure& f) {
      return Error("error executing callbacks: " + f.message);
    } catch (const std::exception& e) {
      // Callbacks come in from outside the decoder and may throw other exceptions, which are
      // turned into a status as well.
      return Error(std::string("error executing callbacks: ") + e.what());
    }
    // What is left could not be completed because blocked_by stayed above zero.
    if (!pending_.empty()) return Error("incomplete graph: " + CycleText());
    stats_->End([this](uint64_t i) { return i <= records_.size() ? records_[i - 1].name : ""; });
    return {};
  }

  // Decodes one field of o into p. The slot is the field's position in the local type; field_order
  // turns it into the position on the wire. With wait set, o cannot complete before the object the
  // field refers to, and fn runs when that object completes, or at once if there is nothing to
  // wait for. Without wait, fn is not used.
  void LoadSlot(ObjectDecodeState* o, const ReconciledType* t, const wire::Struct* s, size_t slot,
                const TypeInfo& ft, void* p, bool wait, std::function<void()> fn) {
    if (slot >= t->field_order.size()) {
      Fail(fmt::format("slot {} out of range for type {:?}", slot, t->name));
    }
    size_t ws = t->field_order[slot];
    if (s->fields.empty()) Fail("Field called inappropriately, wrong Alloc?");
    if (ws >= s->fields.size()) Fail(fmt::format("field slot {} beyond the saved fields", ws));
    const wire::Object& w = s->fields[ws];
    // Decoding must come before Wait, because it is what creates the referred object that Wait
    // looks up.
    Decode(w, ft, p, o);
    if (!wait) return;
    Wait(o, ReferredID(w), std::move(fn));
  }

  void AfterLoad(ObjectDecodeState* o, std::function<void()> fn) {
    // Stored on the object itself, so it runs when everything o waits on has completed, in the
    // order of registration.
    o->callbacks.push_back({nullptr, std::move(fn)});
  }

 private:
  static base::Status Error(std::string m) {
    return std::unexpected(base::Error(base::ErrorKind::kProtocol, std::move(m)));
  }

  // Registers an object number for memory that exists already. The number must be new, which the
  // callers see to, since an existing state would be replaced and its raw pointers left dangling.
  ObjectDecodeState* NewState(uint64_t id, const TypeInfo& t, void* obj) {
    auto s = std::make_unique<ObjectDecodeState>();
    s->id = id;
    s->type = &t;
    s->obj = obj;
    // New states go to the back, so the list stays in order of creation.
    pending_.push_back(s.get());
    s->pending_it = std::prev(pending_.end());
    s->in_pending = true;
    ObjectDecodeState* raw = s.get();
    objects_[id] = std::move(s);
    return raw;
  }

  // Objects whose encoding was read before the first reference to them are decoded after the
  // current one rather than inside it, so that a long chain cannot exhaust the stack.
  void DrainTodo(uint64_t* current) {
    while (!todo_.empty()) {
      // The entry is moved out and removed before decoding, since Decode may find new objects and
      // append to the queue. The loop then picks those up too.
      auto [s, enc] = std::move(todo_.front());
      todo_.pop_front();
      *current = s->id;
      Decode(enc, *s->type, s->obj, s);
    }
  }

  // ---- types ----

  const ReconciledType& Reconcile(uint64_t id, const TypeInfo& t) {
    auto it = by_id_.find(id);
    if (it != by_id_.end()) return it->second;
    if (id == 0 || id > records_.size()) {
      Fail(fmt::format("typeDatabase does not contain id {}", id));
    }
    const wire::Type& rec = records_[id - 1];
    std::string name;
    std::vector<std::string> fields;
    if (!internal::NameAndFields(t, &name, &fields)) {
      Fail(fmt::format("unsupported type {:?} during decode; can't reconcile", rec.name));
    }
    if (name != rec.name) {
      Fail(fmt::format(
          "typeDatabase contains conflicting definitions for id {}: {}->[{}] (current) and "
          "{}->[{}] (existing)",
          id, name, fmt::join(fields, " "), rec.name, fmt::join(rec.fields, " ")));
    }
    // With equal counts, finding each local field in the record is enough to match the two lists.
    if (fields.size() != rec.fields.size()) {
      Fail(fmt::format("type {:?} contains different fields: [{}] (decode) and [{}] (encode)", name,
                       fmt::join(fields, " "), fmt::join(rec.fields, " ")));
    }
    ReconciledType r{rec.name, &t, {}};
    for (size_t i = 0; i < fields.size(); i++) {
      // The field count is not a valid position, so it marks a field that was not found.
      size_t pos = fields.size();
      // The same position is tried first, which settles unchanged types without a search. If the
      // record has fields b, a and the local type a, b, the resulting order is 1, 0.
      if (rec.fields[i] == fields[i]) {
        pos = i;
      } else {
        for (size_t j = 0; j < rec.fields.size(); j++) {
          if (rec.fields[j] == fields[i]) {
            pos = j;
            break;
          }
        }
      }
      if (pos == fields.size()) {
        Fail(fmt::format("type {:?} has mismatched fields: [{}] (decode) and [{}] (encode)", name,
                         fmt::join(fields, " "), fmt::join(rec.fields, " ")));
      }
      r.field_order.push_back(pos);
    }
    return by_id_.emplace(id, std::move(r)).first->second;
  }

  const TypeInfo& LookupType(uint64_t id) {
    if (id == 0 || id > records_.size()) Fail(fmt::format("type ID {} not available", id));
    const std::string& name = records_[id - 1].name;
    // Registered types take precedence over primitives of the same name.
    const TypeInfo* t = LookupRegistered(name);
    if (!t) t = LookupPrimitive(name);
    if (!t) Fail(fmt::format("type name {:?} is not available", name));
    return *t;
  }

  // The elements of the innermost arrays in a value of type t, an empty array and a type that
  // is no array counting as one (constructing a value visits each of them). Bounded: every
  // array type made here passed the check in LocalType.
  static size_t ArrayLeaves(const TypeInfo& t) {
    // The result is at least 1, so LocalType can divide by it. An array of 3 arrays of 4 integers
    // gives 3 * 4 * 1 = 12.
    if (t.kind != Kind::kArray || t.count == 0) return 1;
    return t.count * ArrayLeaves(t.elem());
  }

  // Builds the local type for a type description from the stream, working from the innermost part
  // outwards. The depth limit bounds the recursion, as the nesting comes from the input.
  const TypeInfo& LocalType(const wire::TypeSpec& s, int depth = 0) {
    if (depth > wire::kMaxDepth) Fail("type description nested too deeply");
    auto part = [&](size_t i) -> const TypeInfo& {
      if (s.parts.size() <= i) Fail("malformed type description");
      return LocalType(s.parts[i], depth + 1);
    };
    switch (s.tag) {
      case wire::TypeSpec::Tag::kID: {
        const TypeInfo& t = LookupType(s.id);
        return *Reconcile(s.id, t).local;
      }
      case wire::TypeSpec::Tag::kPointer:
        return PointerTo(part(0));
      case wire::TypeSpec::Tag::kArray: {
        // For a 100-byte stream and elements that are arrays of 10, the limit is 100 / 10 = 10, so
        // an outer count of 20 is refused before ArrayOf is asked for the type.
        const TypeInfo& e = part(0);
        // A bound on what hostile input can make us allocate and construct: every element of a
        // saved array costs at least a byte of the stream, in nested arrays too (their elements
        // may be of size zero, which the memory budget alone would let through).
        if (s.count > in_.size() / ArrayLeaves(e) || (e.size && s.count > arena_budget_ / e.size)) {
          Fail(fmt::format("array of {} elements exceeds the stream", s.count));
        }
        return ArrayOf(e, s.count);
      }
      case wire::TypeSpec::Tag::kSlice: {
        // Vector and map types are looked up and may be missing, unlike pointer and array types,
        // which are put together from their parts.
        const TypeInfo* t = FindSliceOf(part(0));
        if (!t) Fail(fmt::format("unknown type {}", wire::DebugString(s)));
        return *t;
      }
      case wire::TypeSpec::Tag::kMap: {
        const TypeInfo* t = FindMapOf(part(0), part(1));
        if (!t) Fail(fmt::format("unknown type {}", wire::DebugString(s)));
        return *t;
      }
      case wire::TypeSpec::Tag::kNil:
        break;
    }
    Fail(fmt::format("unknown type {}", wire::DebugString(s)));
  }

  // ---- objects ----

  void* NewObject(const TypeInfo& t) {
    void* p = arena_->New(t);
    if (!p) Fail(fmt::format("object of type {} exceeds the load's memory budget", TypeName(t)));
    return p;
  }

  // Selects the part of object o that `dots` name (applied from the last to the first).
  static void* Walk(ObjectDecodeState* o, const std::vector<wire::Dot>& dots,
                    const TypeInfo** type) {
    const TypeInfo* t = o->type;
    char* p = static_cast<char*>(o->obj);
    // The outermost step is stored last. For dots holding index 2 and then field f, with f at
    // offset 8 and elements of 4 bytes, the result is 8 + 2 * 4 = 16 bytes into the object. No
    // dots at all select the object itself.
    for (size_t i = dots.size(); i-- > 0;) {
      const wire::Dot& d = dots[i];
      if (d.is_field) {
        if (t->kind != Kind::kStruct) {
          Fail(fmt::format(
              "next component in child path is a field name, but the current object is not a "
              "struct. Path: {}, current obj: {}",
              d.name, TypeName(*t)));
        }
        const FieldInfo* f = nullptr;
        for (const FieldInfo& fi : t->fields) {
          if (fi.name == d.name) f = &fi;
        }
        if (!f) Fail(fmt::format("type {} has no field {:?}", TypeName(*t), d.name));
        if (!f->addressable) {
          Fail(fmt::format("field {:?} of type {} cannot be referred to", d.name, TypeName(*t)));
        }
        p += f->offset;
        t = f->type;
      } else {
        if (t->kind != Kind::kArray) {
          Fail(fmt::format(
              "next component in child path is an array index, but the current object is not an "
              "array. Path: {}, current obj: {}",
              d.index, TypeName(*t)));
        }
        if (d.index >= t->count) {
          Fail(fmt::format("index {} beyond the {} elements of {}", d.index, t->count,
                           TypeName(*t)));
        }
        t = &t->elem();
        p += size_t{d.index} * t->size;
      }
    }
    *type = t;
    return p;
  }

  // The object (or part of one) that ref names, which must be of type `want`.
  void* Register(const wire::Ref& ref, const TypeInfo& want) {
    auto it = objects_.find(ref.root);
    ObjectDecodeState* o;
    if (it != objects_.end()) {
      o = it->second.get();
      if (o->backing) {
        Fail(fmt::format("object {} holds the elements of a vector and cannot be referred to",
                         ref.root));
      }
    } else {
      // Without a path the wanted type is the object's own. With one it describes just the
      // selected part, so the type of the whole comes from the reference.
      const TypeInfo& t = ref.dots.empty() ? want : LocalType(ref.type);
      o = NewState(ref.root, t, NewObject(t));
      Adopt(o);
    }
    const TypeInfo* got;
    void* p = Walk(o, ref.dots, &got);
    if (!SameType(*got, want)) {
      Fail(fmt::format("reference to {} where {} is expected", TypeName(*got), TypeName(want)));
    }
    return p;
  }

  // Queues the encoding of a new object, if it was read already.
  void Adopt(ObjectDecodeState* o) {
    auto d = deferred_.find(o->id);
    if (d == deferred_.end()) return;
    // Queued rather than decoded here, since this runs in the middle of another object; DrainTodo
    // takes it up afterwards.
    todo_.emplace_back(o, std::move(d->second));
    deferred_.erase(d);
  }

  // The object that w itself points to, or 0 for none. Arrays and maps give 0 although they may
  // hold references, because Decode waits on their elements itself.
  static uint64_t ReferredID(const wire::Object& w) {
    if (const auto* r = std::get_if<wire::Ref>(&w)) return r->root;
    if (const auto* s = std::get_if<wire::Slice>(&w)) return s->ref.root;
    return 0;
  }

  // Makes o depend on object id, with fn to run on that object's completion. Number 0 names
  // nothing, an object waiting on itself could not complete, and waits on the root are skipped
  // too, so in these cases fn runs immediately.
  void Wait(ObjectDecodeState* o, uint64_t id, std::function<void()> fn) {
    if (id == 0 || id == o->id || id == 1) {
      if (fn) fn();
      return;
    }
    auto it = objects_.find(id);
    if (it == objects_.end()) Fail(fmt::format("wait on unknown object {}", id));
    o->blocked_by++;
    // The function is queued ahead of the waiter entry, so it has run before o can be released.
    if (fn) it->second->callbacks.push_back({nullptr, std::move(fn)});
    it->second->callbacks.push_back({o, nullptr});
  }

  // Writes the wire value w into p, which must hold a constructed value of type t. cur is the
  // object being filled: nested values share it, so the waits they cause count against the whole
  // object.
  void Decode(const wire::Object& w, const TypeInfo& t, void* p, ObjectDecodeState* cur) {
    auto mismatch = [&] {
      Fail(fmt::format("cannot decode {} into a value of type {}", wire::DebugString(w),
                       TypeName(t)));
    };
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, wire::Nil>) {
            // A zero value: C++ members may start from other defaults, so store the zero.
            Zero(t, p);
          } else if constexpr (std::is_same_v<V, wire::Bool>) {
            if (t.kind != Kind::kBool) mismatch();
            *static_cast<bool*>(p) = v.value;
          } else if constexpr (std::is_same_v<V, wire::Int>) {
            if (t.kind != Kind::kInt) mismatch();
            int64_t back;
            // The value is stored in the field's width and read back; a difference means it did
            // not fit. In one byte 200 comes back as -56 and is refused, while -56 itself passes.
            switch (t.size) {
              case 1:
                *static_cast<int8_t*>(p) = static_cast<int8_t>(v.value);
                back = *static_cast<int8_t*>(p);
                break;
              case 2:
                *static_cast<int16_t*>(p) = static_cast<int16_t>(v.value);
                back = *static_cast<int16_t*>(p);
                break;
              case 4:
                *static_cast<int32_t*>(p) = static_cast<int32_t>(v.value);
                back = *static_cast<int32_t*>(p);
                break;
              default:
                *static_cast<int64_t*>(p) = v.value;
                back = v.value;
                break;
            }
            if (back != v.value) {
              Fail(fmt::format("signed integer truncated from {} to {}", v.value, back));
            }
          } else if constexpr (std::is_same_v<V, wire::Uint>) {
            if (t.kind != Kind::kUint) mismatch();
            uint64_t back = 0;
            // Copies as many bytes as the field has, the low-order ones on a little-endian
            // machine. For 300 in one byte, 44 comes back and the load fails.
            std::memcpy(p, &v.value, t.size);
            std::memcpy(&back, p, t.size);
            if (back != v.value) {
              Fail(fmt::format("unsigned integer truncated from {} to {}", v.value, back));
            }
          } else if constexpr (std::is_same_v<V, wire::Float32>) {
            float f;
            std::memcpy(&f, &v.bits, 4);
            // Widening a float to a double is exact, so neither case needs a check.
            if (t.kind == Kind::kFloat32) {
              *static_cast<float*>(p) = f;
            } else if (t.kind == Kind::kFloat64) {
              *static_cast<double*>(p) = f;
            } else {
              mismatch();
            }
          } else if constexpr (std::is_same_v<V, wire::Float64>) {
            double d;
            std::memcpy(&d, &v.bits, 8);
            if (t.kind == Kind::kFloat64) {
              *static_cast<double*>(p) = d;
            } else if (t.kind == Kind::kFloat32) {
              float f = static_cast<float>(d);
              *static_cast<float*>(p) = f;
              double back = f;
              // Narrowing must lose nothing: 0.5 passes and 0.1 fails. NaN is accepted separately
              // because it does not compare equal to itself. A finite 1e300 that turns into
              // infinity is refused, since its magnitude is not above DBL_MAX.
              bool same = back == d || (std::isnan(back) && std::isnan(d)) ||
                          (std::isinf(back) && std::abs(d) > DBL_MAX &&
                           std::signbit(back) == std::signbit(d));
              if (!same) Fail(fmt::format("floating point number truncated from {} to {}", d, f));
            } else {
              mismatch();
            }
          } else if constexpr (std::is_same_v<V, wire::String>) {
            if (t.kind != Kind::kString) mismatch();
            *static_cast<std::string*>(p) = v.value;
          } else if constexpr (std::is_same_v<V, wire::Ref>) {
            if (t.kind != Kind::kPointer) mismatch();
            if (v.root == 0) return;
            *static_cast<void**>(p) = Register(v, t.elem());
          } else if constexpr (std::is_same_v<V, wire::Slice>) {
            if (t.kind != Kind::kSlice) mismatch();
            if (v.ref.root == 0) return;
            DecodeSlice(v, t, p);
          } else if constexpr (std::is_same_v<V, wire::Array>) {
            if (t.kind != Kind::kArray) mismatch();
            if (v.contents.size() != t.count) {
              Fail(fmt::format("mismatching array length expect={}, actual={}", t.count,
                               v.contents.size()));
            }
            const TypeInfo& e = t.elem();
            for (size_t i = 0; i < t.count; i++) {
              Decode(v.contents[i], e, static_cast<char*>(p) + i * e.size, cur);
              // An array inside cur has no state of its own, so cur waits for what its elements
              // refer to.
              Wait(cur, ReferredID(v.contents[i]), nullptr);
            }
          } else if constexpr (std::is_same_v<V, wire::Struct>) {
            if (t.kind != Kind::kStruct) mismatch();
            // Number 0 marks a structure without a type record, which fits a local type without
            // fields and nothing else.
            if (v.type_id == 0) {
              if (!v.fields.empty() || !t.fields.empty()) {
                Fail(fmt::format("empty struct on wire {} has field mismatch with type {:?}",
                                 wire::DebugString(w), TypeName(t)));
              }
              return;
            }
            const ReconciledType& rt = Reconcile(v.type_id, t);
            if (v.fields.size() != rt.field_order.size()) {
              Fail(fmt::format("struct {:?} has {} fields on the wire, its type {}", rt.name,
                               v.fields.size(), rt.field_order.size()));
            }
            // Keeps the first, outermost structure's number; nested structures are decoded with
            // the same cur and must not replace it. Complete and NameOf use it.
            if (cur->typ == 0) cur->typ = v.type_id;
            Source src(this, cur, &rt, &v);
            stats_->Enter(v.type_id);
            // The type's own load function asks src for its fields, which leads back into LoadSlot
            // and from there into Decode.
            t.load(src, p);
            stats_->Leave();
          } else if constexpr (std::is_same_v<V, wire::Map>) {
            if (t.kind != Kind::kMap) mismatch();
            const TypeInfo& kt = t.key();
            const TypeInfo& vt = t.elem();
            for (size_t i = 0; i < v.keys.size(); i++) {
              // Key and value are built outside the map and inserted when both are decoded,
              // because a key must not change once the map has placed it.
              Temp k(kt), val(vt);
              Decode(v.keys[i], kt, k.p, cur);
              Wait(cur, ReferredID(v.keys[i]), nullptr);
              Decode(v.values[i], vt, val.p, cur);
              Wait(cur, ReferredID(v.values[i]), nullptr);
              t.map_insert(p, k.p, val.p);
            }
          } else {
            Fail(fmt::format("unknown object {} for {:?}", wire::DebugString(w), TypeName(t)));
          }
        },
        w.variant());
  }

  // Sets a value that the stream writes as Nil to its zero. Structures are never written as Nil
  // and stay as they are.
  static void Zero(const TypeInfo& t, void* p) {
    switch (t.kind) {
      case Kind::kBool:
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kFloat32:
      case Kind::kFloat64:
      case Kind::kPointer:
        std::memset(p, 0, t.size);
        return;
      case Kind::kString:
        static_cast<std::string*>(p)->clear();
        return;
      case Kind::kSlice:
        t.slice_resize(p, 0);
        return;
      case Kind::kMap: {
        // TypeInfo is used here without a call for emptying a map, so the map is destroyed and
        // built anew in the same memory.
        Destroy(t, p);
        Construct(t, p);
        return;
      }
      case Kind::kArray: {
        const TypeInfo& e = t.elem();
        for (size_t i = 0; i < t.count; i++) Zero(e, static_cast<char*>(p) + i * e.size);
        return;
      }
      case Kind::kStruct:
        return;
    }
  }

  // A value of a type in raw memory for the duration of a map insertion.
  struct Temp {
    explicit Temp(const TypeInfo& t)
        : t(t), p(::operator new(t.size ? t.size : 1, std::align_val_t(t.align))) {
      Construct(t, p);
    }
    ~Temp() {
      Destroy(t, p);
      ::operator delete(p, std::align_val_t(t.align));
    }
    const TypeInfo& t;
    void* p;
  };

  // Decodes a vector. Its elements form an object with a number of their own, decoded as an array
  // into the vector's storage, and the vector's owner waits on that object through ReferredID.
  void DecodeSlice(const wire::Slice& v, const TypeInfo& t, void* p) {
    if (v.length > v.capacity) {
      Fail(fmt::format("subscript j ({}) > k ({})", v.length, v.capacity));
    }
    // A vector has no elements past its size, so a saved one always has length = capacity.
    if (v.length != v.capacity) {
      Fail(fmt::format("vector of length {} with capacity {}", v.length, v.capacity));
    }
    // A vector owns its storage, so two vectors cannot share one set of elements; the number must
    // be new at this point.
    if (objects_.count(v.ref.root)) {
      Fail(fmt::format("the elements of a vector (object {}) are referred to more than once",
                       v.ref.root));
    }
    if (!v.ref.dots.empty()) Fail("a vector's elements must be an object of their own");
    const TypeInfo& e = t.elem();
    // Checked before the resize below allocates. The test for a nonzero element size prevents a
    // division by zero.
    if (v.capacity > in_.size() || (e.size && v.capacity > arena_budget_ / e.size)) {
      Fail(fmt::format("vector of {} elements exceeds the stream", v.capacity));
    }
    const TypeInfo& at = ArrayOf(e, v.capacity);
    // The vector owns the storage: the object is its elements.
    void* data = t.slice_resize(p, v.capacity);
    // The state keeps a raw pointer into the vector, which holds as long as the vector is not
    // resized before its elements are decoded.
    ObjectDecodeState* o = NewState(v.ref.root, at, data);
    o->backing = true;
    auto d = deferred_.find(o->id);
    // If the elements were read earlier they are decoded now. Otherwise Load finds the new state
    // when their encoding arrives.
    if (d != deferred_.end()) {
      wire::Object enc = std::move(d->second);
      deferred_.erase(d);
      Decode(enc, at, data, o);
    }
  }

  // ---- completion ----

  // Completes o and, through a work list rather than recursion, whatever waited only on it.
  bool Complete(ObjectDecodeState* first) {
    if (first->blocked_by > 0) return false;
    std::vector<ObjectDecodeState*> work{first};
    while (!work.empty()) {
      ObjectDecodeState* o = work.back();
      work.pop_back();
      // The list is taken off the object first, so a callback that touches o->callbacks cannot
      // disturb the loop, and a second visit finds nothing to run.
      auto callbacks = std::move(o->callbacks);
      o->callbacks.clear();
      // Time spent in callbacks is charged to the object's structure type; objects without one are
      // not timed.
      bool timed = !callbacks.empty() && o->typ != 0;
      if (timed) stats_->Enter(o->typ);
      for (auto& c : callbacks) {
        if (c.fn) {
          c.fn();
        } else {
          c.waiter->blocked_by--;
        }
      }
      if (timed) stats_->Leave();
      if (o->in_pending) {
        pending_.erase(o->pending_it);
        o->in_pending = false;
      }
      // Pushing in reverse lets the earliest waiter come off the work list first. A waiter listed
      // twice may be pushed twice; its second turn finds no callbacks and in_pending false, and so
      // changes nothing.
      for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) {
        if (it->waiter && it->waiter->blocked_by == 0 && it->waiter->in_pending) {
          work.push_back(it->waiter);
        }
      }
    }
    return true;
  }

  // Tries the newest objects first and starts over after each success, because Complete may have
  // erased the list element that the iterator points to. A full pass without success ends the loop
  // and leaves the blocked objects in pending_.
  void CompleteAll() {
    bool progress = true;
    while (progress && !pending_.empty()) {
      progress = false;
      for (auto it = pending_.end(); it != pending_.begin();) {
        --it;
        if (Complete(*it)) {
          progress = true;
          break;
        }
      }
    }
  }

  std::string NameOf(const ObjectDecodeState* o) const {
    // The name from the stream is preferred; an object that held no numbered structure falls back
    // to its local type.
    if (o->typ && o->typ <= records_.size()) return records_[o->typ - 1].name;
    return TypeName(*o->type);
  }

  // A dependency cycle through the first pending object, found depth first over the objects
  // waiting on it (an explicit stack, so that long chains cannot exhaust ours); visited objects
  // are not entered twice, which also ends cycles that do not pass through the start.
  std::string CycleText() {
    ObjectDecodeState* start = pending_.front();
    std::set<ObjectDecodeState*> seen{start};
    struct Frame {
      ObjectDecodeState* o;
      // The next callback to look at, so that the scan of an object resumes where it left off when
      // the search returns to it.
      size_t next = 0;
    };
    std::vector<Frame> stack{{start}};
    bool found = false;
    while (!stack.empty() && !found) {
      // This reference is not used after the push below, which may move the frames.
      Frame& f = stack.back();
      if (f.next >= f.o->callbacks.size()) {
        stack.pop_back();
        continue;
      }
      ObjectDecodeState* w = f.o->callbacks[f.next++].waiter;
      if (!w) continue;
      if (w == start) {
        found = true;
      } else if (seen.insert(w).second) {
        stack.push_back({w});
      }
    }
    if (!found) return "no deadlock found?";
    std::string s = "dependency cycle: {";
    for (const Frame& f : stack) s += fmt::format("{:?} => ", NameOf(f.o));
    s += fmt::format("{:?}}}", NameOf(start));
    return s;
  }

  std::span<const uint8_t> in_;
  wire::Reader r_;
  Arena* arena_;
  void* ctx_;
  Stats own_stats_;
  Stats* stats_;
  // Limits the bytes that one array or vector may ask for, apart from the arena's own budget,
  // since vector storage does not come from the arena. With 8-byte elements it allows 33554432 of
  // them.
  size_t arena_budget_ = size_t{256} << 20;
  std::vector<wire::Type> records_;
  std::map<uint64_t, ReconciledType> by_id_;
  std::unordered_map<uint64_t, std::unique_ptr<ObjectDecodeState>> objects_;
  std::unordered_set<uint64_t> encoded_;  // the object IDs whose encoding was read
  std::map<uint64_t, wire::Object> deferred_;
  std::deque<std::pair<ObjectDecodeState*, wire::Object>> todo_;
  std::list<ObjectDecodeState*> pending_;
};

void Source::LoadSlot(size_t slot, const TypeInfo& t, void* p, bool wait,
                      std::function<void()> fn) {
  d_->LoadSlot(o_, t_, s_, slot, t, p, wait, std::move(fn));
}
void Source::AfterLoad(std::function<void()> fn) { d_->AfterLoad(o_, std::move(fn)); }
void* Source::Context() const { return d_->ctx(); }

// Loads the stream into root, which remains the caller's. Objects that root comes to point to live
// in the arena, so the arena has to outlive their use. After an error root may be partly filled.
base::Status LoadObject(std::span<const uint8_t> in, const TypeInfo& t, void* root, Arena* arena,
                        void* ctx, Stats* stats) {
  Decoder d(in, arena, ctx, stats);
  return d.Load(t, root);
}

}  // namespace pkg::state
