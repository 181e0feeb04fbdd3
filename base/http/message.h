// File: base/http/message.h
//
// What HTTP/1.1 requests and responses share: the header list, the reason phrases of status
// codes, and the errors that reading a message reports.
//
//   Header h;
//   h.Set("Content-Type", "application/json");
//   if (h.Get("content-type") == "application/json") ...   // names compare case-insensitively
//
// Errors callers recognise with `err.Is(tag)`:
//   kErrEof            the peer closed the connection before the first byte of a message
//   kErrUnexpectedEof  the peer closed it inside a message (a truncated head or body)
//   kErrMalformed      the bytes are not HTTP/1.x (the text says what the parser found)
//   kErrHeadTooLarge   the head is longer than the reader's limit
//   kErrBodyTooLarge   the body is longer than the limit
//
// Thread safety: plain values; not synchronised.
#ifndef TAMS_BASE_HTTP_MESSAGE_H_
#define TAMS_BASE_HTTP_MESSAGE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::http {

inline constexpr ErrorTag kErrEof{"EOF", ErrorKind::kClosed};
inline constexpr ErrorTag kErrUnexpectedEof{"unexpected EOF", ErrorKind::kProtocol};
inline constexpr ErrorTag kErrMalformed{"malformed HTTP message", ErrorKind::kProtocol};
inline constexpr ErrorTag kErrHeadTooLarge{"message head too large", ErrorKind::kProtocol};
inline constexpr ErrorTag kErrBodyTooLarge{"body too large", ErrorKind::kInvalidArgument};

// Header fields in arrival order. Names keep their spelling and compare case-insensitively.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // All values of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of `name` by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Whether a comma-separated header value (such as Connection) lists `token`.
bool HasToken(std::string_view value, std::string_view token);

// "OK" for 200, "Not Found" for 404, ...; empty for codes without a standard phrase.
std::string_view StatusText(int code);

}  // namespace base::http

#endif  // TAMS_BASE_HTTP_MESSAGE_H_
