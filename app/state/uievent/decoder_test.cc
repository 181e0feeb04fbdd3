// The decoder over the manager's document stream: what it republishes, logs and counts.
#include "app/state/uievent/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vodu/testutil/testutil.h"

namespace app {
namespace {

using shell::uievents::DaemonManager;
using shell::uievents::UIDocument;

// A Kubernetes event with one pod created at 10:11:<seconds>.
std::string PodEvent(const std::string& seconds) {
  return R"({"k8s":{"stopped":false,"currentPods":[{"metadata":{"name":"web-0",)"
         R"("namespace":"default","uid":"u1","creationTimestamp":"2023-09-22T10:11:)" +
         seconds +
         R"(","labels":{"app_name":"web"}},"spec":{"nodeName":"tams"},)"
         R"("status":{"phase":"Running"}}]}})";
}

class Decoder : public ::testing::Test {
 protected:
  vodu::testutil::TempDir dir_;
  // Never subscribed to a bus: the test publishes the documents itself.
  DaemonManager dm_{{.voduExe = "/usr/bin/true", .exitFile = dir_.path() + "/vodu.exit"}};
  std::vector<std::string> log_;
  UIEventDecoder decoder_{dm_, [this](const std::string& l) { log_.push_back(l); }};
  std::vector<UIEvent> events_;
  std::vector<std::string> errors_;
  shell::uievents::Broadcast<UIEvent>::Subscription s1_ =
      decoder_.uiEvents.subscribe([this](const UIEvent& e) { events_.push_back(e); });
  shell::uievents::Broadcast<base::Error>::Subscription s2_ = decoder_.uiEventErrors.subscribe(
      [this](const base::Error& e) { errors_.push_back(e.message()); });
};

TEST_F(Decoder, DecodedDocumentsArePublishedAndBadOnesAreLoggedOnce) {
  struct Case {
    const char* what;
    std::string event;
    size_t events, errors;  // published for this document
  };
  const Case cases[] = {
      {"an empty object", "{}", 1, 0},
      {"snake-case keys", R"({"vodu":{"new_daemon_pid":77,"state_ready":true}})", 1, 0},
      {"not JSON", "this is not json", 0, 1},
      {"a pod with a whole-seconds date", PodEvent("12Z"), 1, 0},
      {"a fractional date", PodEvent("12.5Z"), 0, 1},
      {"vodu without stateReady", R"({"vodu":{"newDaemonPid":5}})", 0, 1},
      {"the next good one after bad ones", R"({"vodu":{"newDaemonPid":5,"stateReady":false}})", 1,
       0},
  };
  const std::string notification = "UIEvent{sender=:1.7, uid=1000, pid=77, event=n bytes}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t events = events_.size(), errors = errors_.size(), lines = log_.size();
    dm_.documents.send(UIDocument{notification, c.event});
    EXPECT_EQ(events_.size() - events, c.events);
    EXPECT_EQ(errors_.size() - errors, c.errors);
    ASSERT_EQ(log_.size() - lines, c.errors);
    if (c.errors) {
      const std::string& l = log_.back();
      EXPECT_EQ(l.rfind("Failed to decode notification " + notification + " - error = ", 0), 0u)
          << l;
      EXPECT_NE(l.find(errors_.back()), std::string::npos) << l;
      // The document itself is never logged.
      EXPECT_EQ(l.find(c.event), std::string::npos) << l;
    }
  }
  EXPECT_EQ(decoder_.counts().events, 4u);
  EXPECT_EQ(decoder_.counts().decodeErrors, 3u);
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[0], UIEvent{});
  ASSERT_TRUE(events_[1].vodu);
  EXPECT_EQ(events_[1].vodu->newDaemonPid, 77);
  EXPECT_TRUE(events_[1].vodu->stateReady);
  ASSERT_TRUE(events_[2].k8s && events_[2].k8s->currentPods);
  EXPECT_EQ(events_[2].k8s->currentPods->size(), 1u);
  ASSERT_TRUE(events_[3].vodu);
  EXPECT_FALSE(events_[3].vodu->stateReady);
  ASSERT_EQ(errors_.size(), 3u);
  EXPECT_NE(errors_[1].find("creationTimestamp"), std::string::npos) << errors_[1];
  EXPECT_NE(errors_[2].find("stateReady"), std::string::npos) << errors_[2];
}

TEST_F(Decoder, AGoneDecoderTakesNoMoreDocuments) {
  {
    std::vector<UIEvent> seen;
    UIEventDecoder second(dm_);
    auto s = second.uiEvents.subscribe([&](const UIEvent& e) { seen.push_back(e); });
    EXPECT_EQ(dm_.documents.subscriberCount(), 2u);
    dm_.documents.send(UIDocument{"n", "{}"});
    EXPECT_EQ(seen.size(), 1u);
  }
  EXPECT_EQ(dm_.documents.subscriberCount(), 1u);
  dm_.documents.send(UIDocument{"n", "{}"});
  EXPECT_EQ(events_.size(), 2u);
}

}  // namespace
}  // namespace app
