/*
 * Turns typed calls on the machine manager into JSON-RPC requests and typed results back into C++
 * values. Calls with arguments encode a request struct or a whole record to JSON, and the two
 * Invoke overloads hand that to the shared `rpc_`, which does the HTTP work through the dialer
 * built in New. One overload decodes the reply into a caller's variable, the other looks only at
 * success or failure. No machine state is cached here, so each query goes back to the server.
 */
#include "rada/sclient/client.h"

#include "base/jsonrpc/wire.h"
#include "vodu/netx/netx.h"

namespace rada::sclient {

using base::Result;
using base::Status;
using base::jsonfield::Encode;

// The dialer is stored in the client and runs long after New has returned, so the lambda must own
// its strings. `network` arrives as a view and is copied into a std::string; capturing the view
// itself could leave it dangling by the first dial.
base::Result<std::unique_ptr<RadaClient>> RadaClient::New(std::string_view network,
                                                          std::string address) {
  // Every connection is opened with the service's Dial (TCP keep-alive off).
  base::http::Dialer dial = [network = std::string(network),
                             address = std::move(address)](base::http::Deadline) {
    return vodu::netx::Dial(network, address);
  };
  // The constructor is private, so std::make_unique could not reach it; the plain `new` is wrapped
  // at once.
  return std::unique_ptr<RadaClient>(new RadaClient(std::move(dial)));
}

RadaClient::RadaClient(base::http::Dialer dial)
    : rpc_(base::http::ClientOptions{.dial = std::move(dial), .max_idle_conns = 2},
           std::string(kURL)) {}

RadaClient::~RadaClient() = default;

// The returned status is always Ok and carries no information about the connections.
Status RadaClient::Close() {
  rpc_.Close();
  return base::Ok();
}

// A successful reply is discarded without decoding, so an unexpected result shape goes unnoticed
// here, whereas the three-argument overload reports it. Errors from CallRaw pass through
// unchanged.
Status RadaClient::Invoke(std::string_view method, const std::optional<Json>& params) {
  Result<Json> r = rpc_.CallRaw(method, params);
  if (!r) return std::move(r).error();
  return base::Ok();
}

// This template can live in the source file because it is private and its callers are all below. A
// use from another source file would not link unless that instantiation were also emitted here.
template <class T>
Status RadaClient::Invoke(std::string_view method, const std::optional<Json>& params, T& out) {
  TAMS_ASSIGN_OR_RETURN(Json result, rpc_.CallRaw(method, params));
  // Only decoding failures get the "decode result" prefix; a failed call has already returned
  // above with its own error, so the two can be told apart by message.
  if (Status st = base::jsonfield::Unmarshal(result, out); !st) {
    return base::jsonrpc::TransportError(std::move(st).error().Wrap("decode result"));
  }
  return base::Ok();
}

Status RadaClient::Ping() { return Invoke("Ping", std::nullopt); }

Result<ContainerRecord> RadaClient::Create(std::string name, ImageSpec image,
                                           std::optional<std::string> user_password) {
  ContainerRecord out;
  TAMS_RETURN_IF_ERROR(Invoke(
      "Create", Encode(CreateRequest{std::move(name), std::move(image), std::move(user_password)}),
      out));
  return out;
}

Result<std::vector<ContainerRecord>> RadaClient::ListContainers() {
  std::vector<ContainerRecord> out;
  // On failure the macro returns the error and `out` is dropped, so callers can tell an empty list
  // from a failed call.
  TAMS_RETURN_IF_ERROR(Invoke("ListContainers", std::nullopt, out));
  return out;
}

Result<ContainerRecord> RadaClient::GetByID(std::string id) {
  ContainerRecord out;
  TAMS_RETURN_IF_ERROR(Invoke("GetByID", Encode(GetByIDRequest{std::move(id)}), out));
  return out;
}

Result<ContainerRecord> RadaClient::GetByName(std::string name) {
  ContainerRecord out;
  TAMS_RETURN_IF_ERROR(Invoke("GetByName", Encode(GetByNameRequest{std::move(name)}), out));
  return out;
}

Result<ContainerRecord> RadaClient::GetDefaultContainer() {
  ContainerRecord out;
  TAMS_RETURN_IF_ERROR(Invoke("GetDefaultContainer", std::nullopt, out));
  return out;
}

Status RadaClient::SetDefaultContainer(const std::optional<ContainerRecord>& record) {
  // Json(nullptr) is a value, so the optional passed to Invoke is engaged and null is sent as the
  // params. Passing std::nullopt instead would send no params at all, as Ping does.
  return Invoke("SetDefaultContainer", record ? Encode(*record) : Json(nullptr));
}

Result<std::string> RadaClient::GetDefaultUsername() {
  std::string out;
  TAMS_RETURN_IF_ERROR(Invoke("GetDefaultUsername", std::nullopt, out));
  return out;
}

Status RadaClient::SetDefaultUsername(std::string username) {
  return Invoke("SetDefaultUsername", Encode(SetDefaultUsernameRequest{std::move(username)}));
}

Status RadaClient::ContainerStart(const ContainerRecord& record) {
  // The record itself is the params object, with no request struct around it; stop, restart and
  // delete do the same, while rename and logs need a second value and so use a wrapper.
  return Invoke("ContainerStart", Encode(record));
}

Status RadaClient::ContainerStop(const ContainerRecord& record) {
  return Invoke("ContainerStop", Encode(record));
}

Status RadaClient::ContainerRestart(const ContainerRecord& record) {
  return Invoke("ContainerRestart", Encode(record));
}

Status RadaClient::ContainerDelete(const ContainerRecord& record) {
  return Invoke("ContainerDelete", Encode(record));
}

Status RadaClient::ContainerRename(const ContainerRecord& record, std::string new_name) {
  return Invoke("ContainerRename", Encode(ContainerRenameRequest{record, std::move(new_name)}));
}

Result<std::string> RadaClient::ContainerGetLogs(const ContainerRecord& record, LogType type) {
  std::string out;
  TAMS_RETURN_IF_ERROR(
      Invoke("ContainerGetLogs", Encode(ContainerGetLogsRequest{record, std::move(type)}), out));
  return out;
}

Status RadaClient::InternalReportStopped(std::string id) {
  return Invoke("InternalReportStopped", Encode(InternalReportStoppedRequest{std::move(id)}));
}

Status RadaClient::InternalDockerMigrationLoadImage(std::vector<std::string> remote_image_names) {
  return Invoke("InternalDockerMigrationLoadImage",
                Encode(InternalDockerMigrationLoadImageRequest{std::move(remote_image_names)}));
}

Status RadaClient::InternalDockerMigrationRunSyncServer(int64_t port, std::string token) {
  return Invoke("InternalDockerMigrationRunSyncServer",
                Encode(InternalDockerMigrationRunSyncServerRequest{port, std::move(token)}));
}

Status RadaClient::InternalDockerMigrationWaitSync(uint64_t job_id) {
  return Invoke("InternalDockerMigrationWaitSync",
                Encode(InternalDockerMigrationWaitSyncRequest{job_id}));
}

Status RadaClient::InternalDockerMigrationStopSyncServer() {
  // No port, token or job id is sent, so the choice of what to stop rests with the server.
  return Invoke("InternalDockerMigrationStopSyncServer", std::nullopt);
}

Status RadaClient::InternalDeleteK8s() { return Invoke("InternalDeleteK8s", std::nullopt); }

Status RadaClient::InternalGuiReportStarted() {
  return Invoke("InternalGuiReportStarted", std::nullopt);
}

}  // namespace rada::sclient
