#include "vodu/vmcontrol/docker.h"

#include "vodu/dockerclient/client.h"

namespace vodu::vmcontrol {
namespace {

class SocketCaller : public DockerCaller {
 public:
  explicit SocketCaller(std::string socket_path)
      : client_(dockerclient::Client::NewServiceClient(std::move(socket_path))) {}

  base::Status Call(const std::string& method, const std::string& path,
                    const nlohmann::json* body) override {
    return client_->CallDiscard(method, path,
                                body ? dockerclient::Body::RawJson(*body) : dockerclient::Body());
  }

 private:
  std::unique_ptr<dockerclient::Client> client_;
};

}  // namespace

std::shared_ptr<DockerCaller> NewDockerSocketCaller(std::string socket_path) {
  return std::make_shared<SocketCaller>(std::move(socket_path));
}

base::Result<std::string> ContainerPathSegment(std::string_view id) {
  return dockerclient::PathSegment(id);
}

base::Result<std::string> ImagePath(std::string_view ref) {
  if (ref.empty()) return dockerclient::PathSegment(ref);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = ref.find('/', start);
    std::string_view part =
        ref.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty()) {
      return base::Error(base::ErrorKind::kInvalidArgument,
                         "empty part in image reference \"" + std::string(ref) + "\"");
    }
    TAMS_ASSIGN_OR_RETURN(std::string seg, dockerclient::PathSegment(part));
    out += seg;
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

}  // namespace vodu::vmcontrol
