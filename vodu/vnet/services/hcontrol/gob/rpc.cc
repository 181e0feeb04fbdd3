/*
 * Fits decoded gob values to local types, converts the two RPC headers to and from values, and
 * cuts a byte stream into messages. MessageReader::Next buffers input through fill, passes
 * complete messages to the decoder and returns the next value. ToRequest and ToResponse then run
 * that value through Conform before they read its fields, so the kinds are settled by then. The
 * decoder keeps the type definitions between calls, so the messages of one stream must pass
 * through it in order.
 */
#include "vodu/vnet/services/hcontrol/gob/rpc.h"

#include <algorithm>

namespace vodu::vnet::services::hcsrv::gob {
namespace {

base::Error Mismatch(const TypeRef& want, const TypeRef& got) {
  return base::Error(kErrGob, "gob: decoding into local type " + want->Describe() +
                                  ", received remote type " + got->Describe());
}

// Rebuilds the value recursively under the wanted type, comparing kinds at each level and ignoring
// type names. The first misfit ends the whole conversion, so no partly fitted value is returned.
base::Result<Value> ConformAt(const Value& v, const TypeRef& want, int depth) {
  // Bounds the recursion, and so the stack, for deeply nested values: depths 0 to 64 pass and 65
  // is refused.
  if (depth > 64) return base::Error(kErrGob, "gob: values nest too deeply");
  const TypeRef& got = v.type();
  if (got->kind != want->kind) return Mismatch(want, got);
  switch (want->kind) {
    case Kind::kArray:
      // The length is the one check an array needs beyond a slice, so its elements are then
      // handled by the slice case.
      if (got->len != want->len) return Mismatch(want, got);
      [[fallthrough]];
    case Kind::kSlice: {
      std::vector<Value> elems;
      elems.reserve(v.Elems().size());
      for (const Value& e : v.Elems()) {
        TAMS_ASSIGN_OR_RETURN(Value c, ConformAt(e, want->elem, depth + 1));
        elems.push_back(std::move(c));
      }
      // A zero array may hold no elements at all. It stays a zero value of the wanted type,
      // because a list of no elements would not agree with the type's length.
      if (want->kind == Kind::kArray && elems.empty()) return Value(want);
      return Value::Slice(want, std::move(elems));
    }
    case Kind::kMap: {
      std::vector<std::pair<Value, Value>> entries;
      entries.reserve(v.Entries().size());
      for (const auto& [k, e] : v.Entries()) {
        TAMS_ASSIGN_OR_RETURN(Value ck, ConformAt(k, want->key, depth + 1));
        TAMS_ASSIGN_OR_RETURN(Value ce, ConformAt(e, want->elem, depth + 1));
        entries.emplace_back(std::move(ck), std::move(ce));
      }
      return Value::Map(want, std::move(entries));
    }
    case Kind::kStruct: {
      bool shared = false;
      for (const Field& f : want->fields) shared = shared || got->FieldIndex(f.name) >= 0;
      // Checked before the empty-value shortcut below, so even a zero struct of an unrelated type
      // is refused. A peer struct type with no fields fits any struct.
      if (!shared && !got->fields.empty()) {
        return base::Error(
            kErrGob, "gob: type mismatch: no fields matched compiling decoder for " + want->name);
      }
      if (v.Elems().empty()) return Value(want);
      std::vector<Value> fields;
      fields.reserve(want->fields.size());
      // Follows the wanted type's order, so the result lines up with its field list. Peer fields
      // not in that list are never looked up and so drop out.
      for (const Field& f : want->fields) {
        const Value* in = v.Field(f.name);
        if (!in) {
          fields.emplace_back(f.type);
          continue;
        }
        TAMS_ASSIGN_OR_RETURN(Value c, ConformAt(*in, f.type, depth + 1));
        // The converted value may be a newly built one, so the peer's mark is copied for callers
        // that must tell an omitted field from a sent one.
        c.MarkSent(in->Sent());
        fields.push_back(std::move(c));
      }
      return Value::Struct(want, std::move(fields));
    }
    case Kind::kExternal:
      return Value::Extern(want, v.AsString());
    default:
      // Basic kinds carry no type of their own beyond the kind.
      return v;
  }
}

}  // namespace

TypeRef RequestType() {
  // Built on the first call and shared afterwards; initialization of a local static is
  // thread-safe.
  static const TypeRef t =
      StructType("Request", {{"ServiceMethod", StringType()}, {"Seq", UintType()}});
  return t;
}

TypeRef ResponseType() {
  static const TypeRef t = StructType(
      "Response", {{"ServiceMethod", StringType()}, {"Seq", UintType()}, {"Error", StringType()}});
  return t;
}

Value ToValue(const RequestHeader& h) {
  // Values go by position and must keep the field order of RequestType.
  return Value::Struct(RequestType(), {Value::String(h.ServiceMethod), Value::Uint(h.Seq)});
}

Value ToValue(const ResponseHeader& h) {
  return Value::Struct(
      ResponseType(), {Value::String(h.ServiceMethod), Value::Uint(h.Seq), Value::String(h.Error)});
}

base::Result<Value> Conform(const Value& v, const TypeRef& want) { return ConformAt(v, want, 0); }

std::string StringField(const Value& s, std::string_view name) {
  const Value* f = s.Field(name);
  return f && (f->kind() == Kind::kString || f->kind() == Kind::kBytes) ? f->AsString() : "";
}
// Accepts signed integers only: a uint field such as Seq would read as 0 here, which is why the
// header functions call AsUint themselves.
int64_t IntField(const Value& s, std::string_view name) {
  const Value* f = s.Field(name);
  return f && f->kind() == Kind::kInt ? f->AsInt() : 0;
}
bool BoolField(const Value& s, std::string_view name) {
  const Value* f = s.Field(name);
  return f && f->kind() == Kind::kBool && f->AsBool();
}
// Judges by the value and not by Sent(), so a zero that was sent also gives null. The result is
// not a copy; keep `s` alive while using it.
const Value* SentField(const Value& s, std::string_view name) {
  const Value* f = s.Field(name);
  return f && !f->IsZero() ? f : nullptr;
}

base::Result<RequestHeader> ToRequest(const Value& v) {
  TAMS_ASSIGN_OR_RETURN(Value c, Conform(v, RequestType()));
  RequestHeader h;
  h.ServiceMethod = StringField(c, "ServiceMethod");
  // Field gives null when the header was all zero and holds no fields; Seq then keeps its default
  // of 0.
  if (const Value* seq = c.Field("Seq")) h.Seq = seq->AsUint();
  return h;
}

base::Result<ResponseHeader> ToResponse(const Value& v) {
  TAMS_ASSIGN_OR_RETURN(Value c, Conform(v, ResponseType()));
  ResponseHeader h;
  h.ServiceMethod = StringField(c, "ServiceMethod");
  if (const Value* seq = c.Field("Seq")) h.Seq = seq->AsUint();
  h.Error = StringField(c, "Error");
  return h;
}

// Makes at least `need` unread bytes available from start_ on. Growing the buffer may move it, so
// pointers taken before a call are no longer good.
base::Status MessageReader::fill(size_t need) {
  while (buf_.size() - start_ < need) {
    if (start_ > 0 && start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
    const size_t have = buf_.size();
    // Asks for what is missing but at least 16 KiB, so small messages share a read. With 40 bytes
    // unread and 100 needed, 60 are missing and 16384 are requested.
    const size_t want = std::max<size_t>(need - (have - start_), 16 * 1024);
    buf_.resize(have + want);
    base::Result<size_t> n = r_.Read(reinterpret_cast<char*>(buf_.data() + have), want);
    if (!n) {
      // Removes the space added for the read, so that its filler zeros are never taken for input.
      buf_.resize(have);
      return n.error();
    }
    buf_.resize(have + *n);
    if (*n == 0) {
      // Nothing unread means the stream ended between messages. Next moves start_ only once a
      // message is complete, so leftover bytes mean the end came inside one.
      if (have == start_) return base::Error(kErrStreamEnd);
      return base::Error(kErrGob, "gob: unexpected EOF");
    }
  }
  return base::Ok();
}

base::Result<Value> MessageReader::Next() {
  for (;;) {
    size_t header = 0;
    std::optional<size_t> len;
    for (;;) {
      TAMS_ASSIGN_OR_RETURN(
          len, dec_.MessageLength(buf_.data() + start_, buf_.size() - start_, &header));
      if (len) break;
      // How long the prefix is can't be known yet, so one byte more than is unread is requested
      // and the prefix is tried again.
      TAMS_RETURN_IF_ERROR(fill(buf_.size() - start_ + 1));
    }
    TAMS_RETURN_IF_ERROR(fill(header + *len));
    // Taken after the last fill, which may have moved the buffer, and used before the erase below.
    const uint8_t* msg = buf_.data() + start_ + header;
    start_ += header + *len;
    TAMS_ASSIGN_OR_RETURN(std::optional<Value> v, dec_.DecodeMessage(msg, *len));
    // Reclaim the consumed front once it dominates the buffer.
    if (start_ > 64 * 1024 && start_ * 2 > buf_.size()) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    if (v) return std::move(*v);
  }
}

}  // namespace vodu::vnet::services::hcsrv::gob
