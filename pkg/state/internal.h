// Details shared by the encoder and the decoder: the failure that unwinds one save or load to
// its entry point, and the validation of a type's name and fields.
#ifndef TAMS_PKG_STATE_INTERNAL_H_
#define TAMS_PKG_STATE_INTERNAL_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/state/types.h"

namespace pkg::state::internal {

// Thrown inside one save or load only; the entry point turns it into a base::Error.
struct Failure {
  std::string message;
};
[[noreturn]] inline void Fail(std::string message) { throw Failure{std::move(message)}; }
// Fails when e holds an error.
template <typename T>
T Check(base::Result<T> r) {
  if (!r) Fail(r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The name and field names of a local type, as the stream records them, or false for a type
// that has no record (composites).
bool NameAndFields(const TypeInfo& t, std::string* name, std::vector<std::string>* fields);
// Fails on an empty name, an empty field name or a field name given twice.
void Validate(const std::string& name, const std::vector<std::string>& fields);

}  // namespace pkg::state::internal

#endif  // TAMS_PKG_STATE_INTERNAL_H_
