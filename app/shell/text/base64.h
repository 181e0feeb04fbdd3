// File: app/shell/text/base64.h
//
// Base64 of the application's URLs (RFC 4648): the standard alphabet or the URL-safe one, with
// or without "=" padding.
//
//   std::string id = app::text::Base64Encode("default/web", {.urlSafe = true, .pad = false});
//   std::optional<std::string> name = app::text::Base64Decode("YWI");   // "ab"
//
// Thread safety: pure functions.
#ifndef TAMS_APP_SHELL_TEXT_BASE64_H_
#define TAMS_APP_SHELL_TEXT_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace app::text {

struct Base64Options {
  bool urlSafe = false;  // "-" and "_" in place of "+" and "/"
  bool pad = true;       // "=" up to a multiple of four
};

std::string Base64Encode(std::string_view bytes, Base64Options options = {});

// Either alphabet, padded or not; nothing for any other character, a misplaced "=", a length
// no encoding has, or bits left over in the last character.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace app::text

#endif  // TAMS_APP_SHELL_TEXT_BASE64_H_
