// File: vodu/app/bridgesoff.h
//
// The notice that the host bridges are off. A bridge's TAP that nobody may make (the service has
// no CAP_NET_ADMIN and no privileged helper is installed and answering) fails with the tap
// layer's `invalidAccess`; the bridges then stay off, the bridge itself logs one line, and the
// user hears once per process how to get them: install the privileged helper.
//
//   BridgesOffNotice notice(helper_path, [](const std::string& title, const std::string& text) {
//     return guihelper::Notify(title, text, "", false, "");
//   });
//   base::Status st = notice.Note(net->CreateRadaMachineHostBridge());  // st passes through
//
// Any other outcome (success, another error) sends nothing.
//
// Thread safety: Note may be called from any thread; the notice is sent at most once.
#ifndef TAMS_VODU_APP_BRIDGESOFF_H_
#define TAMS_VODU_APP_BRIDGESOFF_H_

#include <atomic>
#include <functional>
#include <string>

#include "base/error.h"

namespace vodu::app {

inline constexpr char kBridgesOffTitle[] = "Containers and machines are not reachable by address";
// The notice's text, naming the command that installs `helper`.
std::string BridgesOffText(const std::string& helper);

class BridgesOffNotice {
 public:
  using Notify = std::function<base::Status(const std::string& title, const std::string& text)>;
  BridgesOffNotice(std::string helper, Notify notify);

  // Returns `st`; the first `invalidAccess` sends the notice.
  base::Status Note(base::Status st);

 private:
  const std::string helper_;
  const Notify notify_;
  std::atomic<bool> said_{false};
};

}  // namespace vodu::app

#endif  // TAMS_VODU_APP_BRIDGESOFF_H_
