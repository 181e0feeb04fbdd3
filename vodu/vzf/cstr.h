// File: vodu/vzf/cstr.h
//
// Crossing the flat C interface: strings going in are malloc'd copies freed after the call,
// strings coming back are copied and freed, results become base::Status / base::Result.
//
//   CStr json(EncodeVzSpec(spec));                 // freed when `json` goes out of scope
//   GResultErr r = govzf_run_Machine_Start(ptr);
//   TAMS_RETURN_IF_ERROR(ErrFromC(r.err));         // the text of err, exactly, then freed
//
// Error texts from the native side become errors whose message is exactly that text.
#ifndef TAMS_VODU_VZF_CSTR_H_
#define TAMS_VODU_VZF_CSTR_H_

#include <string>

#include "base/error.h"

namespace vodu::vzf {

// A NUL-terminated malloc'd copy, freed on every path when the object ends.
class CStr {
 public:
  explicit CStr(const std::string& s);
  ~CStr();
  CStr(const CStr&) = delete;
  CStr& operator=(const CStr&) = delete;
  char* get() const { return p_; }

 private:
  char* p_;
};

// Null: success. Otherwise an error with exactly the text, which is freed.
base::Status ErrFromC(char* err);

// Copies a returned text and frees it (null gives the empty string).
std::string TakeText(char* text);

// E-or-JSON: "E" + message gives an error with that message; otherwise the JSON text.
base::Result<std::string> TakeEOrJson(char* text);

}  // namespace vodu::vzf

#endif  // TAMS_VODU_VZF_CSTR_H_
