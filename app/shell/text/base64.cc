/*
 * Turns bytes into base64 text and back by regrouping bits. Encoding packs three bytes into a
 * 24-bit value and cuts it into four 6-bit indexes; decoding shifts six bits per character into an
 * accumulator and takes a byte off once eight are there. The option selects the alphabet for
 * encoding, while decoding accepts both through Value, even mixed in one text.
 */
#include "app/shell/text/base64.h"

#include <cstdint>

namespace app::text {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Options options) {
  const char* alphabet = options.urlSafe ? kUrl : kStd;
  std::string out;
  // Four characters per started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Through uint8_t first, because a negative char would sign-extend and overwrite the other
    // bytes with ones.
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                       uint8_t(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (options.pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  size_t end = text.size();
  if (end % 4 == 0 && end > 0) {
    // Padding only as the last one or two characters of a padded text.
    if (text[end - 1] == '=') --end;
    // At most two are removed, so in "Y===" one stays in the body and is rejected there as a
    // character.
    if (end > 0 && text[end - 1] == '=' && end == text.size() - 1) --end;
  }
  const std::string_view body = text.substr(0, end);
  // A single character over carries six bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  if (end != text.size() && (body.size() + (text.size() - end)) % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const int v = Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // The bits of a last partial character must be zero, so each text decodes from one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace app::text
