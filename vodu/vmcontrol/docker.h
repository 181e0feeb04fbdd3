// File: vodu/vmcontrol/docker.h
//
// What the control server needs of the Docker Engine API: one call with no result expected.
// A status in 200..299, or 304, is success; any other status is an error whose text is
// "[Docker] " followed by the engine's message.
//
//   TAMS_ASSIGN_OR_RETURN(std::string id, ContainerPathSegment(req.id));
//   TAMS_RETURN_IF_ERROR(docker.Call("POST", "/containers/" + id + "/stop", nullptr));
//
// Paths are relative to the API version prefix, which the caller adds. The service's caller
// goes through the engine client of vodu/dockerclient, so it speaks the API version the engine
// answers with (1.43, or the engine's own when that is older) like every other Docker call.
//
// Thread safety: implementations may be called from many threads at once.
#ifndef TAMS_VODU_VMCONTROL_DOCKER_H_
#define TAMS_VODU_VMCONTROL_DOCKER_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vodu::vmcontrol {

class DockerCaller {
 public:
  virtual ~DockerCaller() = default;
  // `body` null: no body. The answer's body is read to its end and dropped.
  virtual base::Status Call(const std::string& method, const std::string& path,
                            const nlohmann::json* body) = 0;
};

// A caller over the engine's unix socket `socket_path`: the service's engine client (one idle
// connection kept for 1 s, API version negotiated with the engine's "/_ping").
std::shared_ptr<DockerCaller> NewDockerSocketCaller(std::string socket_path);

// One path segment for a container id or a volume name: percent-encoded so that "?", "#", "%"
// or "/" inside it cannot change the endpoint or its options. An empty name, ".", ".." and a
// name with such a "/"-separated part are refused (kInvalidArgument).
base::Result<std::string> ContainerPathSegment(std::string_view id);
// The same for an image reference, keeping its "/" separators (a reference names a repository
// path: "ghcr.io/o/app:1.0"); every part is escaped on its own, and empty, "." and ".." parts
// are refused.
base::Result<std::string> ImagePath(std::string_view ref);

}  // namespace vodu::vmcontrol

#endif  // TAMS_VODU_VMCONTROL_DOCKER_H_
