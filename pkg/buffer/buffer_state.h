// File: pkg/buffer/buffer_state.h
//
// The saved-state record (pkg/state) of `Buffer`, "pkg/buffer.Buffer": its bytes in order, as one
// byte array ("data"), and its size ("size"). Views and chunks have no record of their own: a
// buffer is saved as the bytes its views show, and a load rebuilds it as a buffer holding a copy
// of them (MakeWithData), whatever size was saved beside them.
//
//   pkg::buffer::RegisterStateTypes();   // once, at start-up
//   std::vector<uint8_t> out;
//   base::Status s = pkg::state::Save(out, buf);
#ifndef TAMS_PKG_BUFFER_BUFFER_STATE_H_
#define TAMS_PKG_BUFFER_BUFFER_STATE_H_

#include "pkg/buffer/buffer.h"
#include "pkg/state/record.h"

TAMS_STATE_DECLARE(pkg::buffer::Buffer);

namespace pkg::buffer {

// Enters the records of this package into the registry; idempotent.
void RegisterStateTypes();

}  // namespace pkg::buffer

#endif  // TAMS_PKG_BUFFER_BUFFER_STATE_H_
