// File: privhelper/phclient/phclient_fake.h
//
// A scripted helper for tests of the client and its users: each send takes the next answer,
// each install the next outcome, and `events` lists what happened in order.
#ifndef TAMS_PRIVHELPER_PHCLIENT_PHCLIENT_FAKE_H_
#define TAMS_PRIVHELPER_PHCLIENT_PHCLIENT_FAKE_H_

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "privhelper/phclient/phclient.h"

namespace privhelper::phclient {

struct Fake {
  std::deque<base::Status> answers;
  std::vector<std::string> events;
  std::vector<std::optional<nlohmann::json>> payloads;
  bool installed = false;
  std::deque<base::Status> installs;
  int64_t count = 0;

  PHClientDeps Deps() {
    PHClientDeps d;
    d.send = [this](const wire::Route& r, std::optional<nlohmann::json> p) -> base::Status {
      events.push_back("send " + r.path);
      payloads.push_back(std::move(p));
      if (answers.empty()) return base::Ok();
      base::Status st = answers.front();
      answers.pop_front();
      return st;
    };
    d.check_installed = [this] {
      events.push_back("check");
      return installed;
    };
    d.install = [this](const std::string& reason) -> base::Status {
      events.push_back("install " + reason);
      if (installs.empty()) return base::Ok();
      base::Status st = installs.front();
      installs.pop_front();
      return st;
    };
    d.read_dismiss_count = [this] { return count; };
    d.write_dismiss_count = [this](int64_t v) { count = v; };
    d.log = [this](const std::string& l) { events.push_back("log " + l); };
    d.helper_bundle_path = "/opt/tamsider/bin/tamsider-privhelper";
    return d;
  }
};

}  // namespace privhelper::phclient

#endif  // TAMS_PRIVHELPER_PHCLIENT_PHCLIENT_FAKE_H_
