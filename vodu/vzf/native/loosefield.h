// File: vodu/vzf/native/loosefield.h
//
// Field codecs for the files of the user's that the native half reads (the proxy settings, the
// application's settings): a value of another type than its field's reads as absent instead of
// failing the document, so one odd entry costs that entry only. None of them ever fails.
//
//   .Field("HTTPEnable", &D::HTTPEnable, native::kLooseFlag)
//
//   kLooseFlag      bool: a number other than 0, or true; anything else false
//   kLooseBool      bool: true or false; anything else keeps the field's value
//   kLooseText      string: a string; anything else ""
//   kLooseInteger   int64_t: an integer that fits; anything else 0
//   kLooseTextList  vector<string>: an array of strings only; anything else empty
//
// They write the plain value. Thread safety: constants.
#ifndef TAMS_VODU_VZF_NATIVE_LOOSEFIELD_H_
#define TAMS_VODU_VZF_NATIVE_LOOSEFIELD_H_

#include "base/jsonfield/jsonfield.h"

namespace vodu::vzf::native {

extern const base::jsonfield::ValueCodec kLooseFlag;
extern const base::jsonfield::ValueCodec kLooseBool;
extern const base::jsonfield::ValueCodec kLooseText;
extern const base::jsonfield::ValueCodec kLooseInteger;
extern const base::jsonfield::ValueCodec kLooseTextList;

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_LOOSEFIELD_H_
