#include "vodu/vmcontrol/hostsetup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vodu/syssetup/syssetup.h"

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
  bool IsSshConfigWritable() override { return syssetup::IsSshConfigWritable(); }

 private:
  std::string ssh_dir_;
};

}  // namespace

std::shared_ptr<HostSetup> NewUnavailableHostSetup(std::string user_ssh_dir) {
  return std::make_shared<UnavailableHostSetup>(std::move(user_ssh_dir));
}

}  // namespace vodu::vmcontrol
