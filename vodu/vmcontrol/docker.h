// File: vodu/vmcontrol/docker.h
//
// What the control server needs of the Docker Engine API: one call with no result expected.
// A status in 200..299, or 304, is success; any other status is an error whose text is
// "[Docker] " followed by the engine's message.
//
//   TAMS_RETURN_IF_ERROR(docker.Call("POST", "/containers/" + Escape(id) + "/stop", nullptr));
//
// Paths are relative to the API version prefix, which the caller adds.
//
// Thread safety: implementations may be called from many threads at once.
#ifndef TAMS_VODU_VMCONTROL_DOCKER_H_
#define TAMS_VODU_VMCONTROL_DOCKER_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"

namespace vodu::vmcontrol {

class DockerCaller {
 public:
  virtual ~DockerCaller() = default;
  // `body` null: no body.
  virtual base::Status Call(const std::string& method, const std::string& path,
                            const nlohmann::json* body) = 0;
};

// A caller over the engine's unix socket `socket_path` ("http://docker/v1.43" + path), keeping
// at most one idle connection, closed after 1 s.
std::shared_ptr<DockerCaller> NewDockerSocketCaller(std::string socket_path);

// Percent-encodes one path segment (everything but unreserved characters), so that an id such
// as "c1?v=true" cannot change the endpoint or its options.
std::string EscapePathSegment(const std::string& s);
// The same for an image reference, keeping "/" (a reference names a repository path).
std::string EscapeImageRef(const std::string& s);

}  // namespace vodu::vmcontrol

#endif  // TAMS_VODU_VMCONTROL_DOCKER_H_
