#include "vodu/uitypes/uitypes.h"

#include "base/jsonfield/jsonfield.h"

namespace vodu::uitypes {
namespace {

// The largest UI event parsed.
constexpr size_t kMaxEventBytes = 16 << 20;

using OJ = nlohmann::ordered_json;

OJ OrNull(const std::optional<nlohmann::json>& v) { return v ? OJ(*v) : OJ(nullptr); }

std::optional<nlohmann::json> Opaque(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace

OJ ToJson(const UIEvent& e) {
  OJ j = OJ::object();
  if (e.Vodu) {
    OJ v = OJ::object();
    v["newDaemonPid"] = e.Vodu->NewDaemonPid ? OJ(*e.Vodu->NewDaemonPid) : OJ(nullptr);
    v["stateReady"] = e.Vodu->StateReady;
    if (e.Vodu->VmConfig) {
      nlohmann::json c = base::jsonfield::Encode(e.Vodu->VmConfig->Redacted());
      v["vmConfig"] = OJ::parse(c.dump());
    } else {
      v["vmConfig"] = nullptr;
    }
    j["vodu"] = std::move(v);
  } else {
    j["vodu"] = nullptr;
  }
  if (e.Rada) {
    j["rada"] = OJ{{"currentMachines", OrNull(e.Rada->CurrentMachines)}};
  } else {
    j["rada"] = nullptr;
  }
  if (e.Docker) {
    OJ d = OJ::object();
    d["currentContainers"] = OrNull(e.Docker->CurrentContainers);
    d["currentVolumes"] = OrNull(e.Docker->CurrentVolumes);
    d["currentImages"] = OrNull(e.Docker->CurrentImages);
    d["currentSystemDf"] = OrNull(e.Docker->CurrentSystemDf);
    if (e.Docker->Exited) {
      OJ x = OJ::object();
      x["status"] = e.Docker->Exited->Status;
      if (!e.Docker->Exited->Message.empty()) x["message"] = e.Docker->Exited->Message;
      d["exited"] = std::move(x);
    } else {
      d["exited"] = nullptr;
    }
    j["docker"] = std::move(d);
  } else {
    j["docker"] = nullptr;
  }
  j["k8s"] = OrNull(e.K8s);
  return j;
}

std::string Encode(const UIEvent& e) { return ToJson(e).dump(); }

base::Result<UIEvent> Decode(std::string_view text) {
  base::Result<nlohmann::json> parsed = base::jsonfield::ParseText(text, kMaxEventBytes);
  if (!parsed) {
    return base::Error(base::ErrorKind::kInvalidArgument, "ui event: " + parsed.error().message());
  }
  nlohmann::json j = std::move(*parsed);
  if (!j.is_object()) {
    return base::Error(base::ErrorKind::kInvalidArgument, "ui event: not a JSON object");
  }
  auto bad = [](const char* what) {
    return base::Error(base::ErrorKind::kInvalidArgument, std::string("ui event: bad ") + what);
  };
  UIEvent e;
  if (auto v = Opaque(j, "vodu")) {
    if (!v->is_object()) return bad("vodu");
    VoduEvent ve;
    if (auto pid = Opaque(*v, "newDaemonPid")) {
      if (!pid->is_number_integer()) return bad("vodu.newDaemonPid");
      ve.NewDaemonPid = pid->get<int64_t>();
    }
    if (auto ready = Opaque(*v, "stateReady")) {
      if (!ready->is_boolean()) return bad("vodu.stateReady");
      ve.StateReady = ready->get<bool>();
    }
    if (auto cfg = Opaque(*v, "vmConfig")) {
      vmconfig::VmConfig c;
      if (!vmconfig::DecodeJsonOnto(*cfg, &c)) return bad("vodu.vmConfig");
      ve.VmConfig = c;
    }
    e.Vodu = ve;
  }
  if (auto r = Opaque(j, "rada")) {
    if (!r->is_object()) return bad("rada");
    e.Rada = RadaEvent{Opaque(*r, "currentMachines")};
  }
  if (auto d = Opaque(j, "docker")) {
    if (!d->is_object()) return bad("docker");
    DockerEvent de;
    de.CurrentContainers = Opaque(*d, "currentContainers");
    de.CurrentVolumes = Opaque(*d, "currentVolumes");
    de.CurrentImages = Opaque(*d, "currentImages");
    de.CurrentSystemDf = Opaque(*d, "currentSystemDf");
    if (auto x = Opaque(*d, "exited")) {
      if (!x->is_object()) return bad("docker.exited");
      ExitEvent ee;
      if (auto s = Opaque(*x, "status")) {
        if (!s->is_number_integer()) return bad("docker.exited.status");
        ee.Status = s->get<int64_t>();
      }
      if (auto m = Opaque(*x, "message")) {
        if (!m->is_string()) return bad("docker.exited.message");
        ee.Message = m->get<std::string>();
      }
      de.Exited = ee;
    }
    e.Docker = de;
  }
  e.K8s = Opaque(j, "k8s");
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
