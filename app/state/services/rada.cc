/*
 * Forwards each typed call to the one client held in `c`, pairing a fixed method name with the
 * request record, if there is one, as its params. The client's result goes back untouched, so
 * nothing is retried or translated on the way. The compiler can't check the name strings: a
 * misspelt one still builds and shows up only as the server's error for an unknown method.
 */
#include "app/state/services/rada.h"

namespace app::services {

RpcResult<void> RadaService::containerStart(const machines::ContainerRecord& r) {
  return c.callNoResult("ContainerStart", r);
}
RpcResult<void> RadaService::containerStop(const machines::ContainerRecord& r) {
  return c.callNoResult("ContainerStop", r);
}
RpcResult<void> RadaService::containerRestart(const machines::ContainerRecord& r) {
  return c.callNoResult("ContainerRestart", r);
}
RpcResult<void> RadaService::containerDelete(const machines::ContainerRecord& r) {
  return c.callNoResult("ContainerDelete", r);
}
RpcResult<void> RadaService::containerRename(const machines::ContainerRenameRequest& req) {
  return c.callNoResult("ContainerRename", req);
}
RpcResult<void> RadaService::setDefaultContainer(const machines::ContainerRecord& r) {
  return c.callNoResult("SetDefaultContainer", r);
}
RpcResult<machines::ContainerRecord> RadaService::create(const machines::CreateRequest& req) {
  return c.callWithResult<machines::ContainerRecord>("Create", req);
}
// With no second argument the request carries no params member at all, rather than a null one.
RpcResult<void> RadaService::internalGuiReportStarted() {
  return c.callNoResult("InternalGuiReportStarted");
}
RpcResult<void> RadaService::internalDeleteK8s() { return c.callNoResult("InternalDeleteK8s"); }
RpcResult<docker::DKSystemDf> RadaService::internalDockerFastDf() {
  return c.callWithResult<docker::DKSystemDf>("InternalDockerFastDf");
}

}  // namespace app::services
