// vm-boot: boots the test guest through the bridge's C entries, several times, and reports
//   start_to_running_s   Start() called until the machine reports running (QEMU up, QMP ready)
//   boot_to_console_s    Start() called until the guest's "CONSOLE-READY" line on the console
//   guest_uptime_s       the guest kernel's own uptime at that line (kernel + initramfs)
//   stop_s               Stop() until the machine reports stopped
// as medians over the runs (default 3). Usage: vm_boot GUEST_DIR [RUNS]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "vodu/vzf/machine.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: vm_boot GUEST_DIR [RUNS]\n");
    return 2;
  }
  std::string kernel = std::string(argv[1]) + "/kernel";
  int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
  std::vector<double> running, console, uptime, stop;
  for (int i = 0; i < runs; ++i) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 1;
    base::UniqueFd read_end(p[0]);
    // The machine keeps the console's input and the pipe's write end, and closes them.
    std::vector<base::UniqueFd> files;
    files.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    files.emplace_back(p[1]);
    const int in = files[0].get();
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    Clock::time_point ready_at{};
    std::thread reader([&] {
      char buf[4096];
      ssize_t r;
      while ((r = read(read_end.get(), buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mu);
        text.append(buf, static_cast<size_t>(r));
        if (ready_at == Clock::time_point{} && text.find("CONSOLE-READY") != std::string::npos) {
          ready_at = Clock::now();
          cv.notify_all();
        }
      }
    });
    vodu::vzf::VzSpec s;
    s.Cpus = 1;
    s.Memory = 256ull << 20;
    s.Kernel = kernel;
    s.Cmdline = "console=hvc0 quiet";
    s.Console = vodu::vzf::ConsoleSpec{in, p[1]};
    s.Vsock = true;
    auto created = vodu::vzf::Machine::NewMachine(std::move(files), s);
    if (!created) {
      fprintf(stderr, "create: %s\n", created.error().message().c_str());
      return 1;
    }
    auto m = created->machine;
    Clock::time_point t0 = Clock::now();
    if (auto st = m->Start(); !st) {
      fprintf(stderr, "start: %s\n", st.error().message().c_str());
      return 1;
    }
    Clock::time_point t1 = Clock::now();
    {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(120),
                       [&] { return ready_at != Clock::time_point{}; })) {
        fprintf(stderr, "no console-ready line\n");
        return 1;
      }
    }
    double up = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      size_t pos = text.find("CONSOLE-READY");
      up = atof(text.c_str() + pos + strlen("CONSOLE-READY"));
    }
    Clock::time_point t2 = Clock::now();
    (void)m->Stop();
    while (true) {
      auto r = m->StateChan().ReceiveFor(std::chrono::seconds(30));
      if (r.status != base::RecvStatus::kOk || *r.value == vodu::vzf::MachineState::kStopped) break;
    }
    Clock::time_point t3 = Clock::now();
    (void)m->Close();
    reader.join();
    read_end.reset();
    running.push_back(Seconds(t1 - t0));
    console.push_back(Seconds(ready_at - t0));
    uptime.push_back(up);
    stop.push_back(Seconds(t3 - t2));
    printf("run %d: start_to_running=%.3fs boot_to_console=%.3fs guest_uptime=%.2fs stop=%.3fs\n",
           i + 1, running.back(), console.back(), up, stop.back());
  }
  printf("runs=%d start_to_running_s=%.3f guest_uptime_s=%.2f stop_s=%.3f boot_to_console_s=%.3f\n",
         runs, Median(running), Median(uptime), Median(stop), Median(console));
  return 0;
}
