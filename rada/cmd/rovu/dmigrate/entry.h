// File: rada/cmd/rovu/dmigrate/entry.h
//
// The body of `tamsctl migrate docker`: the parsed options in, the exit status out.
//
//   int status = rovu::dmigrate::RunMigrateDocker({.all = all, .force = force,
//                                                  .format = format});
//
// The command-line tool has made sure the service and the machine manager run before calling
// it (EnsureRadaVMWithSpinner). Errors are printed in red on standard error (the tool's
// convention) and give status 1; with format "json" a partly failed migration ends with 0,
// since the window has read the failures from the log records.
#ifndef TAMS_RADA_CMD_ROVU_DMIGRATE_ENTRY_H_
#define TAMS_RADA_CMD_ROVU_DMIGRATE_ENTRY_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "rada/cmd/rovu/dmigrate/migrator.h"

namespace rovu::dmigrate {

struct MigrateDockerFlags {
  bool images = true;
  bool containers = true;
  bool volumes = true;
  bool all = false;
  bool force = false;
  std::string format = "text";
};

// What the command needs around the migration; the defaults serve the installed tool.
struct MigrateDockerEnv {
  // The source engine's socket (default: HomeDir() + "/.docker/run/docker.sock") and its raw
  // socket (default: the source application's "docker.raw.sock"; the source socket when it
  // does not answer). The destination: RunDir() + "/docker.sock".
  std::string src_socket, raw_src_socket, dest_socket;
  // Starts and quits the source engine when it does not answer (settings
  // TAMS_MIGRATION_SOURCE_START and TAMS_MIGRATION_SOURCE_STOP, run with /bin/sh -c).
  std::function<base::Status()> start_source, stop_source;
  // The service, the machine manager and the paths; the installed tool's when empty.
  std::optional<Services> services;
  // Where the log records go (standard error when null).
  std::shared_ptr<base::LogSink> sink;
};

int RunMigrateDocker(const MigrateDockerFlags& flags, MigrateDockerEnv env = {});

}  // namespace rovu::dmigrate

#endif  // TAMS_RADA_CMD_ROVU_DMIGRATE_ENTRY_H_
