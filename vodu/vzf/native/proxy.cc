#include "vodu/vzf/native/proxy.h"

#include <libsecret/secret.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/jsonfield/jsonfield.h"
#include "base/task.h"
#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/native/dispatch.h"

namespace vodu::vzf::native {
namespace {

// The longest JSON text parsed here: settings and records of a few kilobytes.
constexpr size_t kMaxBridgeText = 16 << 20;

using nlohmann::json;

std::string Env(const char* lower, const char* upper) {
  const char* v = getenv(lower);
  if (!v || !*v) v = getenv(upper);
  return v ? v : "";
}

// A dictionary like the system store's, from proxy URLs of the environment.
json DictionaryFromEnv() {
  json d = json::object();
  auto add = [&](const std::string& prefix, const std::string& url) {
    if (url.empty()) return;
    std::string rest = url;
    size_t scheme = rest.find("://");
    if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
    size_t slash = rest.find('/');
    if (slash != std::string::npos) rest = rest.substr(0, slash);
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
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
      host = rest.substr(0, colon);
      port = atoi(rest.c_str() + colon + 1);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) return;
    d[prefix + "Enable"] = 1;
    d[prefix + "Proxy"] = host;
    if (port > 0) d[prefix + "Port"] = port;
    if (!user.empty()) d[prefix + "User"] = user;
  };
  add("HTTP", Env("http_proxy", "HTTP_PROXY"));
  add("HTTPS", Env("https_proxy", "HTTPS_PROXY"));
  add("SOCKS", Env("all_proxy", "ALL_PROXY"));
  std::string no = Env("no_proxy", "NO_PROXY");
  json list = json::array();
  std::stringstream ss(no);
  std::string item;
  while (std::getline(ss, item, ',')) {
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) list.push_back(item);
  }
  if (!list.empty()) d["ExceptionsList"] = list;
  return d;
}

std::string LookupPassword(const std::string& host, int port, const char* protocol) {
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

std::string ProxySettingsJson(const std::string& dictionary_json, bool need_auth) {
  base::Result<json> parsed = base::jsonfield::ParseText(dictionary_json, kMaxBridgeText);
  json d = parsed ? std::move(*parsed) : json();
  json out = json::object();
  struct Proto {
    const char* key;  // dictionary prefix
    const char* out;  // record prefix
    const char* code;
  };
  const Proto protos[] = {
      {"HTTP", "http", "htpx"}, {"HTTPS", "https", "htsx"}, {"SOCKS", "socks", "sox "}};
  bool dict = d.is_object();
  for (const Proto& p : protos) {
    std::string k = p.key;
    std::string o = p.out;
    bool enabled = false;
    if (dict) {
      auto e = d.find(k + "Enable");
      enabled = e != d.end() &&
                ((e->is_number() && e->get<double>() != 0) || (e->is_boolean() && e->get<bool>()));
    }
    out[o + "Enable"] = enabled;
    if (!enabled) continue;
    auto h = d.find(k + "Proxy");
    auto pt = d.find(k + "Port");
    auto u = d.find(k + "User");
    bool has_host = h != d.end() && h->is_string();
    bool has_port = pt != d.end() && pt->is_number_integer();
    if (has_host) out[o + "Proxy"] = h->get<std::string>();
    if (has_port) out[o + "Port"] = pt->get<int64_t>();
    if (u != d.end() && u->is_string()) out[o + "User"] = u->get<std::string>();
    if (need_auth && has_host && has_port) {
      std::string pw =
          LookupPassword(h->get<std::string>(), static_cast<int>(pt->get<int64_t>()), p.code);
      if (!pw.empty()) out[o + "Password"] = pw;
    }
  }
  json ex = json::array();
  if (dict) {
    auto e = d.find("ExceptionsList");
    if (e != d.end() && e->is_array()) {
      bool all_text = true;
      for (const auto& x : *e) all_text = all_text && x.is_string();
      if (all_text) ex = *e;
    }
  }
  out["exceptionsList"] = ex;
  return out.dump();
}

}  // namespace vodu::vzf::native

extern "C" {

char* swext_proxy_get_settings(bool needAuth) {
  using namespace vodu::vzf::native;
  std::ifstream f(ProxySettingsPath());
  std::string dict;
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    dict = ss.str();
  } else {
    dict = DictionaryFromEnv().dump();
  }
  return CopyCString(ProxySettingsJson(dict, needAuth));
}

GResultErr swext_proxy_monitor_changes(void) {
  using namespace vodu::vzf::native;
  std::string path = ProxySettingsPath();
  std::string dir = path.substr(0, path.rfind('/'));
  std::string name = path.substr(path.rfind('/') + 1);
  base::UniqueFd fd(inotify_init1(IN_CLOEXEC));
  if (!fd.valid()) return GResultErr{CopyCString("failed to set notification keys")};
  // Watch the directory: editors replace the file, and it may not exist yet.
  std::string parent = dir.substr(0, dir.rfind('/'));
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
                 std::string what = ev->len ? ev->name : "";
                 if (!dir_watched && what == dir.substr(dir.rfind('/') + 1)) {
                   dir_watched =
                       inotify_add_watch(fd->get(), dir.c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_CREATE) >= 0;
                 } else if (what == name && !(ev->mask & IN_CREATE)) {
                   swext_proxy_cb_changed();
                 }
                 p += sizeof(inotify_event) + ev->len;
               }
             }
           });
  return GResultErr{nullptr};
}

}  // extern "C"
