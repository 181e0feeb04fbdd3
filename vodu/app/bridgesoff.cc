/*
 * Spots a refused bridge in the statuses that callers pass through it and sends one notice per
 * object, handing every status back unchanged.
 */
#include "vodu/app/bridgesoff.h"

#include "base/log.h"

namespace vodu::app {

std::string BridgesOffText(const std::string& helper) {
  return "This computer reaches containers and Linux machines by their addresses through network "
         "interfaces that only the privileged helper may make for this user. Install it with: "
         "pkexec " +
         helper + " install";
}

BridgesOffNotice::BridgesOffNotice(std::string helper, Notify notify)
    : helper_(std::move(helper)), notify_(std::move(notify)) {}

base::Status BridgesOffNotice::Note(base::Status st) {
  if (st || st.error().message().find("invalidAccess") == std::string::npos) return st;
  // Swapping the flag before sending lets just one of several concurrent refusals through; a
  // failed send is not tried again.
  if (said_.exchange(true)) return st;
  if (base::Status sent = notify_(kBridgesOffTitle, BridgesOffText(helper_)); !sent) {
    base::LogError("host bridges notification failed", {{"error", sent.error().message()}});
  }
  return st;
}

}  // namespace vodu::app
