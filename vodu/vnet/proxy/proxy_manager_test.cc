// The proxy manager without a network: which dialers each mode sets up, what a failed refresh
// leaves, what triggers a refresh (the host's settings file, the configuration), and that no
// credential reaches the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "tests/support/wait.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/proxy/manager.h"
#include "vodu/vzf/bridge/callbacks.h"

namespace vodu::vnet::proxy {
namespace {

using namespace std::chrono_literals;
using tests::support::Eventually;

// The manager's inputs, each under the test's control.
struct Inputs {
  base::Mutex mu;
  vzf::SwextProxySettings settings TAMS_GUARDED_BY(mu);
  std::string network_proxy TAMS_GUARDED_BY(mu) = "auto";
  std::atomic<int> reads{0};
  syncx::Broadcaster<vmconfig::VmConfigChange> changes;
  base::Queue<base::Token> tokens{1};

  ProxyManagerOptions Options(bool real_settings = false) {
    ProxyManagerOptions o;
    if (!real_settings) {
      o.get_settings = [this](bool) -> base::Result<vzf::SwextProxySettings> {
        reads++;
        base::MutexLock l(&mu);
        return settings;
      };
      o.settings_changes = &tokens;
    }
    o.get_config = [this] {
      auto c = std::make_shared<vmconfig::VmConfig>();
      base::MutexLock l(&mu);
      c->NetworkProxy = network_proxy;
      return std::shared_ptr<const vmconfig::VmConfig>(c);
    };
    o.config_changes = &changes;
    return o;
  }
  void SetProxy(std::string v) {
    base::MutexLock l(&mu);
    network_proxy = std::move(v);
  }
  void SetSettings(vzf::SwextProxySettings s) {
    base::MutexLock l(&mu);
    settings = std::move(s);
  }
};

std::unique_ptr<ProxyManager> Manager(Inputs& in, bool real_settings = false) {
  return newProxyManager(pellitonaddr::HostNatIP4(), pellitonaddr::HostNatIP6(),
                         in.Options(real_settings));
}

TEST(ProxyManagerTest, ModesSetTheirDialers) {
  vzf::SwextProxySettings socks{.SOCKSEnable = true, .SOCKSProxy = "10.0.0.5", .SOCKSPort = 1080};
  socks.HTTPEnable = true;  // SOCKS wins
  socks.HTTPProxy = "10.0.0.6";
  socks.HTTPPort = 3128;
  vzf::SwextProxySettings both{.HTTPEnable = true,
                               .HTTPProxy = "10.0.0.6",
                               .HTTPPort = 3128,
                               .HTTPSEnable = true,
                               .HTTPSProxy = "10.0.0.7",
                               .HTTPSPort = 3129};
  vzf::SwextProxySettings https_only{
      .HTTPSEnable = true, .HTTPSProxy = "10.0.0.7", .HTTPSPort = 3129};
  vzf::SwextProxySettings http_only{.HTTPEnable = true, .HTTPProxy = "10.0.0.6", .HTTPPort = 3128};
  struct Case {
    const char* name;
    std::string network_proxy;
    vzf::SwextProxySettings settings;
    bool all, http, https, reverse, filter;
  } cases[] = {
      {"auto, SOCKS", "auto", socks, true, true, true, false, true},
      {"auto, HTTP and HTTPS", "auto", both, false, true, true, true, true},
      {"auto, HTTPS only", "auto", https_only, false, false, true, true, true},
      {"auto, HTTP only", "auto", http_only, false, true, false, true, true},
      {"auto, none", "auto", {}, false, false, false, false, false},
      {"none", "none", both, false, false, false, false, false},
      {"socks5 URL", "socks5://10.0.0.5", {}, true, true, true, false, true},
      {"socks5h URL", "socks5h://u:p@10.0.0.5:1081", {}, true, true, true, false, true},
      {"http URL", "http://u:p@10.0.0.6:3128", {}, false, true, true, true, true},
      {"https URL", "https://10.0.0.6", {}, false, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.SetProxy(c.network_proxy);
    in.SetSettings(c.settings);
    auto pm = Manager(in);
    ASSERT_TRUE(pm->Refresh());
    const ProxyManager::Dialers d = pm->DialersForTesting();
    EXPECT_EQ(d.all != nullptr, c.all);
    EXPECT_EQ(d.http != nullptr, c.http);
    EXPECT_EQ(d.https != nullptr, c.https);
    EXPECT_EQ(d.filter != nullptr, c.filter);
    const ProxyManager::HttpState hs = pm->HttpProxyState();
    EXPECT_EQ(hs.requiresHttpProxy, c.reverse);
    EXPECT_EQ(hs.httpRevProxy != nullptr, c.reverse);
    if (c.all) {
      EXPECT_EQ(d.all, d.https) << "one SOCKS dialer serves every port";
    }
  }
}

// The proxy's own host and every exception go around the proxy.
TEST(ProxyManagerTest, ProxyHostAndExceptionsAreBypassed) {
  Inputs in;
  in.SetProxy("http://10.0.0.6:3128");
  in.SetSettings({.ExceptionsList = {"203.0.113.0/24", "*.example.test"}});
  auto pm = Manager(in);
  ASSERT_TRUE(pm->Refresh());
  auto f = pm->DialersForTesting().filter;
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->TestBypass("10.0.0.6", nullptr));
  EXPECT_TRUE(f->TestBypass("203.0.113.9", nullptr));
  EXPECT_TRUE(f->TestBypass("www.example.test", nullptr));
  EXPECT_FALSE(f->TestBypass("198.51.100.1", nullptr));
}

// A refresh that fails leaves everything as it was: the proxy that was required stays.
TEST(ProxyManagerTest, FailedRefreshChangesNothing) {
  Inputs in;
  in.SetProxy("http://10.0.0.6:3128");
  auto pm = Manager(in);
  ASSERT_TRUE(pm->Refresh());
  const ProxyManager::Dialers before = pm->DialersForTesting();
  const ProxyManager::HttpState hs_before = pm->HttpProxyState();
  struct Case {
    const char* name;
    std::string network_proxy;
    std::string error;
  } cases[] = {
      {"unknown scheme", "ftp://10.0.0.6:21", "proxy: unknown scheme: ftp"},
      {"unparsable", "http://a b", "parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in.SetProxy(c.network_proxy);
    base::Status st = pm->Refresh();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    const ProxyManager::Dialers after = pm->DialersForTesting();
    EXPECT_EQ(after.http, before.http);
    EXPECT_EQ(after.https, before.https);
    EXPECT_EQ(after.filter, before.filter);
    EXPECT_TRUE(pm->HttpProxyState().requiresHttpProxy);
    EXPECT_EQ(pm->HttpProxyState().httpRevProxy, hs_before.httpRevProxy);
    EXPECT_FALSE(hs_before.httpRevProxy->closed());
  }
  // A settings read that fails changes nothing either.
  ProxyManagerOptions o = in.Options();
  o.get_settings = [](bool) -> base::Result<vzf::SwextProxySettings> {
    return base::Error(base::ErrorKind::kProtocol, "decode proxy settings: invalid JSON");
  };
  auto failing = newProxyManager(pellitonaddr::HostNatIP4(), pellitonaddr::HostNatIP6(), o);
  base::Status st = failing->Refresh();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "get proxy settings: decode proxy settings: invalid JSON");
}

TEST(ProxyManagerTest, ConfigurationChangesRefreshOnlyForTheProxyKey) {
  Inputs in;
  auto pm = Manager(in);
  vmconfig::VmConfig a, b;
  b.MemoryMiB = a.MemoryMiB + 512;
  in.changes.EmitQueued({a, b});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pm->MonitorRefreshesForTesting(), 0u);
  EXPECT_EQ(in.reads.load(), 0);
  in.SetProxy("http://10.0.0.6:3128");
  b = a;
  b.NetworkProxy = "http://10.0.0.6:3128";
  in.changes.EmitQueued({a, b});
  (void)Eventually([&] { return pm->MonitorRefreshesForTesting() != 0; }, 2s, 10ms);
  EXPECT_EQ(pm->MonitorRefreshesForTesting(), 1u);
  EXPECT_TRUE(Eventually([&] { return pm->RequiresHttpProxy(); }, 2s, 10ms));
}

// The host's settings file rewritten five times within 50 ms: one refresh, 100 ms after the
// last write, with the last settings.
TEST(ProxyManagerTest, SettingsFileBurstGivesOneRefresh) {
  using Clock = std::chrono::steady_clock;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tams-pm-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "tamsider");
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto write = [&](const std::string& s) { std::ofstream(dir / "tamsider" / "proxy.json") << s; };
  write("{}");
  while (vzf::bridge::SwextProxyChangesChan().TryReceive().status == base::RecvStatus::kOk) {
  }
  ASSERT_TRUE(vzf::SwextProxyMonitorChangesOnRunLoop());
  Inputs in;
  auto pm = Manager(in, /*real_settings=*/true);
  std::this_thread::sleep_for(200ms);
  while (vzf::bridge::SwextProxyChangesChan().TryReceive().status == base::RecvStatus::kOk) {
  }
  const uint64_t before = pm->MonitorRefreshesForTesting();
  // A loaded machine may stretch the gaps between the writes; the count is exact only for a burst
  // that stayed well inside the 100 ms.
  Clock::time_point last_write{};
  Clock::duration widest_gap{};
  for (int i = 0; i < 5; ++i) {
    const Clock::time_point now = Clock::now();
    if (i > 0) widest_gap = std::max(widest_gap, now - last_write);
    last_write = now;
    write(R"({"HTTPEnable":1,"HTTPProxy":"10.0.0.6","HTTPPort":)" + std::to_string(3120 + i) + "}");
    std::this_thread::sleep_for(10ms);
  }
  Clock::time_point refreshed{};
  (void)Eventually(
      [&] {
        if (pm->MonitorRefreshesForTesting() > before) refreshed = Clock::now();
        return refreshed != Clock::time_point{};
      },
      5s, 2ms);
  ASSERT_NE(refreshed, Clock::time_point{}) << "no refresh after the burst";
  std::this_thread::sleep_for(300ms);
  const uint64_t refreshes = pm->MonitorRefreshesForTesting() - before;
  if (widest_gap < 80ms) {
    // Seen later than it happened, never earlier: a refresh seen within 100 ms of the start of
    // the last write came too soon.
    EXPECT_GE(refreshed - last_write, 100ms) << "no refresh before the 100 ms are up";
    EXPECT_EQ(refreshes, 1u);
  } else {
    EXPECT_LE(refreshes, 5u);
  }
  EXPECT_TRUE(pm->RequiresHttpProxy());
  pm.reset();
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

TEST(ProxyManagerTest, CredentialsNeverReachTheLog) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::DefaultLogger().SetSink(sink);
  const base::LogLevel level = base::DefaultLogger().level();
  base::DefaultLogger().SetLevel(base::LogLevel::kTrace);
  for (const char* url : {"auto", "http://user:s3cret-url@10.0.0.6:3128"}) {
    Inputs in;
    in.SetProxy(url);
    in.SetSettings({.HTTPEnable = true,
                    .HTTPProxy = "10.0.0.6",
                    .HTTPPort = 3128,
                    .HTTPUser = "user",
                    .HTTPPassword = "s3cret-http",
                    .HTTPSEnable = true,
                    .HTTPSProxy = "10.0.0.7",
                    .HTTPSPort = 3129,
                    .HTTPSUser = "user",
                    .HTTPSPassword = "s3cret-https",
                    .SOCKSPassword = "s3cret-socks"});
    auto pm = Manager(in);
    ASSERT_TRUE(pm->Refresh());
  }
  base::DefaultLogger().SetLevel(level);
  base::DefaultLogger().SetSink(base::StderrLogSink());
  const std::string text = sink->text();
  EXPECT_NE(text.find("got proxy settings"), std::string::npos);
  EXPECT_NE(text.find("using proxy: override"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST(ProxyManagerTest, HttpProxyFactory) {
  RegisterHttpProxyDialers();
  struct Case {
    std::string url, host, auth;
    bool tls;
  } cases[] = {
      {"http://10.0.0.6", "10.0.0.6:80", "", false},
      {"https://proxy.test", "proxy.test:443", "", true},
      {"https://[2001:db8::1]", "[2001:db8::1]:443", "", true},
      {"http://Aladdin:open%20sesame@10.0.0.6:3128", "10.0.0.6:3128",
       "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", false},
      {"http://u@10.0.0.6:3128", "10.0.0.6:3128", "Basic dTo=", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = proxy::ParseURL(c.url);
    ASSERT_TRUE(u);
    auto d = proxy::FromURL(*u, nullptr);
    ASSERT_TRUE(d) << d.error().message();
    auto* hp = dynamic_cast<httpProxy*>(d->get());
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->authHeader, c.auth);
    EXPECT_EQ(hp->isTls, c.tls);
    EXPECT_EQ(hp->userAgent.rfind("Tamsider/", 0), 0u);
  }
  auto u = proxy::ParseURL("http://10.0.0.6");
  auto chained = newHTTPProxy(*u, reinterpret_cast<proxy::Dialer*>(1));
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().message(), "http proxy does not support chaining");
}

}  // namespace
}  // namespace vodu::vnet::proxy
