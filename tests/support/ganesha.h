// File: tests/support/ganesha.h
//
// A real NFS 4.0 server for mount tests: nfs-ganesha exporting a folder on 127.0.0.1 (TCP port
// `Ganesha::kPort`), meant to run in a network namespace of the test's own.
//
//   ASSERT_EQ(unshare(CLONE_NEWNET), 0);
//   ASSERT_TRUE(tests::support::LoopbackUp());
//   tests::support::Ganesha server(dir);      // exports dir + "/export" (made by the test)
//   ASSERT_TRUE(server.Start()) << server.Log();
//   if (!tests::support::KernelHasNfs4()) GTEST_SKIP() << ...;
//
// The server is killed with the object. Thread safety: one thread at a time.
#ifndef TAMS_TESTS_SUPPORT_GANESHA_H_
#define TAMS_TESTS_SUPPORT_GANESHA_H_

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

namespace tests::support {

inline constexpr char kGaneshaPath[] = "/usr/bin/ganesha.nfsd";

// Whether the running kernel has an NFS 4 client now (nfs4 in /proc/filesystems).
bool KernelHasNfs4();
// Brings the namespace's loopback up.
bool LoopbackUp();
bool PortAccepts(uint16_t port);
// The names in a folder, without "." and "..".
std::set<std::string> List(const std::string& dir);

class Ganesha {
 public:
  static constexpr uint16_t kPort = 20490;
  // Writes the configuration into `root`, exporting root + "/export" as "/".
  explicit Ganesha(const std::string& root);
  ~Ganesha();
  Ganesha(const Ganesha&) = delete;
  Ganesha& operator=(const Ganesha&) = delete;
  // Starts the server and waits until its port accepts; false when it ended first.
  bool Start();
  void Kill();
  std::string Log() const;

 private:
  std::string root_;
  pid_t pid_ = -1;
};

}  // namespace tests::support

#endif  // TAMS_TESTS_SUPPORT_GANESHA_H_
