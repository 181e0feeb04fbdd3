/*
 * Checks the TAP maker through a fake that records events and payloads, and the service's real
 * dependencies against a temporary directory. The first test runs a table of helper states and
 * expects the same single request in each, with only the resulting text differing. The second
 * points XDG_CONFIG_HOME at a fresh directory, reads and writes the dismissal count there, and
 * compares the text left in the file.
 */
#include "vodu/vzf/native/privhelper.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "privhelper/phclient/phclient_fake.h"

namespace vodu::vzf::native {
namespace {

namespace wire = privhelper::wire;
using privhelper::phclient::Fake;
using privhelper::phclient::kErrCanceled;
using privhelper::phclient::PHClient;

base::Status Err(const base::ErrorTag& t) { return base::Error(t); }

// Success gives empty text, so an empty expected result in the table means the request succeeded.
std::string Text(const base::Status& st) { return st ? "" : st.error().message(); }

TEST(PHClientTest, TapRequestsNeverInstallOrPrompt) {
  struct Case {
    const char* name;
    bool installed;
    bool canceled_before;  // a dismissed prompt earlier in this run
    base::Status answer;
    std::string result;
  };
  const Case cases[] = {
      {"helper answers", true, false, base::Ok(), ""},
      {"no helper", false, false, Err(wire::kErrConnectionInvalid),
       "connectionInvalid: no privileged helper is installed and answering"},
      {"installed, not answering", true, false, Err(wire::kErrConnectionInvalid),
       "connectionInvalid: no privileged helper is installed and answering"},
      {"after a dismissed prompt", false, true, base::Ok(), ""},
      {"refused", true, false,
       base::Error(wire::kErrXpc, "tams0123456789a belongs to another user"),
       "tams0123456789a belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.installed = c.installed;
    PHClient client(f.Deps());
    // A first request with no helper answering leads to an install that ends canceled, so the
    // client enters the TAP request with a dismissal behind it. The records are then cleared, or
    // the comparison with one event would also see this round.
    if (c.canceled_before) {
      f.answers = {Err(wire::kErrConnectionInvalid)};
      f.installs = {Err(kErrCanceled)};
      ASSERT_EQ(Text(client.Symlink("a", "b")), "canceled");
      f.events.clear();
      f.payloads.clear();
    }
    f.answers = {c.answer};
    platform::tap::PrivilegedMaker maker = HelperTapMaker(&client);
    base::Status st = maker({.name = "tams0123456789a",
                             .mtu = 65535,
                             .offload = true,
                             .ip4 = "192.168.106.1",
                             .ip4_mask = "255.255.255.0",
                             .ip6 = "fd07:b51a:cc66::1"});
    EXPECT_EQ(Text(st), c.result);
    // One request to the helper and nothing else: no check, no update, no install, no prompt.
    EXPECT_EQ(f.events, std::vector<std::string>{"send tap"});
    ASSERT_EQ(f.payloads.size(), 1u);
    ASSERT_TRUE(f.payloads[0]);
    base::Result<wire::TapRequest> req = wire::DecodeTapRequest(*f.payloads[0]);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(req->name, "tams0123456789a");
    EXPECT_EQ(req->mtu, 65535u);
    EXPECT_EQ(req->ip4, "192.168.106.1");
    EXPECT_EQ(req->ip4_mask, "255.255.255.0");
    EXPECT_EQ(req->ip6, "fd07:b51a:cc66::1");
    // After an earlier Symlink, ready() would not speak for the TAP request alone, so that case is
    // left out.
    if (!c.canceled_before) {
      EXPECT_FALSE(client.ready()) << "a TAP request prepares nothing";
    }
  }
}

// The service's deps: the helper beside its executable, the count in the service's own
// defaults file under $XDG_CONFIG_HOME, other keys of that file kept.
TEST(PHClientTest, ServiceDepsUseTheServicesPlaces) {
  // mkdtemp writes the final name over the X characters in place, so it needs the string's own
  // buffer.
  std::string dir = "/tmp/tams-phc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  privhelper::phclient::PHClientDeps d = DefaultPHClientDeps();
  EXPECT_EQ(d.helper_bundle_path, privhelper::phclient::SelfDir() + "/tamsider-privhelper");
  std::string file = dir + "/dev.tamsider.app.vodu/defaults.json";
  // With no file yet the count reads as 0, not as an error.
  EXPECT_EQ(d.read_dismiss_count(), 0);
  std::filesystem::create_directories(dir + "/dev.tamsider.app.vodu");
  std::ofstream(file) << R"({"other":true,"admin_dismissCount":1})";
  EXPECT_EQ(d.read_dismiss_count(), 1);
  d.write_dismiss_count(2);
  EXPECT_EQ(privhelper::phclient::ReadDismissCount(file), 2);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The count went from 1 to 2 and the unrelated key survived; the exact text also fixes the key
  // order, which differs from the order written above.
  EXPECT_EQ(text, R"({"admin_dismissCount":2,"other":true})");
  std::filesystem::remove_all(dir);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vodu::vzf::native
