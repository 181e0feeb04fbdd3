// File: vodu/vnet/services/hcontrol/k8s/kubeconfig.h
//
// The guest cluster's client configuration (a kubeconfig text that the guest agent sends) and
// the user's own Kubernetes configuration file (~/.kube/config):
//
//   ParseYaml / EncodeYaml     YAML text <-> a JSON value, with limits on size, depth and
//                              node count (aliases included), and the same scalar types that
//                              kubectl reads;
//   SanitizeGuestConfig        what of the guest's text may reach the user's file: its first
//                              cluster, context and user only, renamed to "tamsider", without
//                              fields that run programs or read files on this machine;
//   MergeKubeconfig            the user's file with the guest's entries put in: every other
//                              entry of the user stays as it was;
//   ClusterAccessFromConfig    the server, trust anchors and credentials of the current
//                              context, for the service's own API client.
//
//   TAMS_ASSIGN_OR_RETURN(nlohmann::json guest, ParseYaml(text));
//   TAMS_ASSIGN_OR_RETURN(nlohmann::json fresh, SanitizeGuestConfig(guest));
//   TAMS_ASSIGN_OR_RETURN(std::string merged, MergeKubeconfig(fresh, old_text, set_context));
//
// The merge, in detail:
// - The guest's first `clusters`, `contexts` and `users` entries (mappings) are the new entries,
//   each named "tamsider"; the new context names the new cluster and user; the guest's
//   `current-context` becomes "tamsider" when it named the first context and is dropped
//   otherwise. Nothing else is renamed: `namespace: default` and Base64 data keep every byte.
// - Fields that make kubectl run a program or read a file named by the guest are dropped:
//   a user's `exec`, `auth-provider`, `tokenFile`, `client-certificate` and `client-key`, a
//   cluster's `certificate-authority` (their `-data` twins stay).
// - With a user file: each top-level key of the user's file wins over the guest's; in each of
//   the three lists the user's mappings stay in their order except an entry named "tamsider"
//   (the one an earlier merge wrote), and the new entry comes last. A user's entry of any other
//   name is never replaced. Without a user file the result is the sanitised guest text.
// - `set_context` (the `docker.set_context` setting) makes "tamsider" the current context;
//   otherwise the user's current context stays.
// - The result is YAML with two-space indentation and keys in byte order. Merging the same
//   guest text again gives the same file.
//
// Errors: "parse new config: ...", "parse old config: ..." (YAML errors with line and column,
// "not a mapping", limits), "encode merged config: ...". ClusterAccessFromConfig: "context
// \"x\" not found", "cluster \"x\" not found", "no server", "bad certificate-authority-data",
// and so on (callers wrap them as "load kubeconfig: ...").
//
// Thread safety: pure functions.
#ifndef TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_KUBECONFIG_H_
#define TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_KUBECONFIG_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nlohmann/json.hpp"

namespace vodu::vnet::services::k8s {

// The product's name for the cluster, context and user it writes.
inline constexpr std::string_view kProductName = "tamsider";

// Limits on YAML input (the guest's text and the user's file).
inline constexpr size_t kMaxYamlBytes = 16 << 20;
inline constexpr int kMaxYamlDepth = 64;
inline constexpr size_t kMaxYamlNodes = 1 << 20;

// The first document of `text`; an empty text is null. Plain scalars resolve as kubectl's YAML
// reader resolves them (null, booleans including yes/no/on/off, decimal numbers); quoted ones
// and everything else are strings. Mapping keys are strings.
base::Result<nlohmann::json> ParseYaml(std::string_view text);

// Block YAML with two-space indentation; object keys in byte order; strings quoted wherever a
// YAML reader would otherwise take them for another type.
base::Result<std::string> EncodeYaml(const nlohmann::json& doc);

// See the file comment. `guest` must be a mapping or null.
base::Result<nlohmann::json> SanitizeGuestConfig(const nlohmann::json& guest);

// `fresh` is SanitizeGuestConfig's result; `user_text` the user's file (std::nullopt: there is
// none). Returns the text to write.
base::Result<std::string> MergeKubeconfig(const nlohmann::json& fresh,
                                          const std::optional<std::string>& user_text,
                                          bool set_context);

// How the service's API client reaches the cluster of `config`'s current context.
struct ClusterAccess {
  std::string server;  // "https://127.0.0.1:6443" (the host names the TLS peer)
  std::string ca_pem;  // certificate-authority-data, decoded; empty: system store
  bool insecure_skip_verify = false;
  std::string tls_server_name;  // overrides the server's host for the certificate check
  std::string cert_pem;         // client-certificate-data, decoded
  std::string key_pem;          // client-key-data, decoded
  std::string token;            // bearer token
};
base::Result<ClusterAccess> ClusterAccessFromConfig(const nlohmann::json& config);

}  // namespace vodu::vnet::services::k8s

#endif  // TAMS_VODU_VNET_SERVICES_HCONTROL_K8S_KUBECONFIG_H_
