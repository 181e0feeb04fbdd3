// File: vodu/vnet/services/dns/nsd_fixture.h
//
// An authoritative name server for tests: nsd serving testdata/fixture.zone (zone
// "fixture.test": www with A and AAAA, v6only with AAAA alone, txtonly with a TXT record alone, a
// chain alias -> alias2 -> www, dangling -> a missing name, a loop loop1 <-> loop2, and "many" with
// sixty A records) and a zone "broken.test" whose file is missing (nsd answers SERVFAIL for it).
// Every other name is refused.
//
//   NsdFixture nsd;
//   std::string err = nsd.Start("ip netns exec outside ", "203.0.113.7", dir);
//   ... resolv.conf "nameserver 203.0.113.7" ...
//   nsd.Stop();   // the destructor too
//
// `prefix` runs nsd where it must run (a command prefix such as "ip netns exec NAME "); `addr`
// must be an address of that namespace. Start returns what failed, or "".
#ifndef TAMS_VODU_VNET_SERVICES_DNS_NSD_FIXTURE_H_
#define TAMS_VODU_VNET_SERVICES_DNS_NSD_FIXTURE_H_

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vodu::vnet::services::dnssrv::testing {

#ifndef TAMS_DNS_TESTDATA
#error "TAMS_DNS_TESTDATA must name the testdata folder"
#endif

inline std::string FixtureZonePath() { return std::string(TAMS_DNS_TESTDATA) + "/fixture.zone"; }

class NsdFixture {
 public:
  ~NsdFixture() { Stop(); }

  std::string Start(const std::string& prefix, const std::string& addr, const std::string& dir) {
    if (std::system("command -v nsd >/dev/null 2>&1") != 0) return "nsd is not installed";
    std::system(("mkdir -p " + dir + " && cp " + FixtureZonePath() + " " + dir + "/").c_str());
    const std::string conf = dir + "/nsd.conf";
    {
      std::ofstream f(conf);
      f << "server:\n"
        << "  ip-address: " << addr << "\n"
        << "  port: 53\n"
        << "  username: \"\"\n"
        << "  chroot: \"\"\n"
        << "  zonesdir: \"" << dir << "\"\n"
        << "  pidfile: \"" << dir << "/nsd.pid\"\n"
        << "  xfrdfile: \"" << dir << "/xfrd.state\"\n"
        << "  zonelistfile: \"" << dir << "/zone.list\"\n"
        << "  database: \"\"\n"
        << "  logfile: \"" << dir << "/nsd.log\"\n"
        << "  server-count: 1\n"
        // No response rate limiting: tests and benchmarks ask one name many times.
        << "  rrl-ratelimit: 0\n"
        << "  rrl-whitelist-ratelimit: 0\n"
        << "  tcp-count: 64\n"
        << "remote-control:\n"
        << "  control-enable: no\n"
        << "zone:\n  name: fixture.test\n  zonefile: fixture.zone\n"
        << "zone:\n  name: broken.test\n  zonefile: broken.zone\n";
    }
    const std::string pidfile = dir + "/nsd.fg.pid";
    std::system((prefix + "nsd -d -c " + conf + " >" + dir + "/nsd.out 2>&1 & echo $! >" + pidfile)
                    .c_str());
    std::ifstream p(pidfile);
    p >> pid_;
    // Ready when it answers.
    for (int i = 0; i < 100; ++i) {
      if (std::system((prefix + "dig +time=1 +tries=1 @" + addr +
                       " www.fixture.test A 2>/dev/null | grep -q 203.0.113.80")
                          .c_str()) == 0) {
        return "";
      }
      usleep(100'000);
    }
    return "nsd did not answer: " + Slurp(dir + "/nsd.out") + Slurp(dir + "/nsd.log");
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 50 && kill(pid_, 0) == 0; ++i) usleep(50'000);
      pid_ = 0;
    }
  }

 private:
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  pid_t pid_ = 0;
};

}  // namespace vodu::vnet::services::dnssrv::testing

#endif  // TAMS_VODU_VNET_SERVICES_DNS_NSD_FIXTURE_H_
