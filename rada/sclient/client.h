// File: rada/sclient/client.h
//
// The client of the machine manager that runs inside the guest: JSON-RPC 2.0 in HTTP POST
// bodies to the placeholder URL "http://divadod", over the service's forward `divadod.sock` in
// the run directory (or any unix or TCP address). One call per method of the machine manager;
// each sends the JSON-RPC method of the same name.
//
//   TAMS_ASSIGN_OR_RETURN(auto rada, rada::sclient::RadaClient::New("unix", run_dir +
//   "/divadod.sock")); TAMS_ASSIGN_OR_RETURN(rada::sclient::ContainerRecord m,
//   rada->GetDefaultContainer()); TAMS_RETURN_IF_ERROR(rada->ContainerStart(m));
//
// Errors are those of the JSON-RPC client (base/jsonrpc/wire.h): a server error reads as its
// code in square brackets, a blank and its message ("[-32098] no machines found" when no machine
// exists, a text the command-line tool matches exactly); a transport failure carries the code
// -32603 ("[-32603] Post \"http://divadod\": dial unix ...: no such file or directory"); a
// result that does not decode into its record is a -32603 "decode result: ..." error.
//
// `New` does not connect; every call dials when no idle connection is left. Connections: at most 2
// idle ones are kept. Thread safety: one client may be used by several threads at once.
#ifndef TAMS_RADA_SCLIENT_CLIENT_H_
#define TAMS_RADA_SCLIENT_CLIENT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsonrpc/client.h"
#include "rada/sclient/records.h"

namespace rada::sclient {

// The placeholder URL of every request.
inline constexpr std::string_view kURL = "http://divadod";

class RadaClient {
 public:
  // `network` is "unix" (address: a socket path) or "tcp" (address: host:port); connections are
  // opened with vodu::netx::Dial. Never fails: an unusable network or address fails each call.
  static base::Result<std::unique_ptr<RadaClient>> New(std::string_view network,
                                                       std::string address);
  ~RadaClient();
  RadaClient(const RadaClient&) = delete;
  RadaClient& operator=(const RadaClient&) = delete;

  // Closes the idle connections.
  base::Status Close();

  base::Status Ping();
  // Creates a machine; `user_password` nullopt sends null, "" an empty password.
  base::Result<ContainerRecord> Create(std::string name, ImageSpec image,
                                       std::optional<std::string> user_password);
  base::Result<std::vector<ContainerRecord>> ListContainers();
  base::Result<ContainerRecord> GetByID(std::string id);
  base::Result<ContainerRecord> GetByName(std::string name);
  base::Result<ContainerRecord> GetDefaultContainer();
  // nullopt clears the default (sends params null).
  base::Status SetDefaultContainer(const std::optional<ContainerRecord>& record);
  base::Result<std::string> GetDefaultUsername();
  base::Status SetDefaultUsername(std::string username);
  base::Status ContainerStart(const ContainerRecord& record);
  base::Status ContainerStop(const ContainerRecord& record);
  base::Status ContainerRestart(const ContainerRecord& record);
  base::Status ContainerDelete(const ContainerRecord& record);
  base::Status ContainerRename(const ContainerRecord& record, std::string new_name);
  // The log text of one of the machine's logs ("log" or "console").
  base::Result<std::string> ContainerGetLogs(const ContainerRecord& record, LogType type);
  base::Status InternalReportStopped(std::string id);
  // `remote_image_names`: the image id followed by its tags.
  base::Status InternalDockerMigrationLoadImage(std::vector<std::string> remote_image_names);
  // `token`: the secret that every stream of this migration carries (none when empty).
  base::Status InternalDockerMigrationRunSyncServer(int64_t port, std::string token = {});
  base::Status InternalDockerMigrationWaitSync(uint64_t job_id);
  base::Status InternalDockerMigrationStopSyncServer();
  base::Status InternalDeleteK8s();
  base::Status InternalGuiReportStarted();

 private:
  explicit RadaClient(base::http::Dialer dial);

  // Sends `method` with `params` (nothing when nullopt) and drops the result.
  base::Status Invoke(std::string_view method, const std::optional<Json>& params);
  // The same, decoding the result into `out`.
  template <class T>
  base::Status Invoke(std::string_view method, const std::optional<Json>& params, T& out);

  base::jsonrpc::Client rpc_;
};

}  // namespace rada::sclient

#endif  // TAMS_RADA_SCLIENT_CLIENT_H_
