// File: vodu/vclient/vclient.h
//
// The client of the guest agent's HTTP interface (guest TCP port 103): graceful shutdown, wake
// reports, and the disk-statistics check-in that runs every 128 s and whenever the console
// monitor asks for a health check.
//
//   vodu::vclient::Options o;
//   o.dial = ...;                       // a connection to the guest's port 103, whatever the URL
//   o.data_img = data_dir + "/data.img";
//   o.health = health_queue;
//   TAMS_ASSIGN_OR_RETURN(auto vc, vodu::vclient::VClient::New(std::move(o)));
//   TAMS_RETURN_IF_ERROR(vc->Shutdown());      // POST http://vcontrol/sys/shutdown, body null
//
// Errors: a status outside 200-299 reads "[vc] <body> (<status line>)"; an unreadable error body
// "read error body: <cause> (<status line>)"; a bad reply "decode resp: <cause>". Every request
// is limited to `timeout` (60 s) as a whole.
//
// Thread safety: Post, Shutdown and DoCheckin may be called from several tasks at once (the
// HTTP client is shared). Check-ins themselves run one at a time. Close ends the background loop
// and may be called more than once.
#ifndef TAMS_VODU_VCLIENT_VCLIENT_H_
#define TAMS_VODU_VCLIENT_VCLIENT_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/http/client.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task.h"
#include "vodu/backend/machine.h"

namespace vodu::vclient {

struct DiskReportStats {
  uint64_t HostFsSize = 0;
  uint64_t HostFsFree = 0;
  uint64_t DataImgSize = 0;
  bool operator==(const DiskReportStats&) const = default;
};

struct Options {
  base::http::Dialer dial;
  std::string data_img;
  std::shared_ptr<base::Queue<bool>> health;  // tokens ask for a check-in now
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Idle connections kept for reuse. A transport on which the guest's closing of a connection
  // is not seen needs 0: a virtio-serial port, whose guest-side close QEMU does not pass on to
  // the host's socket.
  int max_idle_conns = 3;
  std::chrono::milliseconds checkin_interval{std::chrono::seconds(128)};
  // Power events (from the sleep/wake monitor); may be null.
  std::shared_ptr<base::Queue<bool>> sleep_events;
  std::shared_ptr<base::Queue<bool>> wake_events;
  // The sleep/wake monitor's asleep flag (vclient::Asleep): check-ins do nothing while it is
  // set. Null: never asleep.
  std::function<bool()> asleep;
};

class VClient : public backend::GuestAgent, public std::enable_shared_from_this<VClient> {
 public:
  // Opens data.img read-only (its open error is returned unchanged).
  static base::Result<std::shared_ptr<VClient>> New(Options o);
  ~VClient() override;

  base::Status Post(std::string_view path, const nlohmann::json* body, nlohmann::json* result);
  base::Status Post(std::string_view path) override { return Post(path, nullptr, nullptr); }
  base::Result<std::unique_ptr<base::http::Response>> Get(std::string_view path);
  base::Status Shutdown() { return Post("sys/shutdown"); }
  base::Status DoCheckin();
  base::Status StartBackground();
  void Close();

 private:
  explicit VClient(Options o, base::UniqueFd data_fd);
  void Loop();

  const Options opts_;
  const base::UniqueFd data_fd_;
  base::http::Client http_;
  base::Mutex checkin_mu_;  // one check-in at a time
  DiskReportStats last_ TAMS_GUARDED_BY(checkin_mu_);
  base::Queue<bool> stop_{0};
  base::Task loop_;
  std::atomic<bool> closed_{false};
};

}  // namespace vodu::vclient

#endif  // TAMS_VODU_VCLIENT_VCLIENT_H_
