/*
 * Produces the proxy settings record as JSON and reports when the settings file changes. Settings
 * come from the user's file when it can be opened, otherwise from the proxy variables of the
 * environment; both become one dictionary, which is turned into the outgoing record with passwords
 * looked up in the secret store on request. The watch runs on its own task for as long as its
 * descriptor can be read, and its callback carries no data, so a receiver gets new values by
 * asking for the settings again.
 */
#include "vodu/vzf/native/proxy.h"

#include <libsecret/secret.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/jsonfield/jsonfield.h"
#include "base/jsonfield/loose.h"
#include "base/task.h"
#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/bridge/records.h"
#include "vodu/vzf/native/dispatch.h"

namespace vodu::vzf::native {
namespace {

// The longest JSON text parsed here: settings and records of a few kilobytes.
constexpr size_t kMaxBridgeText = 16 << 20;

namespace jf = base::jsonfield;

// The settings file's dictionary, with the keys of the system proxy dictionary. The file is
// the user's: each value of another type than its key's reads as absent, so one odd entry
// costs that entry only.
struct ProxyDictionary {
  bool HTTPEnable = false;  // a number other than 0, or true
  std::string HTTPProxy;
  int64_t HTTPPort = 0;
  std::string HTTPUser;
  bool HTTPSEnable = false;
  std::string HTTPSProxy;
  int64_t HTTPSPort = 0;
  std::string HTTPSUser;
  bool SOCKSEnable = false;
  std::string SOCKSProxy;
  int64_t SOCKSPort = 0;
  std::string SOCKSUser;
  std::vector<std::string> ExceptionsList;  // only when every element is text
};

TAMS_JSON_RECORD(ProxyDictionary) {
  using D = ProxyDictionary;
  static const jf::RecordTable& t =
      jf::Table<D>("ProxyDictionary")
          .Field("HTTPEnable", &D::HTTPEnable, jf::kLooseFlag)
          .Field("HTTPProxy", &D::HTTPProxy, jf::kLooseText)
          .Field("HTTPPort", &D::HTTPPort, jf::kLooseInteger)
          .Field("HTTPUser", &D::HTTPUser, jf::kLooseText)
          .Field("HTTPSEnable", &D::HTTPSEnable, jf::kLooseFlag)
          .Field("HTTPSProxy", &D::HTTPSProxy, jf::kLooseText)
          .Field("HTTPSPort", &D::HTTPSPort, jf::kLooseInteger)
          .Field("HTTPSUser", &D::HTTPSUser, jf::kLooseText)
          .Field("SOCKSEnable", &D::SOCKSEnable, jf::kLooseFlag)
          .Field("SOCKSProxy", &D::SOCKSProxy, jf::kLooseText)
          .Field("SOCKSPort", &D::SOCKSPort, jf::kLooseInteger)
          .Field("SOCKSUser", &D::SOCKSUser, jf::kLooseText)
          .Field("ExceptionsList", &D::ExceptionsList, jf::kLooseTextList)
          .Build();
  return t;
}

// Keys are matched exactly, as the system store names them.
constexpr jf::ReadRules kDictionaryRules{.fold_case = false, .require_fields = false};

// An empty lower-case variable counts as unset and lets the upper-case one decide; with neither
// set the result is empty.
std::string Env(const char* lower, const char* upper) {
  const char* v = getenv(lower);
  if (!v || !*v) v = getenv(upper);
  return v ? v : "";
}

// A dictionary like the system store's, from proxy URLs of the environment.
ProxyDictionary DictionaryFromEnv() {
  ProxyDictionary d;
  // Takes one URL apart in order: scheme, path, user part, then port. For bob:pw@px:3128/x the
  // path goes first, then the user becomes bob, the host px and the port 3128. An empty URL or
  // host leaves the outputs untouched, so that proxy stays disabled.
  auto add = [&](const std::string& url, bool& enable, std::string& proxy, int64_t& port_out,
                 std::string& user_out) {
    if (url.empty()) return;
    std::string rest = url;
    size_t scheme = rest.find("://");
    if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
    size_t slash = rest.find('/');
    if (slash != std::string::npos) rest = rest.substr(0, slash);
    // The last @ ends the user part, so an @ within a password does not end up in the host.
    size_t at = rest.rfind('@');
    std::string user;
    if (at != std::string::npos) {
      user = rest.substr(0, at);
      rest = rest.substr(at + 1);
      size_t colon = user.find(':');
      if (colon != std::string::npos) user = user.substr(0, colon);  // never the password
    }
    std::string host = rest;
    int port = 0;
    size_t colon = rest.rfind(':');
    // A colon with ] after it lies inside a bracketed IPv6 host and separates no port: [a:b] has
    // none, while [a:b]:80 splits into [a:b] and 80.
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
      host = rest.substr(0, colon);
      port = atoi(rest.c_str() + colon + 1);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) return;
    enable = true;
    proxy = host;
    // No default is filled in by scheme: a URL without a port leaves 0, and SettingsText then
    // looks up no password.
    if (port > 0) port_out = port;
    user_out = user;
  };
  add(Env("http_proxy", "HTTP_PROXY"), d.HTTPEnable, d.HTTPProxy, d.HTTPPort, d.HTTPUser);
  add(Env("https_proxy", "HTTPS_PROXY"), d.HTTPSEnable, d.HTTPSProxy, d.HTTPSPort, d.HTTPSUser);
  // Fills the SOCKS entries whatever scheme the URL names, since add drops the scheme.
  add(Env("all_proxy", "ALL_PROXY"), d.SOCKSEnable, d.SOCKSProxy, d.SOCKSPort, d.SOCKSUser);
  std::stringstream ss(Env("no_proxy", "NO_PROXY"));
  std::string item;
  while (std::getline(ss, item, ',')) {
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    // Items left empty by stray commas are dropped: "a, b,," gives a and b.
    if (!item.empty()) d.ExceptionsList.push_back(item);
  }
  return d;
}

// Returns empty text alike for no match, a failed lookup and a password that is not UTF-8. The
// call is synchronous, so the caller waits for the secret store.
std::string LookupPassword(const std::string& host, int port, const char* protocol) {
  // The flag makes items match by their attributes alone, whatever schema name they were stored
  // under.
  static const SecretSchema schema = {"dev.tamsider.InternetPassword",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"port", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  GError* err = nullptr;
  std::string port_s = std::to_string(port);
  gchar* pw = secret_password_lookup_sync(&schema, nullptr, &err, "server", host.c_str(), "port",
                                          port_s.c_str(), "protocol", protocol, nullptr);
  if (err) g_error_free(err);
  if (!pw) return "";
  // Copied first, because secret_password_free clears the memory before releasing it.
  std::string out = pw;
  secret_password_free(pw);
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return "";
  return out;
}

}  // namespace

std::string ProxySettingsPath() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  std::string dir = xdg && *xdg ? xdg : std::string(home ? home : "") + "/.config";
  return dir + "/tamsider/proxy.json";
}

namespace {

// The record the service reads, from a dictionary; the passwords from the secret store.
std::string SettingsText(const ProxyDictionary& d, bool need_auth) {
  bridge::SwextProxySettings out;
  // A disabled proxy keeps the record's defaults, so a host left in the file under a false flag is
  // not passed on. The secret store is asked only with need_auth, a host and a non-zero port.
  auto take = [need_auth](bool enable, const std::string& host, int64_t port,
                          const std::string& user, const char* code, bool& o_enable,
                          std::string& o_host, int64_t& o_port, std::string& o_user,
                          std::string& o_password) {
    o_enable = enable;
    if (!enable) return;
    o_host = host;
    o_port = port;
    o_user = user;
    if (need_auth && !host.empty() && port != 0) {
      o_password = LookupPassword(host, static_cast<int>(port), code);
    }
  };
  take(d.HTTPEnable, d.HTTPProxy, d.HTTPPort, d.HTTPUser, "htpx", out.HTTPEnable, out.HTTPProxy,
       out.HTTPPort, out.HTTPUser, out.HTTPPassword);
  take(d.HTTPSEnable, d.HTTPSProxy, d.HTTPSPort, d.HTTPSUser, "htsx", out.HTTPSEnable,
       out.HTTPSProxy, out.HTTPSPort, out.HTTPSUser, out.HTTPSPassword);
  // The trailing space belongs to the code and counts when the store compares attributes.
  take(d.SOCKSEnable, d.SOCKSProxy, d.SOCKSPort, d.SOCKSUser, "sox ", out.SOCKSEnable,
       out.SOCKSProxy, out.SOCKSPort, out.SOCKSUser, out.SOCKSPassword);
  out.ExceptionsList = d.ExceptionsList;
  return jf::EncodeText(out);
}

}  // namespace

std::string ProxySettingsJson(const std::string& dictionary_json, bool need_auth) {
  // Text that is not a JSON object is an empty dictionary.
  ProxyDictionary d;
  // The reset drops whatever a failed parse may already have filled in.
  if (!jf::Parse(dictionary_json, d, kMaxBridgeText, {.rules = kDictionaryRules})) d = {};
  return SettingsText(d, need_auth);
}

}  // namespace vodu::vzf::native

extern "C" {

char* swext_proxy_get_settings(bool needAuth) {
  using namespace vodu::vzf::native;
  std::ifstream f(ProxySettingsPath());
  // Only a file that cannot be opened brings in the environment; one that opens but holds no JSON
  // object yields settings from an empty dictionary, with the proxies disabled.
  if (!f) return CopyCString(SettingsText(DictionaryFromEnv(), needAuth));
  std::stringstream ss;
  ss << f.rdbuf();
  return CopyCString(ProxySettingsJson(ss.str(), needAuth));
}

GResultErr swext_proxy_monitor_changes(void) {
  using namespace vodu::vzf::native;
  std::string path = ProxySettingsPath();
  std::string dir = path.substr(0, path.rfind('/'));
  std::string name = path.substr(path.rfind('/') + 1);
  // Close-on-exec keeps programs started by this process from inheriting the descriptor.
  base::UniqueFd fd(inotify_init1(IN_CLOEXEC));
  if (!fd.valid()) return GResultErr{CopyCString("failed to set notification keys")};
  // Watch the directory: editors replace the file, and it may not exist yet.
  std::string parent = dir.substr(0, dir.rfind('/'));
  // Without the settings directory the watch falls back to its parent, waiting for the directory
  // to appear; if neither can be watched, the caller gets an error.
  if (inotify_add_watch(fd.get(), dir.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) < 0) {
    if (inotify_add_watch(fd.get(), parent.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      return GResultErr{CopyCString("failed to set notification keys")};
    }
  }
  // Shared, since a task's function is copyable and the descriptor is not.
  base::Go("proxy settings watch", "vodu/vzf/native",
           [fd = std::make_shared<base::UniqueFd>(std::move(fd)), dir, name, parent] {
             alignas(inotify_event) char buf[4096];
             bool dir_watched = access(dir.c_str(), F_OK) == 0;
             while (true) {
               ssize_t n = read(fd->get(), buf, sizeof buf);
               if (n < 0 && errno == EINTR) continue;
               // Any other failure would fail again at once: the watch ends rather than spin.
               if (n <= 0) return;
               for (char* p = buf; p < buf + n;) {
                 auto* ev = reinterpret_cast<inotify_event*>(p);
                 // An event about the watched directory itself carries no name.
                 std::string what = ev->len ? ev->name : "";
                 // The settings directory has appeared under the parent, so its own watch is added
                 // now; if that fails, the flag stays false and the next event with this name
                 // tries again.
                 if (!dir_watched && what == dir.substr(dir.rfind('/') + 1)) {
                   dir_watched =
                       inotify_add_watch(fd->get(), dir.c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) >= 0;
                 } else if (what == name && !(ev->mask & IN_CREATE)) {
                   // Runs on the watch task. A creation is skipped since the close after writing
                   // reports the finished file; a deletion does report, as the settings then come
                   // from the environment.
                   swext_proxy_cb_changed();
                 }
                 // Events vary in length: len counts the name with its padding, so the step is the
                 // fixed header plus len.
                 p += sizeof(inotify_event) + ev->len;
               }
             }
           });
  return GResultErr{nullptr};
}

}  // extern "C"
