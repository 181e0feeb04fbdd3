// tams-vmaccel: tells scripts which accelerator the machines of this host use, by the rule the
// service follows (platform/vz/accel.h): KVM when /dev/kvm opens and a guest booted under it
// prints on its console within the silence limit, software emulation otherwise.
//
//   tams-vmaccel KERNEL [INITRD]
//
// boots KERNEL (with INITRD, or "KERNEL.initrd" when it exists) as a small machine with a console
// until its first console byte or its fallback, then ends it. Prints "kvm" or "tcg" on standard
// output; for "tcg", the reason on standard error. Exits 0 once it could tell, 2 on bad usage.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/fd.h"
#include "platform/vz/accel.h"
#include "platform/vz/machine.h"

namespace {

using platform::vz::Machine;
using Clock = std::chrono::steady_clock;

int Answer(bool kvm, const std::string& reason) {
  printf("%s\n", kvm ? "kvm" : "tcg");
  if (!kvm && !reason.empty()) fprintf(stderr, "tams-vmaccel: %s\n", reason.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: tams-vmaccel KERNEL [INITRD]\n");
    return 2;
  }
  platform::vz::AccelChoice choice = platform::vz::ChooseAccel("/dev/kvm");
  if (!choice.kvm) return Answer(false, choice.reason);

  int con[2];
  if (pipe2(con, O_CLOEXEC) != 0) return Answer(false, "console pipe: cannot create");
  base::UniqueFd con_read(con[0]), con_write(con[1]);
  base::UniqueFd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));

  platform::vz::MachineConfig config;
  config.kernel = argv[1];
  if (argc == 3) config.initrd = argv[2];
  config.cmdline = "console=hvc0 quiet panic=-1";
  config.memory_bytes = 256ull << 20;
  config.console_in = devnull.get();
  config.console_out = con_write.get();
  auto machine = Machine::Create(std::move(config), nullptr);
  if (!machine) {
    fprintf(stderr, "tams-vmaccel: %s\n", machine.error().message().c_str());
    return 2;
  }
  (*machine)->Start([](base::Status) {});

  // The guest's first byte proves KVM; the machine's own fallback disproves it.
  const auto end = Clock::now() + platform::vz::kKvmSilenceLimit + std::chrono::seconds(20);
  while (Clock::now() < end) {
    pollfd p{con_read.get(), POLLIN, 0};
    if (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      char c;
      if (read(con_read.get(), &c, 1) == 1 && (*machine)->kvm()) return Answer(true, "");
    }
    std::string why = platform::vz::KvmFallbackReason();
    if (!why.empty()) return Answer(false, why);
    platform::vz::State s = (*machine)->state();
    if (s == platform::vz::State::kError || s == platform::vz::State::kStopped) {
      return Answer(false, "the guest ended under KVM before it printed");
    }
  }
  return Answer(false, "no answer from the guest under KVM");
}
