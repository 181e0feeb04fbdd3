// File: vodu/vmcontrol/hostsetup.h
//
// Host setup as the control server drives it: the setup run that the application asks for
// (`StartSetup`), its completion without the application, the Docker context, and whether the
// user's SSH configuration can be written.
//
// Thread safety: the server serialises DoHostSetup and CompleteSetupCli; the others may run at
// any time.
#ifndef TAMS_VODU_VMCONTROL_HOSTSETUP_H_
#define TAMS_VODU_VMCONTROL_HOSTSETUP_H_

#include <memory>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "vodu/userenv/userenv.h"

namespace vodu::vmcontrol {

class HostSetup {
 public:
  virtual ~HostSetup() = default;
  // Returns the SetupInfo record.
  virtual base::Result<nlohmann::json> DoHostSetup(const userenv::UserDetails& user) = 0;
  virtual base::Status CompleteSetupCli(const nlohmann::json& info) = 0;
  virtual base::Status SetupDockerContext() = 0;
  virtual bool IsSshConfigWritable() = 0;
};

// The host setup of a build that has none: setup and the Docker context answer
// "host setup is not available in this build"; the SSH check answers from the file system.
std::shared_ptr<HostSetup> NewUnavailableHostSetup(std::string user_ssh_dir = "");

}  // namespace vodu::vmcontrol

#endif  // TAMS_VODU_VMCONTROL_HOSTSETUP_H_
