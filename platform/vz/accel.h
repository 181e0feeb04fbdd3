// File: platform/vz/accel.h
//
// Which accelerator runs the machines of this process: KVM, or QEMU's software emulation (TCG).
//
// Some hosts have a /dev/kvm that opens and answers its first calls but cannot run a stock
// kernel (a paravirtual KVM inside another virtual machine): QEMU then spins at full load and the
// guest never prints a byte. So opening the device is only half of the test. A machine that starts
// under KVM watches its console; when the guest has printed nothing for the silence limit after it
// began to run, the machine ends that QEMU and starts the guest again under software emulation
// (platform/vz/machine.h). From then on every machine of the process starts under software
// emulation at once, and the handler set here is told once, with the reason.
//
//   platform::vz::SetAccelFallbackHandler([](const std::string& why) { ... });
//   platform::vz::AccelChoice c = platform::vz::ChooseAccel("/dev/kvm");
//   // c.kvm: start under KVM (and watch the console); else c.reason says why not
//
// Thread safety: every function may be called from any thread. The handler runs on the thread
// of the machine that fell back and must not block.
#ifndef TAMS_PLATFORM_VZ_ACCEL_H_
#define TAMS_PLATFORM_VZ_ACCEL_H_

#include <chrono>
#include <functional>
#include <string>

namespace platform::vz {

// How long a guest under KVM may stay silent on its console once it runs. A guest's first
// console line comes within a second under a working KVM; under software emulation it takes a
// few seconds, so a silence this long means that KVM cannot run it.
inline constexpr std::chrono::milliseconds kKvmSilenceLimit{5000};

struct AccelChoice {
  bool kvm = false;
  std::string reason;  // why not KVM (empty when kvm)
};

// KVM when `device` opens for reading and writing and no machine of this process has fallen
// back; software emulation otherwise.
AccelChoice ChooseAccel(const std::string& device);

// Records that KVM cannot run the guest (the machines of this process then use software
// emulation) and tells the handler, once per process.
void ReportKvmFallback(const std::string& reason);

// The reason of this process's fallback; empty when none happened.
std::string KvmFallbackReason();

// The function told of the fallback (nullptr removes it).
void SetAccelFallbackHandler(std::function<void(const std::string& reason)> handler);

// Forgets the fallback, so that a test starts as a new process would.
void ResetAccelForTesting();

}  // namespace platform::vz

#endif  // TAMS_PLATFORM_VZ_ACCEL_H_
