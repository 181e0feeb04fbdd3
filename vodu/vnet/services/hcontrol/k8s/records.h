// File: vodu/vnet/services/hcontrol/k8s/records.h
//
// The cluster's records as the API client and the informer read them: the head of an object
// (its namespace, name and resource version), a list's envelope, a watch event line and the
// Status body of a failed request. They come from a peer, so reading is lenient: a member of
// another type than the field's reads as absent, unknown members are ignored, keys match
// exactly (as the server spells them), and nothing but the documented cases fails.
//
//   std::string key = ObjectKey(pod);                      // "default/web-0"
//   TAMS_ASSIGN_OR_RETURN(ListResult list, DecodeList(body, "pods"));
//   TAMS_ASSIGN_OR_RETURN(WatchEvent e, DecodeWatchLine(line));
//
// Every text is read within base/jsonfield's nesting limit; sizes are bounded by the callers'
// reads. Thread safety: pure functions.
#ifndef TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_RECORDS_H_
#define TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_RECORDS_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "nlohmann/json.hpp"

namespace vodu::vnet::services::k8s {

inline constexpr base::ErrorTag kErrGone{"resource version too old", base::ErrorKind::kProtocol};

// A list of objects (ApiClient::List).
struct ListResult {
  nlohmann::json items = nlohmann::json::array();  // the objects as the server sent them
  std::string resource_version;                    // of the list, for a following watch
};

// One change of a watch (ApiClient::Watch).
struct WatchEvent {
  std::string type;  // "ADDED", "MODIFIED", "DELETED", "BOOKMARK"
  nlohmann::json object;
};

// "namespace/name" of an object (metadata.namespace and metadata.name), or "" when it has no
// name. A namespace that is absent gives "/name".
std::string ObjectKey(const nlohmann::json& obj);

// metadata.resourceVersion of an object, or "".
std::string ObjectVersion(const nlohmann::json& obj);

// The `message` of a Status body, or "" when the body is not one.
std::string StatusMessage(std::string_view body);

// A list body: its `items` (an empty array unless the member is an array) and
// metadata.resourceVersion. Error (kProtocol) "list <what>: not JSON" when the body is not a
// JSON object.
base::Result<ListResult> DecodeList(std::string_view body, std::string_view what);

// One line of a watch stream. Errors: "watch: bad event" (kProtocol) for a line that is not an
// object with a string `type`; for an ERROR event its object's `message` (else "watch: error
// event"), tagged kErrGone when its `code` is 410, else of kind kUnavailable.
base::Result<WatchEvent> DecodeWatchLine(std::string_view line);

}  // namespace vodu::vnet::services::k8s

#endif  // TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_RECORDS_H_
