#include "vodu/vzf/machine.h"

#include <unistd.h>

#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/cstr.h"

namespace vodu::vzf {

TAMS_JSON_RECORD(ConsoleSpec) {
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<ConsoleSpec>("ConsoleSpec", base::jsonfield::kKeepOrder)
          .Field("readFd", &ConsoleSpec::readFd)
          .Field("writeFd", &ConsoleSpec::writeFd)
          .Build();
  return t;
}

TAMS_JSON_RECORD(VzSpec) {
  using base::jsonfield::kEmptyNotNull;
  using base::jsonfield::kOmitEmpty;
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<VzSpec>("VzSpec", base::jsonfield::kKeepOrder)
          .Field("cpus", &VzSpec::Cpus)
          .Field("memory", &VzSpec::Memory)
          .Field("kernel", &VzSpec::Kernel)
          .Field("cmdline", &VzSpec::Cmdline)
          .Field("console", &VzSpec::Console)
          .Field("mtu", &VzSpec::Mtu)
          .Field("macAddressPrefix", &VzSpec::MacAddressPrefix)
          .Field("networkNat", &VzSpec::NetworkNat)
          .Field("networkFds", &VzSpec::NetworkFds, kEmptyNotNull)
          .Field("rng", &VzSpec::Rng)
          .Field("diskRootfs", &VzSpec::DiskRootfs, kOmitEmpty)
          .Field("diskData", &VzSpec::DiskData, kOmitEmpty)
          .Field("diskSwap", &VzSpec::DiskSwap, kOmitEmpty)
          .Field("balloon", &VzSpec::Balloon)
          .Field("vsock", &VzSpec::Vsock)
          .Field("virtiofs", &VzSpec::Virtiofs)
          .Field("rosetta", &VzSpec::Rosetta)
          .Field("sound", &VzSpec::Sound)
          .Build();
  return t;
}

std::string EncodeVzSpec(const VzSpec& s) { return base::jsonfield::EncodeOrdered(s).dump(); }

Machine::Machine() : events_(std::make_shared<bridge::MachineEvents>()) {}

Machine::~Machine() { (void)Close(); }

base::Result<Machine::Created> Machine::NewMachine(std::vector<base::UniqueFd>&& retain_files,
                                                   const VzSpec& spec) {
  std::string json = EncodeVzSpec(spec);
  std::shared_ptr<Machine> m(new Machine());
  uintptr_t h = bridge::RegisterMachine(m->events_);
  GResultCreate r;
  {
    CStr text(json);
    r = govzf_run_NewMachine(h, text.get());
  }
  if (r.err) {
    bridge::UnregisterMachine(h);
    m->ptr_.store(nullptr);
    return ErrFromC(r.err).error();
  }
  m->ptr_.store(r.ptr);
  {
    base::WriterMutexLock lock(&m->mu_);
    m->retain_files_ = std::move(retain_files);
  }
  return Created{std::move(m), r.rosetta_canceled};
}

#define TAMS_VZF_OP(Name, entry)                   \
  base::Status Machine::Name() {                   \
    base::ReaderMutexLock lock(&mu_);              \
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
  base::ReaderMutexLock lock(&mu_);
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
  base::WriterMutexLock lock(&mu_);
  void* p = ptr_.exchange(nullptr);
  if (p) govzf_run_Machine_finalize(p);
  retain_files_.clear();
  events_->CloseStates();
  return base::Ok();
}

}  // namespace vodu::vzf
