#include "vodu/uitypes/uitypes.h"

namespace vodu::uitypes {
namespace {

using base::jsonfield::Json;
using base::jsonfield::kKeepOrder;
using base::jsonfield::kOmitEmpty;
using base::jsonfield::OrderedJson;
using base::jsonfield::Reader;
using base::jsonfield::RecordTable;
using base::jsonfield::Table;
using base::jsonfield::ValueCodec;
using Config = std::optional<vmconfig::VmConfig>;

// The largest UI event parsed.
constexpr size_t kMaxEventBytes = 16 << 20;

// `vmConfig`: written in its redacted form only (proxy credentials never leave the service in
// a UI event); read as the configuration file is, or by its table under rules that require
// every field (the strict rules).
bool DecodeConfig(const Json& j, void* out, Reader& r, bool null_ok) {
  Config& c = *static_cast<Config*>(out);
  if (j.is_null()) {
    c.reset();
    return true;
  }
  vmconfig::VmConfig v;
  if (r.rules().require_fields) {
    if (!base::jsonfield::CodecOf<vmconfig::VmConfig>().decode(j, &v, r, null_ok)) return false;
  } else if (base::Status st = vmconfig::DecodeJsonOnto(j, &v); !st) {
    return r.Fail(base::jsonfield::Problem::kValue, "VmConfig", st.error().message());
  }
  c = v;
  return true;
}
void EncodeConfig(const void* in, Json& out) {
  const Config& c = *static_cast<const Config*>(in);
  out = c ? base::jsonfield::Encode(c->Redacted()) : Json(nullptr);
}
void EncodeConfigOrdered(const void* in, OrderedJson& out) {
  Json j;
  EncodeConfig(in, j);
  out = OrderedJson(j);
}
bool ConfigEmpty(const void* in) { return !static_cast<const Config*>(in)->has_value(); }
constexpr ValueCodec kRedactedConfig{"VmConfig", &DecodeConfig, &EncodeConfig, &EncodeConfigOrdered,
                                     &ConfigEmpty};

base::Error EventErrorText(const base::jsonfield::DecodeFailure& f) {
  if (f.path.empty()) {
    return base::Error(base::ErrorKind::kInvalidArgument, "ui event: not a JSON object");
  }
  return base::Error(base::ErrorKind::kInvalidArgument, "ui event: bad " + f.path);
}

constexpr base::jsonfield::ReadOptions kEventRead{.rules = {.fold_case = false,
                                                            .require_fields = false,
                                                            .null_fields = true,
                                                            .null_elements = true},
                                                  .text = &EventErrorText};

}  // namespace

TAMS_JSON_RECORD(VoduEvent) {
  static const RecordTable& t = Table<VoduEvent>("VoduEvent", kKeepOrder)
                                    .Field("newDaemonPid", &VoduEvent::NewDaemonPid)
                                    .Field("stateReady", &VoduEvent::StateReady)
                                    .Field("vmConfig", &VoduEvent::VmConfig, kRedactedConfig)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(RadaEvent) {
  static const RecordTable& t = Table<RadaEvent>("RadaEvent", kKeepOrder)
                                    .Field("currentMachines", &RadaEvent::CurrentMachines)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(ExitEvent) {
  static const RecordTable& t = Table<ExitEvent>("ExitEvent", kKeepOrder)
                                    .Field("status", &ExitEvent::Status)
                                    .Field("message", &ExitEvent::Message, kOmitEmpty)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(DockerEvent) {
  static const RecordTable& t = Table<DockerEvent>("DockerEvent", kKeepOrder)
                                    .Field("currentContainers", &DockerEvent::CurrentContainers)
                                    .Field("currentVolumes", &DockerEvent::CurrentVolumes)
                                    .Field("currentImages", &DockerEvent::CurrentImages)
                                    .Field("currentSystemDf", &DockerEvent::CurrentSystemDf)
                                    .Field("exited", &DockerEvent::Exited)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(UIEvent) {
  static const RecordTable& t = Table<UIEvent>("UIEvent", kKeepOrder)
                                    .Field("vodu", &UIEvent::Vodu)
                                    .Field("rada", &UIEvent::Rada)
                                    .Field("docker", &UIEvent::Docker)
                                    .Field("k8s", &UIEvent::K8s)
                                    .Build();
  return t;
}

std::string Encode(const UIEvent& e) { return base::jsonfield::EncodeOrdered(e).dump(); }

base::Result<UIEvent> Decode(std::string_view text) {
  base::Result<Json> parsed = base::jsonfield::ParseText(text, kMaxEventBytes);
  if (!parsed) {
    return base::Error(base::ErrorKind::kInvalidArgument, "ui event: " + parsed.error().message());
  }
  UIEvent e;
  // null is no event (the lenient rules would read it as an empty one).
  if (!parsed->is_object()) return EventErrorText({});
  TAMS_RETURN_IF_ERROR(base::jsonfield::Unmarshal(*parsed, e, kEventRead));
  return e;
}

UIEvent NewDaemonEvent(int64_t pid) {
  UIEvent e;
  e.Vodu = VoduEvent{pid, false, std::nullopt};
  return e;
}

UIEvent StateReadyEvent(const vmconfig::VmConfig& config) {
  UIEvent e;
  e.Vodu = VoduEvent{std::nullopt, true, config};
  return e;
}

UIEvent ConfigChangedEvent(const vmconfig::VmConfig& config) {
  UIEvent e;
  e.Vodu = VoduEvent{std::nullopt, false, config};
  return e;
}

UIEvent DockerExitedEvent(int64_t status, std::string message) {
  UIEvent e;
  DockerEvent d;
  d.Exited = ExitEvent{status, std::move(message)};
  e.Docker = std::move(d);
  e.K8s = nlohmann::json{{"currentPods", nullptr}, {"currentServices", nullptr}, {"stopped", true}};
  return e;
}

}  // namespace vodu::uitypes
