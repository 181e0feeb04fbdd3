/*
 * Passes native change notifications to process-wide queues. The two settings callbacks only
 * signal that something changed, while the file event callback hands over the bytes themselves.
 */
#include "vodu/vzf/callbacks.h"

#include "base/log.h"
#include "vodu/vzf/native/bridge.h"

namespace vodu::vzf {

base::Queue<base::Token>& SwextProxyChangesChan() {
  // Never deleted, so a callback arriving during process exit still finds a live queue.
  static auto* q = new base::Queue<base::Token>(1);
  return *q;
}
base::Queue<base::Token>& SwextNetPathChangesChan() {
  static auto* q = new base::Queue<base::Token>(1);
  return *q;
}
base::Queue<std::string>& SwextFseventsKrpcEventsChan() {
  static auto* q = new base::Queue<std::string>(0);
  return *q;
}

}  // namespace vodu::vzf

extern "C" void swext_proxy_cb_changed(void) {
  base::LogDebug("sys proxy settings changed");
  (void)vodu::vzf::SwextProxyChangesChan().TrySend(base::Token{});
}

extern "C" void swext_net_cb_path_changed(void) {
  base::LogDebug("sys net path changed");
  (void)vodu::vzf::SwextNetPathChangesChan().TrySend(base::Token{});
}

extern "C" void swext_fsevents_cb_krpc_events(const uint8_t* buf, size_t len) {
  // Built with an explicit length, so zero bytes inside the batch survive, and copied, so the
  // queue never refers to buf.
  std::string batch(reinterpret_cast<const char*>(buf), len);
  (void)vodu::vzf::SwextFseventsKrpcEventsChan().Send(std::move(batch));
}
