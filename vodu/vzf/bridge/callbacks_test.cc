#include "vodu/vzf/bridge/callbacks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "vodu/vzf/bridge/bridge.h"

namespace vodu::vzf::bridge {
namespace {

using namespace std::chrono_literals;
using platform::vz::State;

// Receives until `until` arrives, the queue ends or nothing comes for 5 s.
std::vector<int> Drain(base::Queue<State>& q, State until) {
  std::vector<int> seen;
  while (true) {
    auto r = q.ReceiveFor(5s);
    if (r.status != base::RecvStatus::kOk) break;
    seen.push_back(static_cast<int>(*r.value));
    if (*r.value == until) break;
  }
  return seen;
}

// Waits until nothing but the test holds `events` (the delivery task has ended).
bool OnlyOwner(const std::shared_ptr<MachineEvents>& events) {
  for (int i = 0; i < 500 && events.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  return events.use_count() == 1;
}

TEST(MachineEventsTest, StatesReportedWhileNobodyReadsArriveAllAndInOrder) {
  struct Case {
    const char* name;
    std::vector<int> reported;
  };
  const Case cases[] = {
      {"one", {4}},
      {"start and stop", {4, 1, 7, 0}},
      {"pause and resume", {4, 1, 5, 2, 6, 1, 7, 0}},
      {"error", {4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = std::make_shared<MachineEvents>();
    uintptr_t h = RegisterMachine(events);
    // The callback must return at once although the queue holds only one state.
    for (int s : c.reported) govzf_event_Machine_onStateChange(h, s);
    EXPECT_EQ(Drain(events->states(), static_cast<State>(c.reported.back())), c.reported);
    EXPECT_EQ(events->states().TryReceive().status, base::RecvStatus::kEmpty);
    govzf_event_Machine_deinit(h);
    EXPECT_TRUE(OnlyOwner(events));
  }
}

TEST(MachineEventsTest, ClosingTheQueueEndsAWaitingDelivery) {
  auto events = std::make_shared<MachineEvents>();
  uintptr_t h = RegisterMachine(events);
  govzf_event_Machine_onStateChange(h, 4);
  govzf_event_Machine_onStateChange(h, 1);
  govzf_event_Machine_onStateChange(h, 7);
  auto first = events->states().ReceiveFor(5s);
  ASSERT_EQ(first.status, base::RecvStatus::kOk);
  EXPECT_EQ(*first.value, State::kStarting);
  events->CloseStates();
  // The delivery task gives up the states it could not place and ends.
  EXPECT_TRUE(OnlyOwner(events));
  while (events->states().TryReceive().status == base::RecvStatus::kOk) {
  }
  EXPECT_EQ(events->states().Receive(), std::nullopt);
  // A state reported after the close is dropped, and its delivery ends as well.
  govzf_event_Machine_onStateChange(h, 0);
  EXPECT_TRUE(OnlyOwner(events));
  govzf_event_Machine_deinit(h);
}

TEST(MachineEventsTest, HandlesAreDistinctAndDeinitClearsThem) {
  auto a = std::make_shared<MachineEvents>();
  auto b = std::make_shared<MachineEvents>();
  EXPECT_EQ(a->handle(), 0u);
  uintptr_t ha = RegisterMachine(a);
  uintptr_t hb = RegisterMachine(b);
  EXPECT_NE(ha, 0u);
  EXPECT_NE(hb, 0u);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(a->handle(), ha);
  govzf_event_Machine_deinit(ha);
  EXPECT_EQ(a->handle(), 0u);
  EXPECT_EQ(b->handle(), hb);  // the other machine keeps its registration
  govzf_event_Machine_onStateChange(hb, 4);
  EXPECT_EQ(Drain(b->states(), State::kStarting), std::vector<int>{4});
  UnregisterMachine(hb);  // as after a failed creation
  EXPECT_EQ(b->handle(), 0u);
}

TEST(MachineEventsTest, CallbacksForAMachineThatIsGoneAreDropped) {
  auto events = std::make_shared<MachineEvents>();
  uintptr_t h = RegisterMachine(events);
  events.reset();
  govzf_event_Machine_onStateChange(h, 4);  // nothing to deliver to: dropped
  govzf_event_Machine_deinit(h);            // the registration still ends
}

TEST(MachineEventsDeathTest, CallbackForAnUnknownHandleAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto events = std::make_shared<MachineEvents>();
  uintptr_t h = RegisterMachine(events);
  govzf_event_Machine_deinit(h);
  EXPECT_DEATH(govzf_event_Machine_onStateChange(h, 1), "state callback for unknown handle");
  EXPECT_DEATH(govzf_event_Machine_deinit(h), "deinit callback for unknown handle");
  auto failed = std::make_shared<MachineEvents>();
  uintptr_t hf = RegisterMachine(failed);
  UnregisterMachine(hf);
  EXPECT_DEATH(govzf_event_Machine_onStateChange(hf, 4), "unknown handle");
}

TEST(ServiceCallbacksTest, ChangeTokensCollapseAndBatchesAreHandedOver) {
  while (SwextProxyChangesChan().TryReceive().status == base::RecvStatus::kOk) {
  }
  while (SwextNetPathChangesChan().TryReceive().status == base::RecvStatus::kOk) {
  }
  swext_proxy_cb_changed();
  swext_proxy_cb_changed();
  swext_net_cb_path_changed();
  EXPECT_EQ(SwextProxyChangesChan().TryReceive().status, base::RecvStatus::kOk);
  EXPECT_EQ(SwextProxyChangesChan().TryReceive().status, base::RecvStatus::kEmpty);
  EXPECT_EQ(SwextNetPathChangesChan().TryReceive().status, base::RecvStatus::kOk);
  EXPECT_EQ(SwextNetPathChangesChan().TryReceive().status, base::RecvStatus::kEmpty);

  const uint8_t batch[] = {0, 1, 2, 0xff};
  std::thread sender([&] { swext_fsevents_cb_krpc_events(batch, sizeof batch); });
  auto got = SwextFseventsKrpcEventsChan().ReceiveFor(5s);
  sender.join();
  ASSERT_EQ(got.status, base::RecvStatus::kOk);
  EXPECT_EQ(*got.value, std::string("\0\1\2\xff", 4));
}

// With no forwarder receiving, a batch is dropped after a short wait rather than holding the
// platform's file-event queue for good; while a forwarder runs, the callback waits for it.
TEST(ServiceCallbacksTest, FileEventBatchesWithoutReceiverAreDropped) {
  const uint8_t batch[] = {7};
  const uint64_t dropped = FseventsDroppedBatches();
  const auto t0 = std::chrono::steady_clock::now();
  swext_fsevents_cb_krpc_events(batch, sizeof batch);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, kFseventsUnattendedWait);
  EXPECT_LT(waited, kFseventsUnattendedWait + 2s);
  EXPECT_EQ(FseventsDroppedBatches(), dropped + 1);
  EXPECT_EQ(SwextFseventsKrpcEventsChan().TryReceive().status, base::RecvStatus::kEmpty);

  // A registered receiver that is busy for longer than the unattended wait still gets it.
  std::string got;
  {
    FseventsReceiver receiving;
    std::thread sender([&] { swext_fsevents_cb_krpc_events(batch, sizeof batch); });
    std::this_thread::sleep_for(kFseventsUnattendedWait + 500ms);
    auto r = SwextFseventsKrpcEventsChan().ReceiveFor(5s);
    sender.join();
    ASSERT_EQ(r.status, base::RecvStatus::kOk);
    got = *r.value;
  }
  EXPECT_EQ(got, std::string("\x07"));
  EXPECT_EQ(FseventsDroppedBatches(), dropped + 1);

  // A receiver that goes away while the callback waits releases it.
  std::optional<FseventsReceiver> receiving;
  receiving.emplace();
  std::thread sender([&] { swext_fsevents_cb_krpc_events(batch, sizeof batch); });
  std::this_thread::sleep_for(300ms);
  receiving.reset();
  sender.join();
  EXPECT_EQ(FseventsDroppedBatches(), dropped + 2);
}

}  // namespace
}  // namespace vodu::vzf::bridge
