/*
 * Turns a codec decode failure into the error text of the JSON files, translating the codec's type
 * names on both the found and the wanted side.
 */
#include "vodu/vmconfig/filejson.h"

#include <string>
#include <string_view>

namespace vodu::vmconfig {
namespace {

// The names of the texts the files' readers have always given.
std::string_view FileTypeName(std::string_view codec_type) {
  if (codec_type == "int64") return "int";
  if (codec_type == "boolean") return "bool";
  return codec_type;
}

std::string_view FoundName(const base::jsonfield::DecodeFailure& f) {
  // Tested before `got`, so a range failure reads "number" whatever `got` holds.
  if (f.problem == base::jsonfield::Problem::kRange) return "number";  // a number out of range
  if (f.got == "boolean") return "bool";
  if (f.got == "string" || f.got == "number" || f.got == "array" || f.got == "object") {
    return f.got;
  }
  return "value";
}

}  // namespace

base::Error FileErrorText(const base::jsonfield::DecodeFailure& f) {
  if (f.path.empty()) {
    return base::Error(base::ErrorKind::kInvalidArgument, "cannot unmarshal non-object");
  }
  // For example, path "version", got "boolean" and want "int64" give "version: cannot unmarshal
  // bool into a field of type int".
  return base::MakeError(base::ErrorKind::kInvalidArgument, f.path, ": cannot unmarshal ",
                         FoundName(f), " into a field of type ", FileTypeName(f.want));
}

}  // namespace vodu::vmconfig
