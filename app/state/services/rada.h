// File: app/state/services/rada.h
//
// `RadaService`: the application's client of the machine manager inside the guest (the
// JSON-RPC server that the service forwards to divadod.sock in the run directory). One call per
// method the application uses; each sends one request through `c` and returns when the answer
// has been read. The machine list itself never comes from here: it arrives with UI events.
//
//   shell::rpc::JsonRPCClient client(paths::locations().divaDodSocket);
//   RadaService rada(client);
//   shell::rpc::RpcResult<void> st = rada.containerStop(record);   // a null result is success
//   auto created = rada.create({.name = "arch", .image = {"archlinux", "current", "amd64", ""}});
//
// Failures are the client's RPCError kinds (app/shell/rpc). The methods without a result count
// `noResult` as success and ignore any result; "Create" and "InternalDockerFastDf" must have one
// of their type. Nothing else is forgiven here: the callers decide what a failure means to them.
//
// Thread safety: as the client, any thread, several calls at once; no state of its own.
#ifndef TAMS_APP_STATE_SERVICES_RADA_H_
#define TAMS_APP_STATE_SERVICES_RADA_H_

#include "app/shell/rpc/rpc.h"
#include "app/state/docker/records.h"
#include "app/state/machines/machines.h"

namespace app::services {

using shell::rpc::JsonRPCClient;
using shell::rpc::RPCError;
using shell::rpc::RpcResult;

class RadaService {
 public:
  explicit RadaService(JsonRPCClient& client) : c(client) {}

  RpcResult<void> containerStart(const machines::ContainerRecord& r);
  RpcResult<void> containerStop(const machines::ContainerRecord& r);
  RpcResult<void> containerRestart(const machines::ContainerRecord& r);
  RpcResult<void> containerDelete(const machines::ContainerRecord& r);
  RpcResult<void> containerRename(const machines::ContainerRenameRequest& req);
  RpcResult<void> setDefaultContainer(const machines::ContainerRecord& r);
  // The new machine's record; a null or absent result is `noResult`.
  RpcResult<machines::ContainerRecord> create(const machines::CreateRequest& req);
  RpcResult<void> internalGuiReportStarted();
  RpcResult<void> internalDeleteK8s();
  RpcResult<docker::DKSystemDf> internalDockerFastDf();

  JsonRPCClient& c;
};

}  // namespace app::services

#endif  // TAMS_APP_STATE_SERVICES_RADA_H_
