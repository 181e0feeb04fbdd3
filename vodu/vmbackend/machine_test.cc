#include "vodu/vmbackend/machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vodu::vmbackend {
namespace {

using namespace std::chrono_literals;

// A machine over the bridge that is created but never started: creation needs only a readable
// kernel file, so no hypervisor runs.
class BridgeMachineTest : public ::testing::Test {
 protected:
  BridgeMachineTest() {
    char dir[] = "/tmp/tams-bridge-machine-XXXXXX";
    dir_ = mkdtemp(dir);
    kernel_ = dir_ + "/kernel";
    std::ofstream(kernel_) << "not a kernel";
  }
  ~BridgeMachineTest() override {
    unlink(kernel_.c_str());
    rmdir(dir_.c_str());
  }

  std::shared_ptr<vzf::Machine> NewBridgeSide() {
    vzf::VzSpec spec;
    spec.Cpus = 1;
    spec.Memory = 128ull << 20;
    spec.Kernel = kernel_;
    spec.Vsock = true;
    auto created = vzf::Machine::NewMachine({}, spec);
    EXPECT_TRUE(created) << created.error().message();
    return created ? created->machine : nullptr;
  }

  std::string dir_;
  std::string kernel_;
};

TEST_F(BridgeMachineTest, StateQueueIsTheBridgesOwn) {
  std::shared_ptr<vzf::Machine> bridge_side = NewBridgeSide();
  ASSERT_NE(bridge_side, nullptr);
  std::shared_ptr<backend::VirtualMachine> vm = BridgeMachine::Wrap(bridge_side);
  // No relay between the two: the main loop reads the queue the native callback feeds.
  EXPECT_EQ(&vm->StateChan(), &bridge_side->StateChan());
  EXPECT_EQ(vm->StateChan().TryReceive().status, base::RecvStatus::kEmpty);  // creation: silent
}

TEST_F(BridgeMachineTest, AfterCloseEveryOperationAnswersTheOneClosedError) {
  std::shared_ptr<vzf::Machine> bridge_side = NewBridgeSide();
  ASSERT_NE(bridge_side, nullptr);
  std::shared_ptr<backend::VirtualMachine> vm = BridgeMachine::Wrap(bridge_side);
  vm->Close();
  vm->Close();
  struct Case {
    const char* name;
    base::Status st;
  };
  base::Result<base::UniqueFd> fd = vm->ConnectVsock(1024);
  const Case cases[] = {
      {"start", vm->Start()},
      {"stop", vm->Stop()},
      {"connect", fd ? base::Ok() : base::Status(fd.error())},
      {"bridge side", bridge_side->Start()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.st);
    EXPECT_TRUE(c.st.error().Is(backend::kErrMachineClosed));
    EXPECT_TRUE(c.st.error().Is(vzf::kErrMachineClosed));
    EXPECT_EQ(c.st.error().message(), "machine closed");
  }
  EXPECT_EQ(vm->StateChan().Receive(), std::nullopt);  // the reader sees the end
  // The native object ended: its deinit callback cleared the registration.
  for (int i = 0; i < 100 && bridge_side->handle() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bridge_side->handle(), 0u);
}

TEST_F(BridgeMachineTest, DroppingTheServiceMachineClosesTheBridgeSide) {
  std::shared_ptr<vzf::Machine> bridge_side = NewBridgeSide();
  ASSERT_NE(bridge_side, nullptr);
  BridgeMachine::Wrap(bridge_side).reset();
  base::Status st = bridge_side->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(backend::kErrMachineClosed));
}

}  // namespace
}  // namespace vodu::vmbackend
