// File: vodu/vmconfig/filejson.h
//
// How the service reads its own JSON files (vmconfig.json, vmstate.json) and the configuration
// record a client sends: the record codec's lenient rules (base/jsonfield/jsonfield.h) walked in
// document order, so that of two spellings of one key the later wins, as the files have always
// been read; null leaves a field as it is. Errors are of kind kInvalidArgument and read
//   memory_mib: cannot unmarshal string into a field of type uint64
//   cannot unmarshal non-object
//
//   TAMS_RETURN_IF_ERROR(base::jsonfield::UnmarshalDocumentOrder(j, state, kFileRead));
//
// Thread safety: constants.
#ifndef TAMS_VODU_VMCONFIG_FILEJSON_H_
#define TAMS_VODU_VMCONFIG_FILEJSON_H_

#include "base/error.h"
#include "base/jsonfield/jsonfield.h"

namespace vodu::vmconfig {

// The text of a failure in a file (see above).
base::Error FileErrorText(const base::jsonfield::DecodeFailure& f);

inline constexpr base::jsonfield::ReadOptions kFileRead{.rules = base::jsonfield::kLenient,
                                                        .text = &FileErrorText};

}  // namespace vodu::vmconfig

#endif  // TAMS_VODU_VMCONFIG_FILEJSON_H_
