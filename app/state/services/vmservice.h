// File: app/state/services/vmservice.h
//
// `VmService`: the typed facade of the VM manager service's control socket (vmcontrol.sock in
// the run directory). One call per control method the application uses, each with a fixed
// method name, params record and result type; the facade adds no logic and never retries.
//
//   shell::rpc::JsonRPCClient client(paths::locations().vmControlSocket);
//   VmService vm(client);
//   shell::rpc::RpcResult<wire::SetupInfo> info = vm.startSetup();
//   shell::rpc::RpcResult<void> st = vm.setConfig(config);   // keys go out as memory_mib, ...
//
// Calls without params send no params member; calls without a result count `noResult` as
// success. Every other failure is the client's RPCError, unchanged.
//
// Thread safety: as the client, any thread, several calls at once; no state of its own.
#ifndef TAMS_APP_STATE_SERVICES_VMSERVICE_H_
#define TAMS_APP_STATE_SERVICES_VMSERVICE_H_

#include <string>

#include "app/shell/rpc/rpc.h"
#include "app/state/docker/records.h"
#include "app/state/wire/wire.h"

namespace app::services {

class VmService {
 public:
  explicit VmService(shell::rpc::JsonRPCClient& client) : c(client) {}

  shell::rpc::RpcResult<wire::SetupInfo> startSetup();
  shell::rpc::RpcResult<void> stop();
  shell::rpc::RpcResult<wire::ServiceStatus> getStatus();
  // The UI event of every list the service announced so far, as it sent it.
  shell::rpc::RpcResult<base::jsonfield::Json> getLists();
  shell::rpc::RpcResult<void> guiReportStarted();
  shell::rpc::RpcResult<void> setConfig(const wire::VmConfig& config);
  shell::rpc::RpcResult<void> resetData();
  shell::rpc::RpcResult<bool> isSshConfigWritable();
  shell::rpc::RpcResult<void> dockerContainerStart(const docker::IDRequest& req);
  shell::rpc::RpcResult<void> dockerContainerStop(const docker::IDRequest& req);
  shell::rpc::RpcResult<void> dockerContainerKill(const docker::IDRequest& req);
  shell::rpc::RpcResult<void> dockerContainerRestart(const docker::IDRequest& req);
  shell::rpc::RpcResult<void> dockerContainerDelete(const docker::IDRequest& req);
  shell::rpc::RpcResult<void> dockerVolumeCreate(const docker::DKVolumeCreateOptions& options);
  shell::rpc::RpcResult<void> dockerVolumeDelete(const docker::IDRequest& req);
  shell::rpc::RpcResult<void> dockerImageDelete(const docker::IDRequest& req);
  shell::rpc::RpcResult<void> k8sPodDelete(const wire::K8sNameRequest& req);
  shell::rpc::RpcResult<void> k8sServiceDelete(const wire::K8sNameRequest& req);

  shell::rpc::JsonRPCClient& c;
};

}  // namespace app::services

#endif  // TAMS_APP_STATE_SERVICES_VMSERVICE_H_
