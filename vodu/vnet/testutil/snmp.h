// File: vodu/vnet/testutil/snmp.h
//
// Reading a Linux guest's /proc/net/snmp in tests: the counter of one protocol line pair.
//
//   EXPECT_EQ(testutil::SnmpCounter(text, "Tcp", "InCsumErrors"), 0);
//
// Test code only.
#ifndef TAMS_VODU_VNET_TESTUTIL_SNMP_H_
#define TAMS_VODU_VNET_TESTUTIL_SNMP_H_

#include <sstream>
#include <string>

namespace vodu::vnet::testutil {

// The counter `name` of the line pair of `proto` ("Ip", "Tcp", "Udp", "Icmp"); -1 when absent.
inline long SnmpCounter(const std::string& snmp, const std::string& proto,
                        const std::string& name) {
  std::istringstream in(snmp);
  std::string head, values;
  while (std::getline(in, head)) {
    if (head.rfind(proto + ":", 0) != 0 || !std::getline(in, values)) continue;
    std::istringstream hs(head), vs(values);
    std::string h, v;
    while (hs >> h && vs >> v) {
      if (h == name) return std::stol(v);
    }
  }
  return -1;
}

}  // namespace vodu::vnet::testutil

#endif  // TAMS_VODU_VNET_TESTUTIL_SNMP_H_
