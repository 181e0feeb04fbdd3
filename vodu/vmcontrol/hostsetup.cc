#include "vodu/vmcontrol/hostsetup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vodu::vmcontrol {
namespace {

constexpr base::ErrorTag kErrNoHostSetup{"host setup is not available in this build",
                                         base::ErrorKind::kUnimplemented};

class UnavailableHostSetup : public HostSetup {
 public:
  explicit UnavailableHostSetup(std::string ssh_dir) : ssh_dir_(std::move(ssh_dir)) {}

  base::Result<nlohmann::json> DoHostSetup(const userenv::UserDetails&) override {
    return base::Error(kErrNoHostSetup);
  }
  base::Status CompleteSetupCli(const nlohmann::json&) override {
    return base::Error(kErrNoHostSetup);
  }
  base::Status SetupDockerContext() override { return base::Error(kErrNoHostSetup); }

  // Whether "config" in the SSH directory can be written: open for writing without creating;
  // a missing file counts as writable when the directory has any write bit.
  bool IsSshConfigWritable() override {
    mkdir(ssh_dir_.c_str(), 0700);
    std::string path = ssh_dir_ + "/config";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (errno == ENOENT) {
      struct stat st;
      if (stat(ssh_dir_.c_str(), &st) != 0) return false;
      return (st.st_mode & 0222) != 0;
    }
    return false;
  }

 private:
  std::string ssh_dir_;
};

}  // namespace

std::shared_ptr<HostSetup> NewUnavailableHostSetup(std::string user_ssh_dir) {
  return std::make_shared<UnavailableHostSetup>(std::move(user_ssh_dir));
}

}  // namespace vodu::vmcontrol
