#include "app/state/services/vmservice.h"

namespace app::services {

using shell::rpc::RpcResult;

RpcResult<wire::SetupInfo> VmService::startSetup() {
  return c.callWithResult<wire::SetupInfo>("StartSetup");
}
RpcResult<void> VmService::stop() { return c.callNoResult("Stop"); }
RpcResult<wire::ServiceStatus> VmService::getStatus() {
  return c.callWithResult<wire::ServiceStatus>("GetStatus");
}
RpcResult<base::jsonfield::Json> VmService::getLists() {
  return c.callWithResult<base::jsonfield::Json>("GetLists");
}
RpcResult<void> VmService::guiReportStarted() { return c.callNoResult("GuiReportStarted"); }
RpcResult<void> VmService::setConfig(const wire::VmConfig& config) {
  return c.callNoResult("SetConfig", config);
}
RpcResult<void> VmService::resetData() { return c.callNoResult("ResetData"); }
RpcResult<bool> VmService::isSshConfigWritable() {
  return c.callWithResult<bool>("IsSshConfigWritable");
}
RpcResult<void> VmService::dockerContainerStart(const docker::IDRequest& req) {
  return c.callNoResult("DockerContainerStart", req);
}
RpcResult<void> VmService::dockerContainerStop(const docker::IDRequest& req) {
  return c.callNoResult("DockerContainerStop", req);
}
RpcResult<void> VmService::dockerContainerKill(const docker::IDRequest& req) {
  return c.callNoResult("DockerContainerKill", req);
}
RpcResult<void> VmService::dockerContainerRestart(const docker::IDRequest& req) {
  return c.callNoResult("DockerContainerRestart", req);
}
RpcResult<void> VmService::dockerContainerDelete(const docker::IDRequest& req) {
  return c.callNoResult("DockerContainerDelete", req);
}
RpcResult<void> VmService::dockerVolumeCreate(const docker::DKVolumeCreateOptions& options) {
  return c.callNoResult("DockerVolumeCreate", options);
}
RpcResult<void> VmService::dockerVolumeDelete(const docker::IDRequest& req) {
  return c.callNoResult("DockerVolumeDelete", req);
}
RpcResult<void> VmService::dockerImageDelete(const docker::IDRequest& req) {
  return c.callNoResult("DockerImageDelete", req);
}
RpcResult<void> VmService::k8sPodDelete(const wire::K8sNameRequest& req) {
  return c.callNoResult("K8sPodDelete", req);
}
RpcResult<void> VmService::k8sServiceDelete(const wire::K8sNameRequest& req) {
  return c.callNoResult("K8sServiceDelete", req);
}

}  // namespace app::services
