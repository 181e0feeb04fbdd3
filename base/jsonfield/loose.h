// File: base/jsonfield/loose.h
//
// Field codecs for documents whose odd members should cost those members only: the user's own
// files that the native half reads (the proxy settings, the application's settings) and the
// records of peers read leniently. A value of another type than its field's reads as absent
// instead of failing the document. None of them ever fails.
//
//   .Field("HTTPEnable", &D::HTTPEnable, base::jsonfield::kLooseFlag)
//   .Field("metadata", &Pod::metadata, base::jsonfield::LooseRecord<ObjectMeta>())
//
//   kLooseFlag       bool: a number other than 0, or true; anything else false
//   kLooseBool       bool: true or false; anything else keeps the field's value
//   kLooseText       std::string: a string; anything else ""
//   kLooseMaybeText  std::optional<std::string>: a string; anything else nullopt
//   kLooseInteger    int64_t: an integer that fits; anything else 0
//   kLooseTextList   std::vector<std::string>: an array of strings only; anything else empty
//   LooseRecord<R>() a record R (TAMS_JSON_RECORD): an object read through R's table; anything
//                    else R{}. It fails where R's table fails, so R's fields should be loose too.
//
// They write the plain value (LooseRecord<R> writes as R does). Thread safety: constants.
#ifndef TAMS_BASE_JSONFIELD_LOOSE_H_
#define TAMS_BASE_JSONFIELD_LOOSE_H_

#include "base/jsonfield/jsonfield.h"

namespace base::jsonfield {

extern const ValueCodec kLooseFlag;
extern const ValueCodec kLooseBool;
extern const ValueCodec kLooseText;
extern const ValueCodec kLooseMaybeText;
extern const ValueCodec kLooseInteger;
extern const ValueCodec kLooseTextList;

namespace internal {
template <class R>
bool DecodeLooseRecord(const Json& j, void* out, Reader& r, bool null_ok) {
  if (!j.is_object()) {
    *static_cast<R*>(out) = R{};
    return true;
  }
  return CodecOf<R>().decode(j, out, r, null_ok);
}
}  // namespace internal

template <Record R>
const ValueCodec& LooseRecord() {
  static const ValueCodec c{CodecOf<R>().type_name, &internal::DecodeLooseRecord<R>,
                            CodecOf<R>().encode, CodecOf<R>().encode_ordered, CodecOf<R>().empty};
  return c;
}

}  // namespace base::jsonfield

#endif  // TAMS_BASE_JSONFIELD_LOOSE_H_
