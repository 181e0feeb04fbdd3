#include "vodu/crashreport/crashreport.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <vector>

#include "base/http/client.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"
#include "vodu/atomicfile/atomicfile.h"
#include "vodu/crashreport/tls.h"

namespace vodu::crashreport {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

constexpr const char* kArea = "vodu/crashreport";
constexpr const char* kRedacted = "[redacted]";
constexpr size_t kMaxQueued = 50;
// How long closing the client waits for a send in flight before leaving it to finish alone.
constexpr std::chrono::seconds kCloseWait{2};

bool IsLoopbackHost(std::string_view h) {
  return h == "127.0.0.1" || h == "::1" || h == "localhost";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "2026-12-16T12:34:56.789Z"
std::string Timestamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string EventId() {
  static base::Mutex mu;
  static std::mt19937_64 rng TAMS_GUARDED_BY(mu){std::random_device{}()};
  base::MutexLock lock(&mu);
  char buf[33];
  snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
           static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

base::Result<Endpoint> ParseEndpoint(std::string_view text) {
  auto bad = [](const std::string& why) {
    return base::Error(ErrorKind::kInvalidArgument, "crash-report endpoint: " + why);
  };
  Endpoint e;
  std::string_view rest;
  if (text.rfind("https://", 0) == 0) {
    rest = text.substr(8);
  } else if (text.rfind("http://", 0) == 0) {
    e.tls = false;
    rest = text.substr(7);
  } else {
    return bad("not an https:// address");
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  e.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return bad("no project key");
  e.key = std::string(authority.substr(0, at));
  std::string_view hostport = authority.substr(at + 1);
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return bad("bad host");
    e.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("bad host");
      port = after.substr(1);
    }
  } else {
    size_t colon = hostport.rfind(':');
    e.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  if (e.host.empty()) return bad("no host");
  for (char c : e.host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') {
      return bad("bad host");
    }
  }
  for (char c : e.path) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("bad path");
  }
  e.port = e.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned v = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || (v = v * 10 + (c - '0')) > 65535) {
        return bad("bad port");
      }
    }
    if (v == 0) return bad("bad port");
    e.port = static_cast<uint16_t>(v);
  }
  // Reports hold stack texts: in the clear they may go only to this machine.
  if (!e.tls && !IsLoopbackHost(e.host)) return bad("plain http only to a loopback host");
  return e;
}

std::string Scrub(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  // Credentials in URLs: "scheme://user:pass@host" keeps the scheme and the host.
  for (size_t pos = 0; (pos = s.find("://", pos)) != std::string::npos;) {
    size_t start = pos + 3;
    size_t end = start;
    while (end < s.size() && s[end] != '/' && s[end] != '@' &&
           !std::isspace(static_cast<unsigned char>(s[end])) && s[end] != '"' && s[end] != '\'') {
      ++end;
    }
    if (end < s.size() && s[end] == '@' && end > start) {
      s.replace(start, end - start, kRedacted);
      pos = start + strlen(kRedacted) + 1;
    } else {
      pos = start;
    }
  }
  // Values of secret-looking keys and authorization headers, up to the end of the word or line.
  struct Key {
    const char* name;
    bool to_line_end;
  };
  static const Key kKeys[] = {{"password=", false},
                              {"passwd=", false},
                              {"token=", false},
                              {"secret=", false},
                              {"key=", false},
                              {"authorization:", true},
                              {"proxy-authorization:", true},
                              {"x-tamsider-key:", true}};
  std::string lower = Lower(s);
  for (const Key& k : kKeys) {
    std::string name = k.name;
    for (size_t pos = 0; (pos = lower.find(name, pos)) != std::string::npos;) {
      size_t start = pos + name.size();
      while (k.to_line_end && start < s.size() && s[start] == ' ') ++start;
      size_t end = start;
      while (end < s.size() && s[end] != '\n' && s[end] != '\r' &&
             (k.to_line_end || (!std::isspace(static_cast<unsigned char>(s[end])) &&
                                s[end] != '&' && s[end] != '"' && s[end] != ','))) {
        ++end;
      }
      if (end > start && s.compare(start, end - start, kRedacted) != 0) {
        s.replace(start, end - start, kRedacted);
        lower.replace(start, end - start, kRedacted);
      }
      pos = start + 1;
    }
  }
  for (const std::string& secret : secrets) {
    if (secret.size() < 3) continue;  // too short to tell from ordinary text
    for (size_t pos = 0; (pos = s.find(secret, pos)) != std::string::npos;) {
      s.replace(pos, secret.size(), kRedacted);
      pos += strlen(kRedacted);
    }
  }
  return s;
}

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Options opts;
  std::optional<Endpoint> endpoint;
  std::unique_ptr<base::http::Client> http;

  base::Mutex mu;
  base::CondVar cv;
  std::deque<std::string> queue TAMS_GUARDED_BY(mu);  // documents waiting for the sender
  size_t in_flight TAMS_GUARDED_BY(mu) = 0;           // taken by the sender, not yet done
  bool closed TAMS_GUARDED_BY(mu) = false;
  bool sender_done TAMS_GUARDED_BY(mu) = false;  // the sender's loop has returned
  std::vector<std::string> secrets TAMS_GUARDED_BY(mu);
  uint64_t seq TAMS_GUARDED_BY(mu) = 0;
  Client::Stats stats TAMS_GUARDED_BY(mu);
  base::Task sender;

  void SenderLoop() {
    base::MutexLock lock(&mu);
    for (;;) {
      while (!closed && queue.empty()) cv.Wait(&mu);
      if (queue.empty()) {
        sender_done = true;
        cv.SignalAll();
        return;
      }
      std::string doc = std::move(queue.front());
      queue.pop_front();
      ++in_flight;
      mu.Unlock();
      Send(doc);
      mu.Lock();
      --in_flight;
      cv.SignalAll();
    }
  }

  void Send(const std::string& doc) {
    base::http::Request req;
    req.method = "POST";
    std::string host =
        endpoint->host.find(':') != std::string::npos ? "[" + endpoint->host + "]" : endpoint->host;
    req.url = "http://" + host + ":" + std::to_string(endpoint->port) + endpoint->path;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("X-Tamsider-Key", endpoint->key);
    req.body = doc;
    req.timeout = opts.send_timeout;
    base::Result<std::unique_ptr<base::http::Response>> r = http->Do(std::move(req));
    if (!r) {
      base::LogDebug("crash report not sent", {{"error", r.error().message()}});
      base::MutexLock lock(&mu);
      ++stats.failed;
      return;
    }
    {
      base::MutexLock lock(&mu);
      ++stats.answered;
    }
    int code = (*r)->status_code();
    (void)(*r)->ReadAll(64 * 1024);
    (*r)->Close();
    if (code < 200 || code > 299) {
      base::LogDebug("crash report refused", {{"status", (*r)->status()}});
    }
  }

  std::string Spool(const std::string& doc) {
    if (opts.spool_dir.empty()) return "";
    std::error_code ec;
    fs::create_directories(opts.spool_dir, ec);
    chmod(opts.spool_dir.c_str(), 0700);
    uint64_t n;
    {
      base::MutexLock lock(&mu);
      n = ++seq;
    }
    auto now = std::chrono::system_clock::now().time_since_epoch();
    char name[64];
    // Names sort by time: the oldest are the first ones to go.
    snprintf(
        name, sizeof name, "%020lld-%06llu.json",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
        static_cast<unsigned long long>(n % 1000000));
    std::string path = opts.spool_dir + "/" + name;
    if (base::Status st = atomicfile::WriteFile(path, doc, 0600); !st) {
      base::LogError("failed to spool crash report", {{"error", st.error().message()}});
      return "";
    }
    Prune();
    return path;
  }

  void Prune() {
    std::error_code ec;
    std::vector<std::string> names;
    for (const fs::directory_entry& d : fs::directory_iterator(opts.spool_dir, ec)) {
      std::string n = d.path().filename().string();
      if (n.size() > 5 && n.ends_with(".json") && n.front() != '.') names.push_back(n);
    }
    if (names.size() <= opts.max_spooled) return;
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i + opts.max_spooled < names.size(); ++i) {
      fs::remove(opts.spool_dir + "/" + names[i], ec);
    }
  }
};

base::Result<std::unique_ptr<Client>> Client::New(Options o) {
  auto impl = std::make_shared<Impl>();
  if (!o.endpoint.empty()) {
    TAMS_ASSIGN_OR_RETURN(Endpoint e, ParseEndpoint(o.endpoint));
    base::http::ClientOptions co;
    co.dial = e.tls ? TlsDialer(e.host, e.port, o.ca_file) : TcpNameDialer(e.host, e.port);
    co.max_idle_conns = 1;
    co.timeout = o.send_timeout;
    co.dial_timeout = o.send_timeout;
    impl->http = std::make_unique<base::http::Client>(std::move(co));
    impl->endpoint = std::move(e);
  }
  impl->opts = std::move(o);
  if (impl->endpoint) {
    // The sender keeps the state alive: a send that hangs may outlive the client.
    impl->sender =
        base::StartTask("crash report sender", kArea, [self = impl] { self->SenderLoop(); });
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() {
  {
    base::MutexLock lock(&impl_->mu);
    impl_->closed = true;
    impl_->queue.clear();
  }
  impl_->cv.SignalAll();
  if (!impl_->sender.joinable()) return;
  // An idle sender ends at once and is joined, so that nothing of it (its connection, the TLS
  // context) outlives the client. A send that hangs must not hold the caller: after a short wait
  // the sender finishes on its own.
  bool done;
  {
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    base::MutexLock lock(&impl_->mu);
    while (!impl_->sender_done && impl_->cv.WaitUntil(&impl_->mu, deadline)) {
    }
    done = impl_->sender_done;
  }
  if (done) {
    impl_->sender.Join();
  } else {
    impl_->sender.Detach();
  }
}

std::string Client::Capture(const Event& e) {
  std::vector<std::string> secrets;
  {
    base::MutexLock lock(&impl_->mu);
    secrets = impl_->secrets;
  }
  if (impl_->endpoint) secrets.push_back(impl_->endpoint->key);
  nlohmann::ordered_json j;
  j["event_id"] = EventId();
  j["timestamp"] = Timestamp(std::chrono::system_clock::now());
  j["level"] = e.level.empty() ? "error" : e.level;
  j["message"] = Scrub(e.message, secrets);
  j["release"] = impl_->opts.release;
  j["stack"] = Scrub(e.stack, secrets);
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  for (const auto& [k, v] : e.tags) tags[k] = Scrub(v, secrets);
  j["tags"] = std::move(tags);
  // Invalid UTF-8 (a cut console line) is replaced, never a reason to lose the report.
  std::string doc = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string path = impl_->Spool(doc);
  if (impl_->endpoint) {
    base::MutexLock lock(&impl_->mu);
    if (!impl_->closed) {
      if (impl_->queue.size() >= kMaxQueued) impl_->queue.pop_front();
      impl_->queue.push_back(std::move(doc));
    }
  }
  impl_->cv.SignalAll();
  return path;
}

bool Client::Flush(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  base::MutexLock lock(&impl_->mu);
  auto idle = [&]() TAMS_REQUIRES(impl_->mu) {
    return impl_->queue.empty() && impl_->in_flight == 0;
  };
  while (!idle() && impl_->cv.WaitUntil(&impl_->mu, deadline)) {
  }
  return idle();
}

Client::Stats Client::stats() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->stats;
}

void Client::AddSecret(std::string secret) {
  base::MutexLock lock(&impl_->mu);
  if (std::find(impl_->secrets.begin(), impl_->secrets.end(), secret) != impl_->secrets.end()) {
    return;
  }
  // Bounded: the proxy settings are read again on every change.
  if (impl_->secrets.size() >= 64) impl_->secrets.erase(impl_->secrets.begin());
  impl_->secrets.push_back(std::move(secret));
}

namespace {

base::Mutex global_mu;
std::shared_ptr<Client> global TAMS_GUARDED_BY(global_mu);

std::shared_ptr<Client> Global() {
  base::MutexLock lock(&global_mu);
  return global;
}

}  // namespace

base::Status Init(Options o) {
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<Client> c, Client::New(std::move(o)));
  base::MutexLock lock(&global_mu);
  global = std::move(c);
  return base::Ok();
}

std::string Capture(const Event& e) {
  std::shared_ptr<Client> c = Global();
  return c ? c->Capture(e) : "";
}

bool Flush(std::chrono::milliseconds limit) {
  std::shared_ptr<Client> c = Global();
  return c ? c->Flush(limit) : true;
}

void AddSecret(std::string secret) {
  if (std::shared_ptr<Client> c = Global()) c->AddSecret(std::move(secret));
}

}  // namespace vodu::crashreport
