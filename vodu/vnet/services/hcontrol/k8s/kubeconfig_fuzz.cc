// Feeds arbitrary text as the guest's kubeconfig through the whole merge into a fixed user
// file. Whatever the text: no crash, no unbounded work; when the merge succeeds, its output
// reads back, the user's entries are all there unchanged and first, the product's entries come
// last and carry no field that runs a program or reads a file; and every document that encodes
// reads back as the same document. The text read as a user's file gives cluster access or an
// error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vodu/vnet/services/hcontrol/k8s/kubeconfig.h"

namespace {

using nlohmann::json;
using vodu::vnet::services::k8s::ClusterAccessFromConfig;
using vodu::vnet::services::k8s::EncodeYaml;
using vodu::vnet::services::k8s::MergeKubeconfig;
using vodu::vnet::services::k8s::ParseYaml;
using vodu::vnet::services::k8s::SanitizeGuestConfig;

constexpr char kUser[] = R"(current-context: prod
clusters:
- {name: prod, cluster: {server: "https://k8s.example.test", certificate-authority-data: QUJD+default/=}}
contexts:
- {name: prod, context: {cluster: prod, user: admin, namespace: default}}
users:
- {name: admin, user: {token: "0123"}}
)";

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  base::Result<json> guest = ParseYaml(text);
  if (!guest) return 0;
  if (base::Result<std::string> enc = EncodeYaml(*guest)) {
    base::Result<json> back = ParseYaml(*enc);
    Check(back && *back == *guest);
  }
  if (base::Result<vodu::vnet::services::k8s::ClusterAccess> a = ClusterAccessFromConfig(*guest)) {
    Check(!a->server.empty());
  }
  base::Result<json> fresh = SanitizeGuestConfig(*guest);
  if (!fresh) return 0;
  base::Result<std::string> merged = MergeKubeconfig(*fresh, std::string(kUser), true);
  if (!merged) return 0;
  base::Result<json> doc = ParseYaml(*merged);
  base::Result<json> user = ParseYaml(kUser);
  Check(doc && user && doc->is_object());
  Check((*doc)["current-context"] == "tamsider");
  for (const char* list : {"clusters", "contexts", "users"}) {
    const json& l = (*doc)[list];
    Check(l.is_array() && l.size() >= 1 && l[0] == (*user)[list][0]);
    for (size_t i = 1; i < l.size(); ++i) Check(l[i]["name"] == "tamsider" && i + 1 == l.size());
  }
  const json& users = (*doc)["users"];
  if (users.size() == 2 && users[1].contains("user") && users[1]["user"].is_object()) {
    for (const char* f :
         {"exec", "auth-provider", "tokenFile", "client-certificate", "client-key"}) {
      Check(!users[1]["user"].contains(f));
    }
  }
  return 0;
}
