/*
 * Checks how proxy settings travel from their sources to the caller. The table tests hand
 * dictionary texts straight to the native converter and look at the JSON it writes, with no file
 * or bus involved. The fixture tests go through the public calls instead: a private configuration
 * folder supplies proxy.json, environment variables stand in once that file is removed, and
 * rewriting the file must put tokens on the changes channel. That channel and the environment are
 * shared by the whole process, so the tests drain the one and restore variables in the other.
 */
#include "vodu/vzf/proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "vodu/vzf/bridge/callbacks.h"
#include "vodu/vzf/native/proxy.h"

namespace vodu::vzf {
namespace {

using namespace std::chrono_literals;
using bridge::SwextProxyChangesChan;
using nlohmann::json;

// Compares parsed JSON values, so key order and spacing in the native text do not matter here; the
// exact-text test below pins those down.
TEST(ProxySettingsTest, DictionaryTable) {
  struct Case {
    const char* name;
    const char* dict;
    json want;
  };
  // In the wrong-types case HTTPSProxy 7 and HTTPSPort "80" both vanish while httpsEnable stays
  // true, so a bad member does not switch its protocol off. One number in ["a",1] empties the
  // whole exception list.
  const Case cases[] = {
      {"no dictionary",
       "not json",
       {{"httpEnable", false},
        {"httpsEnable", false},
        {"socksEnable", false},
        {"exceptionsList", json::array()}}},
      {"disabled keeps nothing",
       R"({"HTTPEnable":0,"HTTPProxy":"p","HTTPPort":3128})",
       {{"httpEnable", false},
        {"httpsEnable", false},
        {"socksEnable", false},
        {"exceptionsList", json::array()}}},
      {"enabled, host without port",
       R"({"HTTPEnable":1,"HTTPProxy":"proxy.example","HTTPUser":"ann"})",
       {{"httpEnable", true},
        {"httpProxy", "proxy.example"},
        {"httpUser", "ann"},
        {"httpsEnable", false},
        {"socksEnable", false},
        {"exceptionsList", json::array()}}},
      {"wrong types are absent",
       R"({"HTTPSEnable":1,"HTTPSProxy":7,"HTTPSPort":"80","SOCKSEnable":1,"SOCKSPort":1080,
           "ExceptionsList":["a",1]})",
       {{"httpEnable", false},
        {"httpsEnable", true},
        {"socksEnable", true},
        {"socksPort", 1080},
        {"exceptionsList", json::array()}}},
      {"exceptions",
       R"({"ExceptionsList":["*.local","169.254/16"]})",
       {{"httpEnable", false},
        {"httpsEnable", false},
        {"socksEnable", false},
        {"exceptionsList", {"*.local", "169.254/16"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::parse(native::ProxySettingsJson(c.dict, /*need_auth=*/false)), c.want);
  }
}

// The exact text the native half writes: keys sorted, each protocol's Enable and the exception
// list always there, the other keys only when the dictionary has them with the right type.
TEST(ProxySettingsTest, DictionaryToExactText) {
  struct Case {
    const char* name;
    const char* dict;
    const char* want;
  };
  // An Enable value counts as on when it is true or a nonzero number: 2.5 gives true, while 0.0,
  // null and the text "1" give false. Ports must be whole numbers but are not range-checked: 80.5
  // is dropped, yet -1 and 70000 come through unchanged.
  const Case cases[] = {
      {"all three",
       R"({"HTTPEnable":1,"HTTPProxy":"h.example","HTTPPort":3128,"HTTPUser":"ann",)"
       R"("HTTPSEnable":true,"HTTPSProxy":"s.example","HTTPSPort":443,)"
       R"("SOCKSEnable":2.5,"SOCKSProxy":"203.0.113.7","SOCKSPort":1080,"SOCKSUser":"bob",)"
       R"("ExceptionsList":["*.local","localhost"],"Other":{"x":1}})",
       R"({"exceptionsList":["*.local","localhost"],"httpEnable":true,"httpPort":3128,)"
       R"("httpProxy":"h.example","httpUser":"ann","httpsEnable":true,"httpsPort":443,)"
       R"("httpsProxy":"s.example","socksEnable":true,"socksPort":1080,)"
       R"("socksProxy":"203.0.113.7","socksUser":"bob"})"},
      {"not an object", "[1,2]",
       R"({"exceptionsList":[],"httpEnable":false,"httpsEnable":false,"socksEnable":false})"},
      {"empty", "",
       R"({"exceptionsList":[],"httpEnable":false,"httpsEnable":false,"socksEnable":false})"},
      {"keys match exactly",
       R"({"httpenable":1,"HTTPproxy":"p","httpsEnable":1,"exceptionslist":["a"]})",
       R"({"exceptionsList":[],"httpEnable":false,"httpsEnable":false,"socksEnable":false})"},
      {"enable off, null, text",
       R"({"HTTPEnable":0.0,"HTTPProxy":"p","HTTPSEnable":null,"SOCKSEnable":"1"})",
       R"({"exceptionsList":[],"httpEnable":false,"httpsEnable":false,"socksEnable":false})"},
      {"null and fractional values are absent",
       R"({"HTTPEnable":1,"HTTPProxy":null,"HTTPPort":80.5,"HTTPUser":null,)"
       R"("ExceptionsList":null})",
       R"({"exceptionsList":[],"httpEnable":true,"httpsEnable":false,"socksEnable":false})"},
      {"an exception list with a null is dropped whole", R"({"ExceptionsList":["a",null]})",
       R"({"exceptionsList":[],"httpEnable":false,"httpsEnable":false,"socksEnable":false})"},
      {"large and negative ports are kept",
       R"({"HTTPEnable":1,"HTTPProxy":"p","HTTPPort":-1,"HTTPSEnable":1,"HTTPSPort":70000})",
       R"({"exceptionsList":[],"httpEnable":true,"httpPort":-1,"httpProxy":"p",)"
       R"("httpsEnable":true,"httpsPort":70000,"socksEnable":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain string comparison: a change in key order or added whitespace in the native output
    // fails here even if the JSON means the same.
    EXPECT_EQ(native::ProxySettingsJson(c.dict, /*need_auth=*/false), c.want);
  }
}

// Points the settings look-up at a temporary folder, so the user's own proxy.json has no part in
// the results.
class ProxyFileTest : public ::testing::Test {
 protected:
  ProxyFileTest() {
    // The process id keeps test processes running at the same time out of each other's folder.
    // Tests within one process reuse the path, which the destructor empties in between.
    dir_ = std::filesystem::temp_directory_path() / ("proxy-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "tamsider");
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    // No secret service in tests: look-ups fail at once instead of starting a bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  }
  ~ProxyFileTest() override {
    unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    // With an error_code argument a failed removal is reported in ec instead of thrown, which in a
    // destructor would end the process.
    std::filesystem::remove_all(dir_, ec);
  }
  // The temporary stream truncates the old file and closes at the end of the statement, so the new
  // text is written out before Write returns.
  void Write(const std::string& s) { std::ofstream(dir_ / "tamsider" / "proxy.json") << s; }
  std::filesystem::path dir_;
};

TEST_F(ProxyFileTest, FileThenEnvironment) {
  Write(R"({"HTTPEnable":1,"HTTPProxy":"h.example","HTTPPort":8080,"HTTPUser":"u"})");
  auto s = SwextProxyGetSettings(/*need_auth=*/true);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->HTTPEnable);
  EXPECT_EQ(s->HTTPProxy, "h.example");
  EXPECT_EQ(s->HTTPPort, 8080);
  EXPECT_EQ(s->HTTPUser, "u");
  EXPECT_EQ(s->HTTPPassword, "");  // no secret store: no password, no error
  EXPECT_FALSE(s->HTTPSEnable);

  std::filesystem::remove(dir_ / "tamsider" / "proxy.json");
  // Covers the URL's parts at once: the brackets around the IPv6 host are stripped, 3128 becomes
  // the port and bob the user. The space after the comma in no_proxy must not end up in the second
  // exception.
  setenv("https_proxy", "http://bob:secret@[2001:db8::1]:3128/", 1);
  setenv("no_proxy", "localhost, .internal", 1);
  s = SwextProxyGetSettings(false);
  // Unset before the assertion, because a failing ASSERT_TRUE returns from the test at once and
  // would leave both variables set for later tests.
  unsetenv("https_proxy");
  unsetenv("no_proxy");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->HTTPSEnable);
  EXPECT_EQ(s->HTTPSProxy, "2001:db8::1");
  EXPECT_EQ(s->HTTPSPort, 3128);
  EXPECT_EQ(s->HTTPSUser, "bob");
  EXPECT_EQ(s->HTTPSPassword, "");  // a password in the environment is never taken
  EXPECT_EQ(s->ExceptionsList, (std::vector<std::string>{"localhost", ".internal"}));
}

TEST_F(ProxyFileTest, ChangesCollapseIntoOneToken) {
  // Discards tokens left from earlier, since one of them would be counted as the result of the
  // writes below.
  while (SwextProxyChangesChan().TryReceive().status == base::RecvStatus::kOk) {
  }
  ASSERT_TRUE(SwextProxyMonitorChangesOnRunLoop());
  // The flag goes 0, 1, 0, so each write differs in content from the one before it.
  for (int i = 0; i < 3; ++i) Write(R"({"HTTPEnable":)" + std::to_string(i % 2) + "}");
  // Lets the watcher take in the whole burst first. Receiving too early could empty the channel
  // midway, and a later write would then add a second token.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(SwextProxyChangesChan().TryReceive().status, base::RecvStatus::kOk);
  // Three writes, one token: the first receive took it and the channel must now be empty.
  EXPECT_EQ(SwextProxyChangesChan().TryReceive().status, base::RecvStatus::kEmpty);
  // A further change after the token was taken must produce a new one, so the watch does not stop
  // after its first report.
  Write("{}");
  auto r = SwextProxyChangesChan().ReceiveFor(std::chrono::seconds(2));
  EXPECT_EQ(r.status, base::RecvStatus::kOk);
}

}  // namespace
}  // namespace vodu::vzf
