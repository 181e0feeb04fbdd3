/*
 * Drives a virtual machine through the C entries, with a non-null `ptr_` marking it as open.
 * Operations share `mu_` while they use the pointer; Close takes the lock exclusively, so
 * finalizing never overlaps an operation. State changes do not pass through these methods but
 * through the events object that NewMachine registers.
 */
#include "vodu/vzf/machine.h"

#include <unistd.h>

#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/cstr.h"

namespace vodu::vzf {

Machine::Machine() : events_(std::make_shared<bridge::MachineEvents>()) {}

Machine::~Machine() { (void)Close(); }

base::Result<Machine::Created> Machine::NewMachine(std::vector<base::UniqueFd>&& retain_files,
                                                   const VzSpec& spec) {
  std::string json = EncodeVzSpec(spec);
  std::shared_ptr<Machine> m(new Machine());
  // Registered before the native call, which is given the handle, so a failed creation has to
  // unregister it again.
  uintptr_t h = bridge::RegisterMachine(m->events_);
  GResultCreate r;
  {
    CStr text(json);
    r = govzf_run_NewMachine(h, text.get());
  }
  // `retain_files` has not been moved from yet, which is what leaves it with the caller on
  // failure.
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
  // A negative value without an error text still fails: port 1024 gives "vsock:1024: no descriptor
  // for the connection".
  if (r.value < 0) {
    return base::Error(base::ErrorKind::kIo,
                       "vsock:" + std::to_string(port) + ": no descriptor for the connection");
  }
  return base::UniqueFd(static_cast<int>(r.value));
}

base::Status Machine::Close() {
  base::WriterMutexLock lock(&mu_);
  void* p = ptr_.exchange(nullptr);
  // The native machine is finalized before the descriptors it was given are closed in the next
  // step.
  if (p) govzf_run_Machine_finalize(p);
  retain_files_.clear();
  events_->CloseStates();
  return base::Ok();
}

}  // namespace vodu::vzf
