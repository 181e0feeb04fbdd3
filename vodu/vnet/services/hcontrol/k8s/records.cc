#include "vodu/vnet/services/hcontrol/k8s/records.h"

#include <utility>

#include "base/jsonfield/jsonfield.h"

namespace vodu::vnet::services::k8s {
namespace {

using base::ErrorKind;
using nlohmann::json;

// Parses a document of the cluster's within the nesting bound every reader of outside JSON
// keeps (the informer compares and frees these values recursively). A document that is not
// JSON, or nests too deep, comes back discarded.
json ParseBounded(std::string_view text) {
  base::Result<json> j = base::jsonfield::ParseText(text, text.size());
  return j ? std::move(*j) : json(json::value_t::discarded);
}

}  // namespace

std::string ObjectKey(const json& obj) {
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return "";
  const json& m = obj["metadata"];
  std::string name =
      m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "";
  if (name.empty()) return "";
  std::string ns = m.contains("namespace") && m["namespace"].is_string()
                       ? m["namespace"].get<std::string>()
                       : "";
  return ns + "/" + name;
}

std::string ObjectVersion(const json& obj) {
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return "";
  const json& m = obj["metadata"];
  return m.contains("resourceVersion") && m["resourceVersion"].is_string()
             ? m["resourceVersion"].get<std::string>()
             : "";
}

std::string StatusMessage(std::string_view body) {
  json j = ParseBounded(body);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    return j["message"].get<std::string>();
  }
  return "";
}

base::Result<ApiClient::ListResult> DecodeList(std::string_view body, std::string_view what) {
  json j = ParseBounded(body);
  if (!j.is_object()) {
    return base::Error(ErrorKind::kProtocol, "list " + std::string(what) + ": not JSON");
  }
  ApiClient::ListResult out;
  if (j.contains("items") && j["items"].is_array()) out.items = std::move(j["items"]);
  if (j.contains("metadata") && j["metadata"].is_object()) {
    const json& m = j["metadata"];
    if (m.contains("resourceVersion") && m["resourceVersion"].is_string()) {
      out.resource_version = m["resourceVersion"].get<std::string>();
    }
  }
  return out;
}

base::Result<ApiClient::WatchEvent> DecodeWatchLine(std::string_view line) {
  json j = ParseBounded(line);
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
    return base::Error(ErrorKind::kProtocol, "watch: bad event");
  }
  ApiClient::WatchEvent e{j["type"].get<std::string>(), std::move(j["object"])};
  if (e.type == "ERROR") {
    std::string message = "watch: error event";
    if (e.object.is_object() && e.object.contains("message") && e.object["message"].is_string()) {
      message = e.object["message"].get<std::string>();
    }
    if (e.object.is_object() && e.object.value("code", json(0)) == 410) {
      return base::Error(kErrGone, message);
    }
    return base::Error(ErrorKind::kUnavailable, message);
  }
  return e;
}

}  // namespace vodu::vnet::services::k8s
