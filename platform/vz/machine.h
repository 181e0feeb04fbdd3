// File: platform/vz/machine.h
//
// A Linux virtual machine run by qemu-system-x86_64 and driven over QMP.
//
//   platform::vz::MachineConfig config;
//   config.kernel = "/path/kernel";
//   config.cmdline = "console=hvc0";
//   config.console_in = devnull_fd;            // the console's input and output descriptors
//   config.console_out = pipe_write_fd;
//   config.disks.push_back({.path = "/path/data.img", .sync = SyncMode::kFull});
//   auto machine = Machine::Create(std::move(config), [](State s) { ... });
//   (*machine)->Start([](base::Status st) { ... });
//
// Devices: a virtio console on the console descriptors (QEMU's standard input and output), one
// virtio network device per descriptor (a datagram socket, one Ethernet frame per datagram) or a
// user-mode NAT device with outside access turned off, virtio block devices in the given order,
// entropy, balloon, directory shares (below), and a socket device: vhost-vsock where the host has
// /dev/vhost-vsock, otherwise one virtio-serial port named "vsock.<port>" per configured guest
// port, which ConnectVsock reaches through a unix socket in the machine's private directory.
// A file named "<kernel>.initrd" beside the kernel is loaded as the initial RAM disk.
//
// Directory shares: virtiofs where virtiofsd can run (as the service where it has CAP_SYS_ADMIN,
// otherwise in a user namespace of its own: platform/vz/virtiofs.h) and no share is read-only;
// one virtiofsd per share then runs beside QEMU, on a listening socket the machine made, and the
// guest's memory is a shared memory file. 9p from QEMU itself otherwise, with one line in the
// system log that says why. `shares()` says which; the guest mounts either by the share's tag.
//
// Accelerator: KVM when /dev/kvm opens and no machine of this process has fallen back, software
// emulation (TCG) otherwise (platform/vz/accel.h). A machine with a console that starts under KVM
// passes the guest's console output through its own thread until the first byte: when none has
// come `kvm_silence_limit` after the guest began to run, KVM cannot run this guest, and the
// machine ends that QEMU and boots the guest again under software emulation. The owner sees one
// start: the state stays "running" across the second boot, and operations asked for meanwhile
// wait for it or fail as on a machine that is still booting. A machine without a console is
// never watched.
//
// States: platform/vz/state.h. The state at creation (stopped) is not reported; every later
// change is reported once, in order, through the state callback.
//
// Thread safety: every method may be called from any thread. The machine runs one thread of its
// own that owns the QEMU process and the QMP connection; completions and state callbacks run on
// it and must not block (hand work elsewhere). Destroying a machine whose QEMU still runs kills
// QEMU and waits for it. A callback may destroy the machine: the destruction then returns at
// once, and the machine's thread kills and reaps QEMU and frees the machine after the callback has
// returned. No callback runs after the destruction has returned, or after the callback that
// destroyed the machine has returned (operations still in flight never complete).
//
// Descriptors in the configuration stay owned by the caller and must stay open until the machine
// is destroyed; the machine passes them to QEMU and never closes them.
#ifndef TAMS_PLATFORM_VZ_MACHINE_H_
#define TAMS_PLATFORM_VZ_MACHINE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "platform/vz/accel.h"
#include "platform/vz/state.h"
#include "platform/vz/virtiofs.h"

namespace platform::vz {

// What the guest's flush requests do for a disk.
enum class SyncMode {
  kFull,  // flushes reach stable storage (host page cache, fdatasync on flush)
  kNone,  // flushes are ignored (host page cache); for images that need not survive a crash
};

struct Disk {
  std::string path;
  bool read_only = false;
  SyncMode sync = SyncMode::kFull;
};

struct Nic {
  int fd = -1;      // a connected datagram socket; -1 means a NAT device without outside access
  std::string mac;  // "xx:xx:xx:xx:xx:xx"
  int mtu = 0;      // 0 = the device's default
};

struct Share {
  std::string tag;
  std::string path;
  bool read_only = false;
};

enum class VsockMode {
  kNone,
  kAuto,    // vhost-vsock where the host has it, serial ports otherwise
  kSerial,  // always serial ports
};

struct MachineConfig {
  std::string qemu = "qemu-system-x86_64";
  int cpus = 1;
  uint64_t memory_bytes = 512ull << 20;  // rounded down to whole MiB
  std::string kernel;
  std::string initrd;  // empty: "<kernel>.initrd" when that file exists
  std::string cmdline;
  int console_in = -1;  // both -1: no console device
  int console_out = -1;
  std::vector<Nic> nics;
  bool rng = false;
  bool balloon = false;
  std::vector<Disk> disks;
  std::vector<Share> shares;
  ShareTransport share_transport = ShareTransport::kAuto;
  std::string virtiofsd = "/usr/lib/qemu/virtiofsd";
  VsockMode vsock = VsockMode::kNone;
  std::vector<uint32_t> serial_vsock_ports;  // guest ports reachable in serial mode
  uint32_t guest_cid = 3;                    // vhost-vsock only
  std::string runtime_dir;                   // empty: a new private directory, removed at the end
  std::string kvm_device = "/dev/kvm";       // KVM is tried when this opens
  std::chrono::milliseconds kvm_silence_limit = kKvmSilenceLimit;
};

// The host's limits for a machine (the framework's minimum and maximum CPU count and memory).
struct Limits {
  int min_cpus;
  int max_cpus;
  uint64_t min_memory;
  uint64_t max_memory;
};
Limits HostLimits();

class Machine {
 public:
  using StateCallback = std::function<void(State)>;
  using Done = std::function<void(base::Status)>;
  using FdDone = std::function<void(base::Result<base::UniqueFd>)>;

  // Checks the configuration (disk images must open in their mode, descriptors must be valid,
  // MAC addresses well formed) and prepares the QEMU command line. Nothing runs yet.
  static base::Result<std::unique_ptr<Machine>> Create(MachineConfig config,
                                                       StateCallback on_state);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Each completes once, on the machine's thread, when the operation has ended.
  void Start(Done done);        // boots; completes when the guest runs
  void Stop(Done done);         // switches the machine off at once; completes when QEMU ended
  void RequestStop(Done done);  // asks the guest to power off (ACPI); completes once delivered
  void Pause(Done done);
  void Resume(Done done);
  // Connects to a guest port; the descriptor belongs to the caller.
  void ConnectVsock(uint32_t port, FdDone done);

  State state() const;
  // The command line QEMU runs with (descriptor numbers as the child sees them); after a fallback
  // to software emulation, the one of the second boot.
  const std::vector<std::string>& argv() const;
  // Whether the machine runs (or will start) under KVM.
  bool kvm() const;
  // How the directory shares reach the guest: k9p or kVirtiofs (k9p when there are none).
  ShareTransport shares() const;

  class Impl;

 private:
  explicit Machine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Escapes a value for QEMU's option syntax (a comma is written twice).
std::string QemuOptValue(const std::string& v);

// The kernel command line a machine boots with. Under software emulation with several vCPUs the
// guest starts on one ("maxcpus=1"), and its initramfs brings the others up once its drivers are
// loaded: QEMU's multi-threaded TCG (7.2) can crash, or lose a device write and hang the boot,
// when the guest changes its PCI memory map (drivers enabling their devices) while other vCPUs
// run. A kernel that never brings the others up runs on one vCPU. Unchanged under KVM, with one
// vCPU, or when `cmdline` already has "maxcpus=".
std::string BootCommandLine(const std::string& cmdline, bool kvm, int cpus);

// Why virtiofsd at `path` cannot serve shares in this process (a machine that asks for virtiofs
// fails to create); empty when it can.
std::string VirtiofsUnavailable(const std::string& path);

}  // namespace platform::vz

#endif  // TAMS_PLATFORM_VZ_MACHINE_H_
