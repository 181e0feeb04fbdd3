#include "vodu/vmconfig/vmstate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/jsonfield/jsonfield.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "nlohmann/json.hpp"
#include "vodu/atomicfile/atomicfile.h"
#include "vodu/coredir/coredir.h"
#include "vodu/vmconfig/filejson.h"
#include "vodu/vmconfig/readfile.h"

namespace vodu::vmconfig {
namespace {

// The largest state file parsed; a real one is a few bytes.
constexpr size_t kMaxConfigFileBytes = 1 << 20;

struct StateGlobals {
  base::Mutex mu;
  std::shared_ptr<const VoduState> cached TAMS_GUARDED_BY(mu);
};

StateGlobals& G() {
  static StateGlobals* g = new StateGlobals;
  return *g;
}

// The cached record, or the file's, or a fresh one (not cached).
base::Result<std::shared_ptr<const VoduState>> ReadLocked(StateGlobals& g) TAMS_REQUIRES(g.mu) {
  if (g.cached) return g.cached;
  TAMS_ASSIGN_OR_RETURN(std::string path, StateFile());
  auto data = ReadSmallFile(path, kMaxConfigFileBytes);
  if (!data) return data.error().Wrap("read state");
  if (!data->has_value()) return std::make_shared<const VoduState>();
  VoduState s;
  if (auto st = DecodeStateOnto(**data, &s); !st) return st.error().Wrap("decode state");
  if (auto st = Validate(s); !st) return st.error();
  g.cached = std::make_shared<const VoduState>(std::move(s));
  return g.cached;
}

}  // namespace

base::Result<std::string> StateFile() {
  TAMS_ASSIGN_OR_RETURN(std::string app, coredir::AppDir());
  return app + "/vmstate.json";
}

base::Status Validate(const VoduState& s) {
  if (s.Version > kCurrentStateVersion) {
    return base::MakeError(base::ErrorKind::kFailedPrecondition, "last-used version ", s.Version,
                           " is newer than current version ", kCurrentStateVersion,
                           ". Downgrades are not supported; please update Tamsider");
  }
  if (s.Version < 0) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "invalid vodu state version ",
                           s.Version);
  }
  if (s.Arch != "arm64" && s.Arch != "amd64") {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "invalid vodu state arch ",
                           base::Quote(s.Arch));
  }
  return base::Ok();
}

TAMS_JSON_RECORD(VoduState) {
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<VoduState>("VoduState", base::jsonfield::kKeepOrder)
          .Field("version", &VoduState::Version)
          .Field("arch", &VoduState::Arch)
          .Build();
  return t;
}

std::string EncodeState(const VoduState& s) {
  return base::jsonfield::EncodeOrdered(s).dump(1, '\t');
}

base::Status DecodeStateOnto(std::string_view text, VoduState* s) {
  base::Result<nlohmann::ordered_json> j =
      base::jsonfield::ParseOrderedText(text, kMaxConfigFileBytes);
  if (!j) return base::Error(base::ErrorKind::kInvalidArgument, j.error().message());
  return base::jsonfield::UnmarshalDocumentOrder(*j, *s, kFileRead);
}

base::Result<std::shared_ptr<const VoduState>> GetState() {
  StateGlobals& g = G();
  base::MutexLock l(&g.mu);
  return ReadLocked(g);
}

base::Status UpdateState(const std::function<base::Status(VoduState&)>& change) {
  StateGlobals& g = G();
  base::MutexLock l(&g.mu);
  TAMS_ASSIGN_OR_RETURN(std::shared_ptr<const VoduState> current, ReadLocked(g));
  VoduState next = *current;
  TAMS_RETURN_IF_ERROR(change(next));
  TAMS_RETURN_IF_ERROR(Validate(next));
  TAMS_ASSIGN_OR_RETURN(std::string path, StateFile());
  TAMS_RETURN_IF_ERROR(atomicfile::WriteFile(path, EncodeState(next), 0644));
  g.cached = std::make_shared<const VoduState>(std::move(next));
  return base::Ok();
}

void ResetStateForTesting() {
  base::MutexLock l(&G().mu);
  G().cached.reset();
}

}  // namespace vodu::vmconfig
