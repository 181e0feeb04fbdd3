// File: vodu/backend/backend.h
//
// The backends the service spine is built over: the virtual machine with its network (assembled
// from the VM configuration), the host services for the guest, the guest-agent client, the
// file-change forwarder and the disk images. The shipped service links the real ones; tests
// link doubles. The spine reaches them only through these interfaces.
//
//   class MyBackends : public vodu::backend::Backends { ... };
//   MyBackends b;
//   return vodu::app::Main(argc, argv, b);
//
// Start-up calls them in this order: PrepareDisks, WaitDataLock, CreateVm, StartNetServices,
// NewGuestAgent, NewVmNotifier, then Machine::Start. Clean-up calls the closers in reverse.
//
// Contract:
// - Every operation may block; none is called from a signal handler.
// - Errors are returned as values; an exception escaping a backend call is a fault of the
//   service (status 2).
// - Objects are shared: stop tasks and watchdogs may hold the machine after the main loop ended.
#ifndef TAMS_VODU_BACKEND_BACKEND_H_
#define TAMS_VODU_BACKEND_BACKEND_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "base/queue.h"
#include "vodu/backend/machine.h"
#include "vodu/types/types.h"
#include "vodu/uitypes/uitypes.h"

namespace vodu::backend {

using StateQueue = base::Queue<MachineState>;
using StopQueue = base::Queue<types::StopRequest>;
using TokenQueue = base::Queue<bool>;

// The service-side machine object with its state queue.
class VirtualMachine : public Machine {
 public:
  // The receiving end of the state queue (capacity 1); the main loop is its only reader.
  virtual StateQueue& StateChan() = 0;
};

// A forward between a host endpoint and a guest endpoint, in the forward-spec strings of the
// virtual network ("unix:/path", "tcp:127.0.0.1:0", "tcp:2375", "vsock:2049").
struct ForwardSpec {
  std::string host;
  std::string guest;
  std::string Text() const { return "{" + host + " " + guest + "}"; }
};

class Network {
 public:
  virtual ~Network() = default;
  // Opens a host forward; returns the local TCP port of a "tcp:" host side (0 for others).
  virtual base::Result<uint16_t> StartForward(const ForwardSpec& spec) = 0;
  // Installs the dialer for guest socket ports (the machine's ConnectVsock).
  virtual void SetVsockDialer(std::function<base::Result<base::UniqueFd>(uint32_t port)> dial) = 0;
  // One refresh of the proxy settings.
  virtual base::Status RefreshProxy() = 0;
  // Runs until the network-path change queue closes (renews the bridge routes per change).
  virtual void MonitorHostBridgeRoutes() = 0;
  // Follows configuration changes of `network_bridge` until the broadcaster closes.
  virtual void MonitorHostBridgeSetting() = 0;
  virtual base::Status CreateRadaMachineHostBridge() = 0;
  // Creates the machine bridge only when none is open (bridges on); see vnet::Network.
  virtual base::Status EnsureRadaMachineHostBridge() = 0;
  // Replaces the target of the Docker remote-context forward; false when there is none.
  virtual bool SetDockerRemoteCtxAddr(const std::string& addr) = 0;
  // The network's counters, one "name value" line each (vnet::Network::StatsText); empty once
  // closed.
  virtual std::string StatsText() = 0;
  // Stops the stack, the forwards and the link; called once.
  virtual void Close() = 0;
};

// The file-change forwarder.
class VmNotifier {
 public:
  virtual ~VmNotifier() = default;
  virtual base::Status Run() = 0;  // until Close
  virtual void Close() = 0;
};

class GuestAgentClient : public GuestAgent {
 public:
  // Starts the background loop (check-ins, sleep/wake watch).
  virtual base::Status StartBackground() = 0;
  // One check-in at once (host control's GetInitConfig asks for it).
  virtual base::Status DoCheckin() {
    return base::Error(base::ErrorKind::kUnimplemented, "check-in not available");
  }
  virtual void Close() = 0;
};

// The host-control server the guest agent calls.
class HcontrolServer {
 public:
  virtual ~HcontrolServer() = default;
  virtual void SetGuestAgent(std::shared_ptr<GuestAgentClient> agent) = 0;
  virtual void SetVmNotifier(std::shared_ptr<VmNotifier> notifier) = 0;
  virtual void SetNfsPort(uint16_t port) = 0;
  // Unmounts the guest's files when mounted; logs its own errors.
  virtual base::Status InternalUnmountNfs() = 0;
  // Kubernetes: "kubernetes not running" until Kubernetes is up.
  virtual base::Status K8sDeletePod(const std::string& ns, const std::string& name) = 0;
  virtual base::Status K8sDeleteService(const std::string& ns, const std::string& name) = 0;
  virtual void K8sReportGuiStarted() = 0;
};

struct VmParts {
  std::shared_ptr<VirtualMachine> machine;
  std::shared_ptr<Network> network;
};

class Backends {
 public:
  virtual ~Backends() = default;
  // Creates data.img from its asset on first run and re-creates swap.img.
  virtual base::Status PrepareDisks() = 0;
  // Waits (bounded) until no other process holds a lock on data.img.
  virtual base::Status WaitDataLock() = 0;
  // Assembles the machine and its network from the current configuration. `health` is the
  // health-check queue (capacity 1) that the console monitor feeds.
  virtual base::Result<VmParts> CreateVm(std::shared_ptr<TokenQueue> health,
                                         std::shared_ptr<StopQueue> stop) = 0;
  // Flushes data.img to stable storage.
  virtual base::Status FlushDisk() = 0;
  // Starts DNS, NTP, SSH, host control; returns the host-control server (null when it could
  // not listen).
  virtual std::shared_ptr<HcontrolServer> StartNetServices(Network& network) = 0;
  virtual base::Result<std::shared_ptr<GuestAgentClient>> NewGuestAgent(
      std::shared_ptr<Network> network, std::shared_ptr<VirtualMachine> machine,
      std::shared_ptr<StopQueue> stop, std::shared_ptr<TokenQueue> health) = 0;
  virtual base::Result<std::shared_ptr<VmNotifier>> NewVmNotifier(
      std::shared_ptr<Network> network) = 0;
  // Posts a UI event to the application (encoded as the whole document, every member written).
  virtual void PostUiEvent(const uitypes::UIEvent& event) = 0;
  // Whether the application wants to be opened in the background when the machine first runs:
  // its menu-bar setting is on and it is not running already.
  virtual base::Result<bool> ShowMenubarExtra() = 0;
  // The data-image watcher: runs until the process ends; sends a forced stop (reason 2) when
  // data.img is deleted, after running `uninstall_cleanup` (may be empty). May return at once
  // where there is nothing to watch.
  virtual base::Status RunDataWatcher(std::shared_ptr<StopQueue> stop,
                                      std::function<base::Status()> uninstall_cleanup) = 0;
};

}  // namespace vodu::backend

#endif  // TAMS_VODU_BACKEND_BACKEND_H_
