/*
 * Keeps the process-wide tables of type descriptors and the operations that work from a
 * descriptor: comparing, naming, constructing, destroying, and saving or loading field by field.
 * Template code adds slice, map and structure descriptors, while pointer and array descriptors are
 * made here on first request. One pointer type may therefore have two descriptors, one from TypeOf
 * and one from PointerTo, so composite types are compared by their parts. One mutex guards the
 * tables, and no descriptor's elem or key function is called while it is held.
 */
#include "pkg/state/types.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/state/internal.h"
#include "pkg/state/record.h"
#include "pkg/state/state.h"

namespace pkg::state {
namespace {

// Runtime-built and template-built composite types. Filled lazily from any thread.
struct Tables {
  // Not recursive, so nothing that may build a descriptor can run under it: TypeOf of a vector,
  // map or std::array takes it on first use.
  std::mutex mu;
  std::map<const TypeInfo*, std::unique_ptr<TypeInfo>> pointers;
  std::map<std::pair<const TypeInfo*, size_t>, std::unique_ptr<TypeInfo>> arrays;
  std::vector<const TypeInfo*> slices;
  std::vector<const TypeInfo*> maps;
  std::map<std::string, const TypeInfo*, std::less<>> registered;
};

Tables& tables() {
  // Never deleted, so descriptors stay usable while other static objects are being destroyed.
  static Tables* t = new Tables;
  return *t;
}

}  // namespace

bool SameType(const TypeInfo& a, const TypeInfo& b) {
  if (&a == &b) return true;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::kPointer:
    case Kind::kSlice:
      return SameType(a.elem(), b.elem());
    case Kind::kArray:
      return a.count == b.count && SameType(a.elem(), b.elem());
    case Kind::kMap:
      return SameType(a.key(), b.key()) && SameType(a.elem(), b.elem());
    // int8 and int16 share Kind::kInt but have different descriptors, so equal kinds alone prove
    // nothing here.
    default:
      return false;  // named types are unique
  }
}

std::string TypeName(const TypeInfo& t) {
  switch (t.kind) {
    case Kind::kPointer:
      return "*" + TypeName(t.elem());
    case Kind::kArray:
      return fmt::format("[{}]{}", t.count, TypeName(t.elem()));
    case Kind::kSlice:
      return "[]" + TypeName(t.elem());
    case Kind::kMap:
      return "map[" + TypeName(t.key()) + "]" + TypeName(t.elem());
    default:
      return t.name;
  }
}

void Construct(const TypeInfo& t, void* p) {
  // Array descriptors carry no construct function. Elements sit e.size apart, so element 2 of an
  // int32 array is at offset 8.
  if (t.kind == Kind::kArray) {
    const TypeInfo& e = t.elem();
    for (size_t i = 0; i < t.count; i++) Construct(e, static_cast<char*>(p) + i * e.size);
  } else if (t.construct) {
    t.construct(p);
  } else {
    std::memset(p, 0, t.size);  // primitives and pointers
  }
}

void Destroy(const TypeInfo& t, void* p) {
  if (t.kind == Kind::kArray) {
    const TypeInfo& e = t.elem();
    // Runs from last to first, the reverse of Construct. Testing before the decrement ends the
    // unsigned loop at 0 and skips an empty array.
    for (size_t i = t.count; i-- > 0;) Destroy(e, static_cast<char*>(p) + i * e.size);
  } else if (t.destroy) {
    t.destroy(p);
  }
}

const TypeInfo& PointerTo(const TypeInfo& elem) {
  Tables& tb = tables();
  std::lock_guard<std::mutex> l(tb.mu);
  // The first request creates an empty slot, and filling it under the same lock gives concurrent
  // callers one descriptor. It refers to elem by address, so elem must live as long as the table.
  auto& slot = tb.pointers[&elem];
  if (!slot) {
    slot = std::make_unique<TypeInfo>();
    slot->kind = Kind::kPointer;
    slot->size = sizeof(void*);
    slot->align = alignof(void*);
    slot->elem_ptr = &elem;
  }
  return *slot;
}

const TypeInfo& ArrayOf(const TypeInfo& elem, size_t n) {
  Tables& tb = tables();
  std::lock_guard<std::mutex> l(tb.mu);
  auto& slot = tb.arrays[{&elem, n}];
  if (!slot) {
    slot = std::make_unique<TypeInfo>();
    slot->kind = Kind::kArray;
    slot->size = elem.size * n;
    slot->align = elem.align;
    slot->count = n;
    slot->elem_ptr = &elem;
  }
  return *slot;
}

const TypeInfo* FindSliceOf(const TypeInfo& elem) {
  Tables& tb = tables();
  // SameType can call elem_fn, which may build a vector descriptor for the first time and so enter
  // AddSliceType and lock mu again. Comparing a copy after the lock is released avoids that
  // deadlock.
  std::vector<const TypeInfo*> slices;
  {
    std::lock_guard<std::mutex> l(tb.mu);
    slices = tb.slices;
  }
  for (const TypeInfo* t : slices) {
    if (SameType(t->elem(), elem)) return t;
  }
  return nullptr;
}

const TypeInfo* FindMapOf(const TypeInfo& key, const TypeInfo& value) {
  Tables& tb = tables();
  std::vector<const TypeInfo*> maps;
  {
    std::lock_guard<std::mutex> l(tb.mu);
    maps = tb.maps;
  }
  for (const TypeInfo* t : maps) {
    if (SameType(t->key(), key) && SameType(t->elem(), value)) return t;
  }
  return nullptr;
}

const TypeInfo* LookupRegistered(std::string_view name) {
  Tables& tb = tables();
  std::lock_guard<std::mutex> l(tb.mu);
  auto it = tb.registered.find(name);
  return it == tb.registered.end() ? nullptr : it->second;
}

const TypeInfo* LookupPrimitive(std::string_view name) {
  static const std::map<std::string_view, const TypeInfo*> table = {
      {"bool", &TypeOf<bool>()},
      {"int", &TypeOf<long long>()},
      {"int8", &TypeOf<int8_t>()},
      {"int16", &TypeOf<int16_t>()},
      {"int32", &TypeOf<int32_t>()},
      {"int64", &TypeOf<int64_t>()},
      {"uint", &TypeOf<unsigned long long>()},
      {"uint8", &TypeOf<uint8_t>()},
      {"uint16", &TypeOf<uint16_t>()},
      {"uint32", &TypeOf<uint32_t>()},
      {"uint64", &TypeOf<uint64_t>()},
      {"string", &TypeOf<std::string>()},
      {"float32", &TypeOf<float>()},
      {"float64", &TypeOf<double>()},
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

namespace internal {

// Leaves construct and destroy null, so Construct zeroes the value and Destroy does nothing.
TypeInfo Primitive(Kind kind, const char* name, size_t size, size_t align) {
  TypeInfo t;
  t.kind = kind;
  t.name = name;
  t.size = size;
  t.align = align;
  return t;
}

void AddSliceType(const TypeInfo* t) {
  std::lock_guard<std::mutex> l(tables().mu);
  tables().slices.push_back(t);
}

void AddMapType(const TypeInfo* t) {
  std::lock_guard<std::mutex> l(tables().mu);
  tables().maps.push_back(t);
}

void Register(const TypeInfo* t) {
  std::lock_guard<std::mutex> l(tables().mu);
  tables().registered[t->name] = t;
}

void RefuseNew(const TypeInfo& t) {
  Fail(
      fmt::format("an object of type {} cannot be made by a load: it loads only into an "
                  "existing one",
                  TypeName(t)));
}

void DefaultSave(const TypeInfo& t, Sink& s, const void* p) {
  // The slot number is the field's position in t.fields, and DefaultLoad must walk the same order.
  for (size_t i = 0; i < t.fields.size(); i++) {
    s.SaveSlot(i, *t.fields[i].type, static_cast<const char*>(p) + t.fields[i].offset);
  }
}

void DefaultLoad(const TypeInfo& t, Source& s, void* p) {
  for (size_t i = 0; i < t.fields.size(); i++) {
    s.LoadSlot(i, *t.fields[i].type, static_cast<char*>(p) + t.fields[i].offset, false, nullptr);
  }
}

}  // namespace internal
}  // namespace pkg::state

#include <algorithm>

#include "pkg/state/internal.h"

namespace pkg::state::internal {

// False means a composite type, which has no record name; *name is then left untouched, while
// *fields is cleared in either case. Primitives give a name with no fields.
bool NameAndFields(const TypeInfo& t, std::string* name, std::vector<std::string>* fields) {
  fields->clear();
  switch (t.kind) {
    case Kind::kStruct:
      *name = t.name;
      for (const FieldInfo& f : t.fields) fields->push_back(f.name);
      Validate(*name, *fields);
      return true;
    case Kind::kPointer:
    case Kind::kArray:
    case Kind::kSlice:
    case Kind::kMap:
      return false;
    default:
      *name = t.name;
      return true;
  }
}

void Validate(const std::string& name, const std::vector<std::string>& fields) {
  if (name.empty()) Fail("type has empty name");
  // Sorting puts equal names side by side: {"b", "a", "b"} becomes {"a", "b", "b"} and fails at i
  // = 2. It works on a copy because the order of the fields decides their slot numbers.
  std::vector<std::string> sorted = fields;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); i++) {
    if (sorted[i].empty()) Fail(fmt::format("field has empty name for type {:?}", name));
    if (i > 0 && sorted[i] == sorted[i - 1]) {
      Fail(fmt::format("duplicate field {:?} for type {}", sorted[i], name));
    }
  }
}

}  // namespace pkg::state::internal
