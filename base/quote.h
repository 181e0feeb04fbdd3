// File: base/quote.h
//
// Quoting of text for messages: what a user reads in an error or a log line shows exactly which
// bytes a name or value held, control bytes included.
#ifndef TAMS_BASE_QUOTE_H_
#define TAMS_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace base {

// `s` in double quotes, with backslash escapes for quotes and backslashes, \n, \t and \r, and
// \xNN for any other control byte (0x00-0x1f, 0x7f). Other bytes, UTF-8 included, stay as they are.
//   Quote("a\"b\n") == "\"a\\\"b\\n\""
std::string Quote(std::string_view s);

}  // namespace base

#endif  // TAMS_BASE_QUOTE_H_
