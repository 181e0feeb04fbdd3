// File: tests/machinemgr/fake_machine_manager.h
//
// A stand-in for the machine manager that runs inside the guest, for tests of its clients: the
// JSON-RPC 2.0 methods of the machine manager over HTTP POST on a unix socket, with machines
// kept in memory and moved through their states by the same transition table the clients use.
// Every request body is recorded as it arrived, so tests can check the wire form (params
// absent, null or a record).
//
//   tests::machinemgr::FakeMachineManager mm;                  // listens on mm.socket()
//   auto rada = rada::sclient::RadaClient::New("unix", mm.socket());
//   auto m = (*rada)->Create("deb", {"debian", "bookworm", "amd64", ""}, std::nullopt);
//   EXPECT_EQ(mm.Requests().back().params, ...);
//
// Behaviour (what the real one does beyond the records is outside the system; this one is
// small and strict): a new machine is created, started and running; names are unique; the
// default machine is the one set, else the first machine; with no machine at all
// GetDefaultContainer fails with "no machines found". Errors are method errors (code -32098).
//
// Thread safety: the server serves from many threads; every accessor locks.
#ifndef TAMS_TESTS_MACHINEMGR_FAKE_MACHINE_MANAGER_H_
#define TAMS_TESTS_MACHINEMGR_FAKE_MACHINE_MANAGER_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/server.h"
#include "base/jsonrpc/server.h"
#include "rada/sclient/records.h"

namespace tests::machinemgr {

class FakeMachineManager {
 public:
  struct Request {
    std::string method;
    bool has_params = false;
    base::jsonfield::Json params;  // null when absent
  };

  FakeMachineManager();
  ~FakeMachineManager();

  const std::string& socket() const { return socket_; }

  // Adds a machine as it is (for builtin machines and odd states).
  void AddMachine(rada::sclient::ContainerRecord m);
  // Makes ContainerGetLogs of machine `id` and log `type` fail with a method error.
  void FailLogs(std::string id, rada::sclient::LogType type);
  std::vector<rada::sclient::ContainerRecord> Machines() const;
  std::vector<Request> Requests() const;
  // Loaded image names, the ports of the sync servers run, and the number of calls of a method.
  std::vector<std::vector<std::string>> LoadedImages() const;
  std::vector<int64_t> SyncServerPorts() const;
  std::vector<uint64_t> WaitedJobs() const;
  int CallCount(const std::string& method) const;

 private:
  void RegisterMethods();
  base::Result<rada::sclient::ContainerRecord*> Find(const std::string& id);
  base::Status Move(rada::sclient::ContainerRecord& m, std::string_view to, bool flag = false);

  std::string dir_;
  std::string socket_;
  base::jsonrpc::Server rpc_;
  std::unique_ptr<base::http::Server> http_;

  mutable std::mutex mu_;
  std::vector<rada::sclient::ContainerRecord> machines_;  // guarded by mu_, in creation order
  std::optional<std::string> default_id_;                 // guarded by mu_
  std::string default_username_;                          // guarded by mu_
  std::map<std::string, std::string> logs_;               // guarded by mu_: id -> log text
  std::vector<std::pair<std::string, std::string>> failing_logs_;  // guarded by mu_: id, type
  std::vector<Request> requests_;                                  // guarded by mu_
  std::vector<std::vector<std::string>> loaded_images_;            // guarded by mu_
  std::vector<int64_t> sync_ports_;                                // guarded by mu_: every port run
  bool sync_running_ = false;                                      // guarded by mu_
  std::vector<uint64_t> waited_jobs_;                              // guarded by mu_
  std::map<std::string, int> calls_;                               // guarded by mu_
  int next_id_ = 1;                                                // guarded by mu_
};

}  // namespace tests::machinemgr

#endif  // TAMS_TESTS_MACHINEMGR_FAKE_MACHINE_MANAGER_H_
