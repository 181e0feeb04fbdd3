// File: rada/cmd/rovu/bugreport/api.h
//
// The HTTP side of the diagnostic report: one transport (libcurl) shared by the two upload
// steps, and the client of the maker's API service.
//
//   HttpTransport t;
//   ApiClient api(&t, "https://api.example/api/v1");
//   nlohmann::json ans;
//   TAMS_RETURN_IF_ERROR(api.Post("/debug/diag_reports", req, &ans));
//
// Contract:
// - The transport keeps at most 3 idle connections and closes those idle for 60 s; the proxy
//   comes from the process environment (http_proxy, https_proxy, HTTPS_PROXY, all_proxy,
//   no_proxy, as libcurl reads them). Each request has 15 s from its start to the end of the
//   answer's body. Only http and https are spoken; redirects are not followed.
// - A transport failure reads `<Method> "<url>": <cause>` (user information of the URL masked)
//   with kind kUnavailable, or kTimeout when the 15 s passed. An answer body over 1 MiB is a
//   failure ("answer body over 1048576 bytes").
// - `Status` is the status line's code and reason ("403 Forbidden"); answers without a reason
//   (HTTP/2) get the standard one for the code.
// - `Post` fails for a status outside 200..299 with "[api] <body> (<status>)".
//
// Thread safety: one transport and its clients belong to one thread.
#ifndef TAMS_RADA_CMD_ROVU_BUGREPORT_API_H_
#define TAMS_RADA_CMD_ROVU_BUGREPORT_API_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nlohmann/json_fwd.hpp"

namespace rada::cmd::rovu::bugreport {

struct HttpResponse {
  int Code = 0;
  std::string Status;  // "200 OK"
  std::string Body;
};

class HttpTransport {
 public:
  explicit HttpTransport(std::chrono::milliseconds limit = std::chrono::seconds(15));
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  base::Result<HttpResponse> Do(std::string_view method, const std::string& url,
                                const std::vector<std::string>& headers, std::string_view body);

 private:
  void* curl_;  // CURL*, one easy handle so that both steps share its connection cache
  std::chrono::milliseconds limit_;
};

// "https", "http", or "" when `url` does not parse as an absolute URL of either.
std::string UrlScheme(const std::string& url);

class ApiClient {
 public:
  ApiClient(HttpTransport* transport, std::string base) : t_(transport), base_(std::move(base)) {}

  // POSTs `request` as JSON to base + path; decodes the answer into `answer` when not null
  // ("decode resp: ...", within base/jsonfield's nesting limit), else drops it.
  base::Status Post(std::string_view path, const nlohmann::json& request, nlohmann::json* answer);

  const std::string& base() const { return base_; }

 private:
  HttpTransport* t_;
  std::string base_;
};

}  // namespace rada::cmd::rovu::bugreport

#endif  // TAMS_RADA_CMD_ROVU_BUGREPORT_API_H_
