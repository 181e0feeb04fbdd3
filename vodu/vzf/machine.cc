#include "vodu/vzf/machine.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/task.h"
#include "vodu/vzf/cstr.h"
#include "vodu/vzf/native/bridge.h"

namespace vodu::vzf {
namespace {

// The process-wide handle registry: handle -> machine. Weak, so that dropping the last
// reference still closes the machine; a callback for a machine that is gone is dropped.
std::mutex registry_mu;
std::map<uintptr_t, std::weak_ptr<Machine>>& Registry() {
  static auto* r = new std::map<uintptr_t, std::weak_ptr<Machine>>();
  return *r;
}
uintptr_t next_handle = 0;

uintptr_t Register(const std::shared_ptr<Machine>& m) {
  std::lock_guard<std::mutex> lock(registry_mu);
  uintptr_t h = ++next_handle;
  Registry()[h] = m;
  return h;
}

void Unregister(uintptr_t h) {
  std::lock_guard<std::mutex> lock(registry_mu);
  Registry().erase(h);
}

// Returns the registered machine; aborts on a handle that was never registered or is already
// gone (the native side never calls back after the deinit callback).
std::shared_ptr<Machine> Lookup(uintptr_t h, bool* known) {
  std::lock_guard<std::mutex> lock(registry_mu);
  auto it = Registry().find(h);
  *known = it != Registry().end();
  return *known ? it->second.lock() : nullptr;
}

}  // namespace

std::string EncodeVzSpec(const VzSpec& s) {
  nlohmann::ordered_json j;
  j["cpus"] = s.Cpus;
  j["memory"] = s.Memory;
  j["kernel"] = s.Kernel;
  j["cmdline"] = s.Cmdline;
  if (s.Console) {
    j["console"] = {{"readFd", s.Console->readFd}, {"writeFd", s.Console->writeFd}};
  } else {
    j["console"] = nullptr;
  }
  j["mtu"] = s.Mtu;
  j["macAddressPrefix"] = s.MacAddressPrefix;
  j["networkNat"] = s.NetworkNat;
  j["networkFds"] = nlohmann::ordered_json::array();
  for (int fd : s.NetworkFds) j["networkFds"].push_back(fd);
  j["rng"] = s.Rng;
  if (!s.DiskRootfs.empty()) j["diskRootfs"] = s.DiskRootfs;
  if (!s.DiskData.empty()) j["diskData"] = s.DiskData;
  if (!s.DiskSwap.empty()) j["diskSwap"] = s.DiskSwap;
  j["balloon"] = s.Balloon;
  j["vsock"] = s.Vsock;
  j["virtiofs"] = s.Virtiofs;
  j["rosetta"] = s.Rosetta;
  j["sound"] = s.Sound;
  return j.dump();
}

Machine::~Machine() { (void)Close(); }

base::Result<Machine::Created> Machine::NewMachine(std::vector<base::UniqueFd>&& retain_files,
                                                   const VzSpec& spec) {
  std::string json = EncodeVzSpec(spec);
  std::shared_ptr<Machine> m(new Machine());
  uintptr_t h = Register(m);
  m->handle_.store(h);
  GResultCreate r;
  {
    CStr text(json);
    r = govzf_run_NewMachine(h, text.get());
  }
  if (r.err) {
    Unregister(h);
    m->handle_.store(0);
    m->ptr_.store(nullptr);
    return ErrFromC(r.err).error();
  }
  m->ptr_.store(r.ptr);
  m->retain_files_ = std::move(retain_files);
  return Created{std::move(m), r.rosetta_canceled};
}

#define TAMS_VZF_OP(Name, entry)                   \
  base::Status Machine::Name() {                   \
    std::shared_lock<std::shared_mutex> lock(mu_); \
    void* p = ptr_.load();                         \
    if (!p) return base::Error(kErrMachineClosed); \
    GResultErr r = entry(p);                       \
    return ErrFromC(r.err);                        \
  }
TAMS_VZF_OP(Start, govzf_run_Machine_Start)
TAMS_VZF_OP(Stop, govzf_run_Machine_Stop)
TAMS_VZF_OP(RequestStop, govzf_run_Machine_RequestStop)
TAMS_VZF_OP(Pause, govzf_run_Machine_Pause)
TAMS_VZF_OP(Resume, govzf_run_Machine_Resume)
#undef TAMS_VZF_OP

base::Result<base::UniqueFd> Machine::ConnectVsock(uint32_t port) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  void* p = ptr_.load();
  if (!p) return base::Error(kErrMachineClosed);
  GResultIntErr r = govzf_run_Machine_ConnectVsock(p, port);
  TAMS_RETURN_IF_ERROR(ErrFromC(r.err));
  if (r.value < 0) {
    return base::Error(base::ErrorKind::kIo,
                       "vsock:" + std::to_string(port) + ": no descriptor for the connection");
  }
  return base::UniqueFd(static_cast<int>(r.value));
}

base::Status Machine::Close() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  void* p = ptr_.exchange(nullptr);
  if (p) govzf_run_Machine_finalize(p);
  retain_files_.clear();
  state_chan_.Close();
  return base::Ok();
}

void Machine::DeliverState(MachineState s) {
  {
    base::MutexLock lock(&deliver_mu_);
    pending_.push_back(s);
    if (delivering_) return;
    delivering_ = true;
  }
  // One delivery task at a time keeps the states in order; the callback returns at once.
  std::shared_ptr<Machine> self = shared_from_this();
  base::Go("machine state", "vodu/vzf", [self] { self->DeliverLoop(); });
}

void Machine::DeliverLoop() {
  while (true) {
    MachineState s;
    {
      base::MutexLock lock(&deliver_mu_);
      if (pending_.empty()) {
        delivering_ = false;
        return;
      }
      s = pending_.front();
      pending_.pop_front();
    }
    (void)state_chan_.Send(s);  // waits for room; fails only once the machine is closed
  }
}

}  // namespace vodu::vzf

extern "C" void govzf_event_Machine_onStateChange(uintptr_t handle, int32_t state) {
  bool known = false;
  auto m = vodu::vzf::Lookup(handle, &known);
  if (!known) {
    fprintf(stderr, "fatal: machine state callback for unknown handle %zu\n",
            static_cast<size_t>(handle));
    abort();
  }
  if (m) m->DeliverState(static_cast<vodu::vzf::MachineState>(state));
}

extern "C" void govzf_event_Machine_deinit(uintptr_t handle) {
  bool known = false;
  auto m = vodu::vzf::Lookup(handle, &known);
  if (!known) {
    fprintf(stderr, "fatal: machine deinit callback for unknown handle %zu\n",
            static_cast<size_t>(handle));
    abort();
  }
  vodu::vzf::Unregister(handle);
  if (m) m->ClearHandle();
}
