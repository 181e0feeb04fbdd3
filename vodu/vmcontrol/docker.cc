/*
 * Sends one HTTP request per call to the Docker engine over its unix socket and reduces the answer
 * to success or an error with the engine's own message. The escaping functions are separate from
 * that: Call appends its path as given, so ids and image references must be escaped before the
 * path is built.
 */
#include "vodu/vmcontrol/docker.h"

#include "base/http/client.h"
#include "base/jsonfield/jsonfield.h"

namespace vodu::vmcontrol {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == ':' || c == '@';
}

std::string Escape(const std::string& s, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned so that both hex digits index kHex within 0..15: a space, 0x20,
  // gives "%20", and a non-ASCII UTF-8 letter is encoded byte by byte.
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // "." and ".." as whole segments would walk the path; encode their dots.
  if (out == "." || out == "..") {
    std::string enc;
    for (size_t i = 0; i < out.size(); ++i) enc += "%2E";
    return enc;
  }
  return out;
}

constexpr size_t kMaxErrorBody = 1 << 20;

class SocketCaller : public DockerCaller {
 public:
  explicit SocketCaller(std::string socket_path)
      : client_({.dial = base::http::UnixDialer(std::move(socket_path)),
                 .max_idle_conns = 1,
                 .idle_conn_timeout = std::chrono::seconds(1)}) {}

  base::Status Call(const std::string& method, const std::string& path,
                    const nlohmann::json* body) override {
    base::http::Request req;
    req.method = method;
    // The dialer connects to the socket whatever the URL says, so the host is only a placeholder.
    // The path must begin with a slash.
    req.url = "http://docker/v1.43" + path;
    if (body) {
      req.body = body->dump();
      req.header.Set("Content-Type", "application/json");
    }
    if (path.rfind("/images/", 0) == 0) {
      // The registry-auth header the engine expects on image paths: an empty credential.
      req.header.Set("X-Registry-Auth", "e30=");
    }
    base::Result<std::unique_ptr<base::http::Response>> resp = client_.Do(std::move(req));
    if (!resp) return resp.error();
    int code = (*resp)->status_code();
    // Read before the status is judged, so also on success; a failed read matters only for an
    // error status, where the status text replaces the body.
    base::Result<std::string> text = (*resp)->ReadAll(kMaxErrorBody);
    // The engine answers 304 when a container is already started or stopped, which is what the
    // caller wanted.
    if ((code >= 200 && code <= 299) || code == 304) return base::Ok();
    std::string message = text ? *text : (*resp)->status();
    base::Result<nlohmann::json> j = base::jsonfield::ParseText(message, kMaxErrorBody);
    if (j && j->is_object() && j->contains("message") && (*j)["message"].is_string()) {
      message = (*j)["message"].get<std::string>();
    } else {
      while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
      }
    }
    return base::Error(code == 404 ? base::ErrorKind::kNotFound : base::ErrorKind::kUnknown,
                       "[Docker] " + message);
  }

 private:
  base::http::Client client_;
};

}  // namespace

std::shared_ptr<DockerCaller> NewDockerSocketCaller(std::string socket_path) {
  return std::make_shared<SocketCaller>(std::move(socket_path));
}

std::string EscapePathSegment(const std::string& s) { return Escape(s, false); }

// Splits at each slash and escapes the parts one by one, so "reg:5000/a b" becomes
// "reg:5000/a%20b" with its separator kept.
std::string EscapeImageRef(const std::string& s) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    std::string seg =
        s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out += Escape(seg, false);
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace vodu::vmcontrol
