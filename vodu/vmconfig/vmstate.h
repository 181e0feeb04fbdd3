// File: vodu/vmconfig/vmstate.h
//
// The service state record `VoduState` in vmstate.json in the application directory: the format
// version of the stored data and the processor architecture it was made for.
//
//   base::Result<std::shared_ptr<const VoduState>> s = vodu::vmconfig::GetState();
//   if (s) int64_t v = (*s)->Version;
//   base::Status st = vodu::vmconfig::UpdateState([](VoduState& s) -> base::Status {
//     s.Version = 2;
//     return base::Ok();
//   });
//
// Contract:
// - `GetState` reads the file once and caches it; without a file it returns {2, "amd64"} on
//   every call (not cached). An unreadable or undecodable file, or a record that fails
//   validation (for example one written by a newer version), gives an error and caches
//   nothing. The service calls it once at start-up and refuses to start on an error.
// - `UpdateState` edits a copy; errors of reading the current record, of the change function
//   and of validation are returned unchanged; the whole record is written atomically (keys version then arch, tab indentation,
//   mode 0644) and cached.
//
// Thread safety: any thread; both functions serialise on the state lock.
#ifndef TAMS_VODU_VMCONFIG_VMSTATE_H_
#define TAMS_VODU_VMCONFIG_VMSTATE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/jsonfield/jsonfield.h"

namespace vodu::vmconfig {

inline constexpr int64_t kCurrentStateVersion = 2;

struct VoduState {
  int64_t Version = kCurrentStateVersion;
  std::string Arch = "amd64";
  bool operator==(const VoduState&) const = default;
};

// JSON field table: version, then arch (written in this order).
TAMS_JSON_RECORD(VoduState);

// AppDir() + "/vmstate.json". Errors: AppDir's.
base::Result<std::string> StateFile();

// The current record, or why there is none ("read state: ...", "decode state: ...", a validation
// error). A record read from the file is cached, so later calls return it without reading again.
base::Result<std::shared_ptr<const VoduState>> GetState();
base::Status UpdateState(const std::function<base::Status(VoduState&)>& change);

// "last-used version %d is newer than current version 2. Downgrades are not supported; please
// update Tamsider", "invalid vodu state version %d", "invalid vodu state arch \"%s\"".
base::Status Validate(const VoduState& s);

// Encoding as written to the file; decoding onto `s` (keys matched without regard to case).
std::string EncodeState(const VoduState& s);
base::Status DecodeStateOnto(std::string_view text, VoduState* s);

void ResetStateForTesting();

}  // namespace vodu::vmconfig

#endif  // TAMS_VODU_VMCONFIG_VMSTATE_H_
