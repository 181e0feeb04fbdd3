// File: rada/cmd/rovu/bugreport/report.h
//
// The diagnostic report: an archive of the caller's info text, the service's configuration and
// logs, the machines' logs (while the service runs) and a few facts about the data disk; a copy
// kept in the diagnostic directory; the upload to the maker's API service in two steps.
//
//   std::string info = "Tamsider info:\n...";
//   auto url = rada::cmd::rovu::bugreport::BuildAndUpload(info);   // Result<std::string>
//
// Archive entries, in this order: info.txt, config/vmconfig.json, config/docker.json,
// vodu_logs/..., machines.json, machine_logs/<name>.<id>.console.log and .runtime.log per
// machine, netstat_rn.txt, statfs.json, stat_dataimg.json. Only info.txt, closing the archive,
// the diagnostic directory, the local copy and the two upload steps end the report; every other
// failure is logged at error level (field `error`) and its entry left out. Every entry passes
// the credential filter of writer.h (URL passwords masked).
//
// Settings: the API base address is `ReportSources::api_base`, by default $TAMS_API_BASE or
// kDefaultApiBase. The upload address that the API answers must be http or https, and https
// whenever the API base is https (the archive never travels in the clear because the API said
// so).
//
// Thread safety: the functions block their caller; no shared state.
#ifndef TAMS_RADA_CMD_ROVU_BUGREPORT_REPORT_H_
#define TAMS_RADA_CMD_ROVU_BUGREPORT_REPORT_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nlohmann/json_fwd.hpp"
#include "rada/cmd/rovu/bugreport/writer.h"

namespace rada::cmd::rovu::bugreport {

inline constexpr char kDefaultApiBase[] = "https://api.tamsider.dev/api/v1";
inline constexpr char kUploadRequestPath[] = "/debug/diag_reports";

// Where the report reads from and writes to; `Default()` uses the tool's path getters.
struct ReportSources {
  std::string vmconfig_file;   // VmConfigFile
  std::string config_dir;      // ConfigDir (docker.json)
  std::string log_dir;         // LogDir
  std::string data_dir;        // DataDir (statfs, data.img)
  std::string diag_dir;        // DiagDir
  std::string control_socket;  // the service's control socket (is it running?)
  std::string machine_socket;  // the machine manager's socket
  std::string api_base;
  std::chrono::milliseconds request_limit = std::chrono::seconds(15);

  // Errors: those of the configuration file's and directory's getters.
  static base::Result<ReportSources> Default();
};

// "tamsider-diagreport_2026-12-17T03-04-05.123456Z.zip" for the given time.
std::string ArchiveName(std::chrono::system_clock::time_point now);

// The file-system statistics of `path` and the file status of `path`, with the keys the report
// keeps (fields Linux lacks are zero).
base::Result<nlohmann::json> StatfsJson(const std::string& path);
base::Result<nlohmann::json> StatJson(const std::string& path);

// Whether the API's upload address may receive the archive (the settings rule above).
base::Status CheckUploadUrl(const std::string& api_base, const std::string& upload_url);

base::Result<ReportPackage> BuildZip(std::string_view info, const ReportSources& src);
// Returns the download address.
base::Result<std::string> Upload(const ReportPackage& pkg, const ReportSources& src);
base::Result<std::string> BuildAndUpload(std::string_view info, const ReportSources& src);
base::Result<std::string> BuildAndUpload(std::string_view info);

}  // namespace rada::cmd::rovu::bugreport

#endif  // TAMS_RADA_CMD_ROVU_BUGREPORT_REPORT_H_
