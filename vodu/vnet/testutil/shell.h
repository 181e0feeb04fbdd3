// File: vodu/vnet/testutil/shell.h
//
// What a shell command printed on its standard output, in tests:
//
//   std::string neigh = testutil::Output("ip netns exec " + ns + " ip neigh show");
//
// Empty when the command cannot be started. Test code only.
#ifndef TAMS_VODU_VNET_TESTUTIL_SHELL_H_
#define TAMS_VODU_VNET_TESTUTIL_SHELL_H_

#include <cstdio>
#include <string>

namespace vodu::vnet::testutil {

inline std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace vodu::vnet::testutil

#endif  // TAMS_VODU_VNET_TESTUTIL_SHELL_H_
