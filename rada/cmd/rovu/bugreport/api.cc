/*
 * Sends HTTP requests one at a time through a libcurl easy handle and turns the outcome into a
 * response or a described error. HttpTransport::Do keeps an Exchange on its stack and hands it to
 * the callbacks, which libcurl runs inside curl_easy_perform: OnRead feeds a PUT body, OnHeader
 * keeps the status line and OnBody gathers the answer. An HTTP error status is still a success for
 * Do; ApiClient::Post turns a status outside 2xx into an error and decodes the JSON. The handle
 * outlives the single request, so connections can be reused between calls.
 */
#include "rada/cmd/rovu/bugreport/api.h"

#include <curl/curl.h>

#include <mutex>

#include "base/http/message.h"
#include "base/jsonfield/jsonfield.h"
#include "base/log.h"
#include "nlohmann/json.hpp"

namespace rada::cmd::rovu::bugreport {
namespace {

constexpr size_t kMaxAnswerBytes = 1 << 20;

struct Exchange {
  std::string_view upload;  // what is left of the request body
  HttpResponse resp;
  bool too_big = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Checked before appending, so Body cannot grow past the limit: an answer of exactly 1048576
  // bytes passes, and one more byte ends the transfer.
  if (x->resp.Body.size() + len > kMaxAnswerBytes) {
    x->too_big = true;
    return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
  }
  x->resp.Body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // Each status line ("HTTP/1.1 403 Forbidden") starts a new answer (after a 100 Continue too).
  if (line.starts_with("HTTP/")) {
    // "HTTP/2 200 \r\n" leaves just "200" here, without a reason, and Do completes it later.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
      rest.remove_suffix(1);
    }
    x->resp.Status = std::string(rest);
  }
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

// Hands out the body piece by piece; the 0 returned once upload is empty tells libcurl that the
// body is complete.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = std::min(size * n, x->upload.size());
  std::memcpy(buf, x->upload.data(), len);
  x->upload.remove_prefix(len);
  return len;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// With no flag that lets libcurl guess, an address without a scheme is refused, so "example.com/x"
// gives "", as does one with another scheme such as ftp.
std::string UrlScheme(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string out;
  char* scheme = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    std::string s = scheme;
    if (s == "http" || s == "https") out = s;
  }
  curl_free(scheme);
  curl_url_cleanup(u);
  return out;
}

HttpTransport::HttpTransport(std::chrono::milliseconds limit) : curl_(nullptr), limit_(limit) {
  GlobalInit();
  curl_ = curl_easy_init();
}

HttpTransport::~HttpTransport() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

base::Result<HttpResponse> HttpTransport::Do(std::string_view method, const std::string& url,
                                             const std::vector<std::string>& headers,
                                             std::string_view body) {
  CURL* c = static_cast<CURL*>(curl_);
  std::string what = std::string(method) + " \"" + base::RedactUrl(url) + "\"";
  if (c == nullptr) return base::Error(base::ErrorKind::kInternal, what + ": curl init failed");
  if (UrlScheme(url).empty()) {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       what + ": unsupported protocol scheme (http or https only)");
  }
  // Drops the options of the previous request, such as its method and body, but keeps the live
  // connections.
  curl_easy_reset(c);
  Exchange x;
  x.upload = body;
  // Starts empty so that the failure path can tell whether libcurl wrote a text of its own.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const std::string& h : headers) hdrs = curl_slist_append(hdrs, h.c_str());
  // python's and other small servers ignore "Expect: 100-continue"; we never wait for it.
  hdrs = curl_slist_append(hdrs, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 3L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 60L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  if (method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &x);
    // With the size known, libcurl announces a Content-Length instead of sending the body in
    // chunks.
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so body must stay alive until curl_easy_perform returns.
    // The explicit size is needed because a string_view need not end in a zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    // Only the method word is set in this branch; body is not sent.
    std::string m(method);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(hdrs);
  // Must come before the rc check: a stop by OnBody also ends with CURLE_WRITE_ERROR, which would
  // be reported as kUnavailable.
  if (x.too_big) {
    return base::Error(base::ErrorKind::kProtocol,
                       what + ": answer body over " + std::to_string(kMaxAnswerBytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return base::Error(
        rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kTimeout : base::ErrorKind::kUnavailable,
        what + ": " + base::RedactUrlsIn(cause));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  x.resp.Code = static_cast<int>(code);
  std::string code_text = std::to_string(code);
  // Replaces a status that is the bare code or does not begin with it, so a "200" from HTTP/2
  // gains its reason when StatusText has one.
  if (!x.resp.Status.starts_with(code_text) || x.resp.Status == code_text) {
    std::string_view reason = base::http::StatusText(x.resp.Code);
    x.resp.Status = reason.empty() ? code_text : code_text + " " + std::string(reason);
  }
  return std::move(x.resp);
}

base::Status ApiClient::Post(std::string_view path, const nlohmann::json& request,
                             nlohmann::json* answer) {
  std::string body = request.dump();
  TAMS_ASSIGN_OR_RETURN(HttpResponse resp, t_->Do("POST", base_ + std::string(path),
                                                  {"Content-Type: application/json"}, body));
  if (resp.Code < 200 || resp.Code > 299) {
    return base::Error(base::ErrorKind::kUnavailable,
                       "[api] " + resp.Body + " (" + resp.Status + ")");
  }
  if (answer == nullptr) return base::Ok();
  // Within the nesting limit of every reader of outside JSON (the size is bounded by the read).
  base::Result<nlohmann::json> j = base::jsonfield::ParseText(resp.Body, resp.Body.size());
  // On a decode failure *answer keeps its earlier value.
  if (!j) return j.error().Wrap("decode resp");
  *answer = std::move(*j);
  return base::Ok();
}

}  // namespace rada::cmd::rovu::bugreport
