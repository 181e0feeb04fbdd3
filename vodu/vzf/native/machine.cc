#include "vodu/vzf/native/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/jsonfield/jsonfield.h"
#include "base/mutex.h"
#include "platform/vz/syslog.h"
#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/bridge/records.h"
#include "vodu/vzf/native/dispatch.h"

namespace vodu::vzf::native {
namespace {

// The longest JSON text parsed here: settings and records of a few kilobytes.
constexpr size_t kMaxBridgeText = 16 << 20;

namespace vz = platform::vz;

base::Mutex ports_mu;
std::vector<uint32_t> guest_socket_ports TAMS_GUARDED_BY(ports_mu){2049};

base::Error SpecError(std::string msg) {
  return base::Error(base::ErrorKind::kInvalidArgument, std::move(msg));
}

bool ValidPrefix(const std::string& p) {
  if (p.size() != 14) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i % 3 == 2) {
      if (p[i] != ':') return false;
    } else if (!isxdigit(static_cast<unsigned char>(p[i]))) {
      return false;
    }
  }
  return true;
}

// The native machine object: owns the QEMU machine; announces its end to the service.
class VmWrapper {
 public:
  explicit VmWrapper(uintptr_t handle) : handle_(handle) {}
  ~VmWrapper() {
    if (announce_deinit_) govzf_event_Machine_deinit(handle_);
    vz_.reset();
  }
  const uintptr_t handle_;
  std::unique_ptr<vz::Machine> vz_;
  bool announce_deinit_ = false;
};

using WrapperRef = std::shared_ptr<VmWrapper>;

WrapperRef FromPtr(void* ptr) { return *static_cast<WrapperRef*>(ptr); }

// Runs one machine operation on vzQueue and blocks until its completion.
GResultErr RunOp(void* ptr, void (vz::Machine::*op)(vz::Machine::Done)) {
  WrapperRef self = FromPtr(ptr);  // the operation's own reference
  ResultBox<GResultErr> box;
  VzQueue().Dispatch([self, op, &box] {
    ((*self->vz_).*op)([&box](base::Status st) {
      VzQueue().Dispatch([&box, st = std::move(st)] {
        box.Set(GResultErr{st ? nullptr : CopyCString(st.error().message())});
      });
    });
  });
  return box.Wait();
}

}  // namespace

void SetGuestSocketPorts(std::vector<uint32_t> ports) {
  base::MutexLock lock(&ports_mu);
  guest_socket_ports = std::move(ports);
}

std::vector<uint32_t> GuestSocketPorts() {
  base::MutexLock lock(&ports_mu);
  return guest_socket_ports;
}

base::Result<vz::MachineConfig> ConfigFromSpec(const std::string& text) {
  // The service's own record, read with the table it was written with.
  bridge::VzSpec s;
  base::Status st =
      base::jsonfield::Parse(text, s, kMaxBridgeText, {.rules = base::jsonfield::kStrict});
  if (!st) return SpecError("decode VzSpec: " + st.error().message());
  vz::MachineConfig c;
  vz::Limits lim = vz::HostLimits();
  c.cpus = static_cast<int>(std::clamp<int64_t>(s.Cpus, lim.min_cpus, lim.max_cpus));
  c.memory_bytes = std::clamp(s.Memory, lim.min_memory, lim.max_memory);
  c.kernel = std::move(s.Kernel);
  c.cmdline = std::move(s.Cmdline);
  if (s.Console) {
    c.console_in = s.Console->readFd;
    c.console_out = s.Console->writeFd;
  }
  const std::string& prefix = s.MacAddressPrefix;
  const std::vector<int>& fds = s.NetworkFds;
  if ((s.NetworkNat || !fds.empty()) && !ValidPrefix(prefix)) {
    return SpecError("invalid macAddressPrefix \"" + prefix + "\"");
  }
  if (fds.size() > 255) return SpecError("too many network devices (at most 255)");
  if (s.NetworkNat) c.nics.push_back({-1, prefix + ":00", 0});
  for (size_t i = 0; i < fds.size(); ++i) {
    char suffix[8];
    snprintf(suffix, sizeof suffix, ":%02x", static_cast<unsigned>(i + 1));
    c.nics.push_back({fds[i], prefix + suffix, static_cast<int>(s.Mtu)});
  }
  c.rng = s.Rng;
  auto disk = [&](std::string& path, bool ro, vz::SyncMode sync) {
    if (!path.empty()) c.disks.push_back({std::move(path), ro, sync});
  };
  disk(s.DiskRootfs, true, vz::SyncMode::kNone);
  disk(s.DiskData, false, vz::SyncMode::kFull);
  disk(s.DiskSwap, false, vz::SyncMode::kNone);
  c.balloon = s.Balloon;
  if (!s.Vsock) return SpecError("the machine needs the socket device (vsock)");
  c.vsock = vz::VsockMode::kAuto;
  c.serial_vsock_ports = GuestSocketPorts();
  if (s.Virtiofs) c.shares.push_back({"mac", "/", false});
  // The host's files go over the transport platform/vz chooses; TAMS_VZF_SHARES=9p or
  // =virtiofs sets it instead, so that benchmarks and diagnosis can set one against the other
  // on one host (a virtiofs that cannot run then fails the machine's creation with the reason).
  if (const char* t = getenv("TAMS_VZF_SHARES")) {
    if (strcmp(t, "9p") == 0) c.share_transport = vz::ShareTransport::k9p;
    if (strcmp(t, "virtiofs") == 0) c.share_transport = vz::ShareTransport::kVirtiofs;
  }
  // Rosetta: no translation layer here, nothing to add.
  if (s.Sound) return SpecError("sound device not available on this host");
  return c;
}

}  // namespace vodu::vzf::native

using vodu::vzf::native::CopyCString;
using vodu::vzf::native::ResultBox;
using vodu::vzf::native::VzQueue;
using WrapperRef = std::shared_ptr<vodu::vzf::native::VmWrapper>;
namespace vz = platform::vz;

extern "C" {

GResultCreate govzf_run_NewMachine(uintptr_t handle, const char* configJsonStr) {
  std::string text = configJsonStr ? configJsonStr : "";
  auto config = vodu::vzf::native::ConfigFromSpec(text);
  if (!config) return GResultCreate{nullptr, CopyCString(config.error().message()), false};
  auto wrapper = std::make_shared<vodu::vzf::native::VmWrapper>(handle);
  std::weak_ptr<vodu::vzf::native::VmWrapper> weak = wrapper;
  auto machine = vz::Machine::Create(std::move(*config), [weak](vz::State s) {
    // Each queued notification holds the wrapper until it has run, so the deinit callback
    // always comes after the last state callback.
    if (auto self = weak.lock()) {
      VzQueue().Dispatch([self = std::move(self), s]() mutable {
        govzf_event_Machine_onStateChange(self->handle_, static_cast<int32_t>(s));
        self.reset();
      });
    }
  });
  if (!machine) return GResultCreate{nullptr, CopyCString(machine.error().message()), false};
  wrapper->vz_ = std::move(*machine);
  wrapper->announce_deinit_ = true;
  return GResultCreate{new WrapperRef(std::move(wrapper)), nullptr, false};
}

GResultErr govzf_run_Machine_Start(void* ptr) {
  return vodu::vzf::native::RunOp(ptr, &vz::Machine::Start);
}
GResultErr govzf_run_Machine_Stop(void* ptr) {
  return vodu::vzf::native::RunOp(ptr, &vz::Machine::Stop);
}
GResultErr govzf_run_Machine_RequestStop(void* ptr) {
  return vodu::vzf::native::RunOp(ptr, &vz::Machine::RequestStop);
}
GResultErr govzf_run_Machine_Pause(void* ptr) {
  return vodu::vzf::native::RunOp(ptr, &vz::Machine::Pause);
}
GResultErr govzf_run_Machine_Resume(void* ptr) {
  return vodu::vzf::native::RunOp(ptr, &vz::Machine::Resume);
}

GResultIntErr govzf_run_Machine_ConnectVsock(void* ptr, uint32_t port) {
  WrapperRef self = vodu::vzf::native::FromPtr(ptr);
  ResultBox<GResultIntErr> box;
  VzQueue().Dispatch([self, port, &box] {
    self->vz_->ConnectVsock(port, [&box](base::Result<base::UniqueFd> r) {
      // The flat interface carries the descriptor as a plain number; the service side takes
      // ownership of it again.
      GResultIntErr out = r ? GResultIntErr{r->release(), nullptr}
                            : GResultIntErr{0, CopyCString(r.error().message())};
      VzQueue().Dispatch([&box, out] { box.Set(out); });
    });
  });
  return box.Wait();
}

void govzf_run_Machine_finalize(void* ptr) { delete static_cast<WrapperRef*>(ptr); }

}  // extern "C"
