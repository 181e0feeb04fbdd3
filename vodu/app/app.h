// File: vodu/app/app.h
//
// The service executable's entry: one program with several modes, picked by its first argument.
//
//   absent, "" or "vodu"   the VM manager service itself (RunVmManager)
//   "spawn-daemon" [id]    start the service detached if needed; print its process id
//   "report-env"           send this process's environment to the running service
//   "ssh-proxy-fdpass" H   connect to the SSH forward and pass the socket to ssh
//   "uninstall-privhelper" ask the privileged helper to uninstall itself
//   anything else          fault "unknown command: <arg>" (status 2)
//
// The shipped `vodu` executable and the test service executable both call Main with their own
// backends:
//
//   int main(int argc, char** argv) {
//     RealBackends backends;
//     return vodu::app::Main(argc, argv, backends);
//   }
//
// Exit statuses of the service mode: 0 normal; 1 refused start or expired clean-up deadline;
// 2 unhandled fault; 96 + stop reason for reasons above 4 (101 kernel panic, 104 corruption).
// The other modes: 0, or 2 on a fault (the error on standard error with a trace of the tasks);
// spawn-daemon ends with 1 when a directory or file path it needs cannot be had (the text at
// fatal level, as the service's refusals).
//
// Main must be called on the process's first thread before any other thread starts: the
// service mode blocks SIGTERM, SIGINT and SIGQUIT for every thread so that only its signal
// watcher takes them (a signal that arrives while the service is still starting waits for it).
#ifndef TAMS_VODU_APP_APP_H_
#define TAMS_VODU_APP_APP_H_

#include <string>

#include "vodu/backend/backend.h"

namespace vodu::app {

int Main(int argc, char** argv, backend::Backends& backends);

// The modes, for tests that drive them in-process.
int RunVmManager(int argc, char** argv, backend::Backends& backends);
int RunSpawnDaemon(int argc, char** argv);
int RunReportEnv();

// This program's executable path, absolute ("cannot find executable path" when unknown).
base::Result<std::string> ExecutablePath();

// The build id of this executable: its modification time in units of 5 s, as decimal text.
base::Result<std::string> CurrentBuildId();

}  // namespace vodu::app

#endif  // TAMS_VODU_APP_APP_H_
