// A machine destroyed from inside its own callbacks, driven by a stand-in for QEMU (a shell script
// that speaks just enough QMP), so that no guest is needed. Under AddressSanitizer a machine that
// is still touched after its callback has freed it fails here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/task.h"
#include "platform/vz/machine.h"
#include "tests/support/wait.h"

namespace platform::vz {
namespace {

using namespace std::chrono_literals;
using tests::support::Eventually;

// The stand-in's behaviour.
enum class Fake {
  kExit,  // exits with status 1 at once
  kQmp,   // greets, answers every command, and reports RESUME, STOP and SHUTDOWN as QEMU does
};

std::string FakeScript(Fake mode, const std::string& pid_file) {
  std::string s = "#!/bin/sh\necho $$ > '" + pid_file + "'\n";
  if (mode == Fake::kExit) return s + "exit 1\n";
  return s + R"(printf '%s\n' '{"QMP": {"version": {}, "capabilities": []}}' >&3
while IFS= read -r line <&3; do
  id=$(printf '%s' "$line" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
  printf '{"return": {}, "id": %s}\n' "$id" >&3
  case $line in
    *'"cont"'*) printf '%s\n' '{"event": "RESUME", "data": {}}' >&3 ;;
    *'"stop"'*) printf '%s\n' '{"event": "STOP", "data": {}}' >&3 ;;
    *'"quit"'*) printf '%s\n' '{"event": "SHUTDOWN", "data": {"guest": false}}' >&3; exit 0 ;;
  esac
done
)";
}

// Where the owner lets go of the machine.
enum class DestroyAt {
  kStateStarting,  // state callback, "starting" (inside the start request)
  kStateRunning,   // state callback, "running" (inside a QMP event, before the start completes)
  kStateError,     // state callback, "error" (inside the handling of QEMU's exit)
  kStartDone,      // the start completion
  kStopDone,       // the stop completion (inside the handling of QEMU's exit)
};

// What the callbacks saw; shared with them, so that it outlives the machine's thread.
struct Record {
  std::mutex mu;
  std::unique_ptr<Machine> machine;
  bool destroyed = false;
  int after_destroy = 0;  // callbacks that ran after the destroying one had returned
  bool running = false;
};

// Lets go of the machine from inside a callback.
void DestroyFromCallback(Record& r) {
  std::unique_ptr<Machine> doomed;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    doomed = std::move(r.machine);
  }
  ASSERT_NE(doomed, nullptr);
  doomed.reset();
  std::lock_guard<std::mutex> lock(r.mu);
  r.destroyed = true;
}

// Counts a callback; true when it is the one that destroys the machine.
bool Note(Record& r, bool destroy_here) {
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.destroyed) {
    ++r.after_destroy;
    return false;
  }
  return destroy_here && r.machine != nullptr;
}

bool Gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

class MachineLifetimeTest : public ::testing::Test {
 protected:
  MachineLifetimeTest()
      : dir_(std::filesystem::temp_directory_path() / ("vz-lifetime-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "kernel") << "not a kernel: the stand-in never reads it\n";
  }
  ~MachineLifetimeTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A stand-in QEMU of `mode` that writes its pid to `pid_file`.
  std::string WriteFake(Fake mode, const std::string& pid_file) {
    std::string path = (dir_ / "fake-qemu").string();
    std::ofstream(path) << FakeScript(mode, pid_file);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  const std::filesystem::path dir_;
};

// The live machine loop tasks.
int LoopTasks() {
  int n = 0;
  for (const base::TaskInfo& t : base::ListTasks()) {
    if (t.name == "machine loop" && t.area == "platform/vz") n++;
  }
  return n;
}

TEST_F(MachineLifetimeTest, DestroyedFromItsOwnCallback) {
  struct Case {
    const char* name;
    Fake fake;
    DestroyAt at;
    bool spawns;  // whether the stand-in gets started at all
  };
  const Case cases[] = {
      {"state starting", Fake::kQmp, DestroyAt::kStateStarting, false},
      {"state running", Fake::kQmp, DestroyAt::kStateRunning, true},
      {"state error", Fake::kExit, DestroyAt::kStateError, true},
      {"start completion", Fake::kQmp, DestroyAt::kStartDone, true},
      {"stop completion", Fake::kQmp, DestroyAt::kStopDone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid_file = (dir_ / "pid").string();
    std::filesystem::remove(pid_file);
    auto record = std::make_shared<Record>();

    MachineConfig config;
    config.qemu = WriteFake(c.fake, pid_file);
    config.kernel = (dir_ / "kernel").string();
    // A serial socket port makes the machine create a private directory of its own, which it
    // removes when it is freed: the sign that the object really went.
    config.vsock = VsockMode::kSerial;
    config.serial_vsock_ports = {1024};
    const DestroyAt at = c.at;
    auto created = Machine::Create(std::move(config), [record, at](State s) {
      bool destroy = (at == DestroyAt::kStateStarting && s == State::kStarting) ||
                     (at == DestroyAt::kStateRunning && s == State::kRunning) ||
                     (at == DestroyAt::kStateError && s == State::kError);
      if (Note(*record, destroy)) DestroyFromCallback(*record);
    });
    ASSERT_TRUE(created) << created.error().message();
    // The machine's loop is a task that the stop-deadlock report lists by name and area.
    EXPECT_EQ(LoopTasks(), 1);
    std::string runtime_dir;
    for (const std::string& arg : (*created)->argv()) {
      auto at_path = arg.find("path=");
      if (at_path != std::string::npos) {
        runtime_dir = std::filesystem::path(arg.substr(at_path + 5)).parent_path().string();
      }
    }
    ASSERT_FALSE(runtime_dir.empty());
    ASSERT_TRUE(std::filesystem::is_directory(runtime_dir));

    {
      std::lock_guard<std::mutex> lock(record->mu);
      record->machine = std::move(*created);
      record->machine->Start([record, at](base::Status st) {
        bool destroy = at == DestroyAt::kStartDone;
        if (Note(*record, destroy)) {
          EXPECT_TRUE(st) << st.error().message();
          DestroyFromCallback(*record);
          return;
        }
        std::lock_guard<std::mutex> lock(record->mu);
        record->running = static_cast<bool>(st);
      });
    }
    if (at == DestroyAt::kStopDone) {
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(record->mu);
        return record->running;
      }));
      std::lock_guard<std::mutex> lock(record->mu);
      record->machine->Stop([record](base::Status st) {
        EXPECT_TRUE(st) << st.error().message();
        if (Note(*record, true)) DestroyFromCallback(*record);
      });
    }

    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(record->mu);
      return record->destroyed;
    })) << "the destroying callback never ran";
    if (c.spawns) {
      ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(pid_file); }));
      pid_t pid = 0;
      std::ifstream(pid_file) >> pid;
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << "the stand-in was never reaped";
    } else {
      EXPECT_FALSE(std::filesystem::exists(pid_file)) << "started although destroyed first";
    }
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(runtime_dir); }))
        << "the machine was never freed";
    // The loop that deleted its own machine has left the task registry too.
    EXPECT_TRUE(Eventually([] { return LoopTasks() == 0; })) << "the loop task never ended";
    std::lock_guard<std::mutex> lock(record->mu);
    EXPECT_EQ(record->after_destroy, 0) << "callbacks ran after the machine was destroyed";
  }
}

}  // namespace
}  // namespace platform::vz
