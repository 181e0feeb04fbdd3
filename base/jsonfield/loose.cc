/*
 * Supplies the decode, encode and emptiness functions behind the loose codecs and binds them into
 * constant ValueCodec tables. A decoder checks the JSON type first and returns true whatever it
 * found, so a mismatch shows only in the stored value. The functions share no state; they reach
 * the field through void*, so a codec fits only a field of exactly the type it casts to.
 */
#include "base/jsonfield/loose.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace base::jsonfield {
namespace {

template <class T, class J>
void Write(const void* in, J& out) {
  out = *static_cast<const T*>(in);
}
template <class T>
bool Zero(const void* in) {
  return *static_cast<const T*>(in) == T{};
}

bool DecodeFlag(const Json& j, void* out, Reader&, bool) {
  *static_cast<bool*>(out) =
      (j.is_number() && j.get<double>() != 0) || (j.is_boolean() && j.get<bool>());
  return true;
}
bool DecodeBool(const Json& j, void* out, Reader&, bool) {
  // No else branch: a mismatch leaves the field as it was, so a default of true survives "on":1.
  if (j.is_boolean()) *static_cast<bool*>(out) = j.get<bool>();
  return true;
}
bool DecodeText(const Json& j, void* out, Reader&, bool) {
  *static_cast<std::string*>(out) = j.is_string() ? j.get<std::string>() : "";
  return true;
}
using MaybeText = std::optional<std::string>;
bool DecodeMaybeText(const Json& j, void* out, Reader&, bool) {
  auto& v = *static_cast<MaybeText*>(out);
  if (j.is_string()) {
    // An empty string still sets the optional, so "" and an absent text stay distinct.
    v = j.get<std::string>();
  } else {
    v.reset();
  }
  return true;
}
void WriteMaybeText(const void* in, Json& out) { CodecOf<MaybeText>().encode(in, out); }
void WriteMaybeTextOrdered(const void* in, OrderedJson& out) {
  CodecOf<MaybeText>().encode_ordered(in, out);
}
bool NoText(const void* in) { return !static_cast<const MaybeText*>(in)->has_value(); }

bool DecodeInteger(const Json& j, void* out, Reader&, bool) {
  int64_t v = 0;
  // is_number_integer also accepts unsigned values, so the range test must come before the signed
  // get: 9223372036854775808 is INT64_MAX + 1 and gives 0 instead of wrapping to a negative.
  if (j.is_number_integer() && (!j.is_number_unsigned() || j.get<uint64_t>() <= INT64_MAX)) {
    v = j.get<int64_t>();
  }
  *static_cast<int64_t*>(out) = v;
  return true;
}
bool DecodeTextList(const Json& j, void* out, Reader&, bool) {
  auto& list = *static_cast<std::vector<std::string>*>(out);
  list.clear();
  if (!j.is_array()) return true;
  for (const Json& e : j) {
    if (!e.is_string()) {
      // One wrong element drops the whole list: ["a",1] gives an empty list, not {"a"}.
      list.clear();
      return true;
    }
    list.push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace

using Texts = std::vector<std::string>;

const ValueCodec kLooseFlag{"flag", &DecodeFlag, &Write<bool, Json>, &Write<bool, OrderedJson>,
                            &Zero<bool>};
const ValueCodec kLooseBool{"bool", &DecodeBool, &Write<bool, Json>, &Write<bool, OrderedJson>,
                            &Zero<bool>};
const ValueCodec kLooseText{"string", &DecodeText, &Write<std::string, Json>,
                            &Write<std::string, OrderedJson>, &Zero<std::string>};
const ValueCodec kLooseMaybeText{"string", &DecodeMaybeText, &WriteMaybeText,
                                 &WriteMaybeTextOrdered, &NoText};
const ValueCodec kLooseInteger{"int64", &DecodeInteger, &Write<int64_t, Json>,
                               &Write<int64_t, OrderedJson>, &Zero<int64_t>};
const ValueCodec kLooseTextList{"array", &DecodeTextList, &Write<Texts, Json>,
                                &Write<Texts, OrderedJson>, &Zero<Texts>};

}  // namespace base::jsonfield
