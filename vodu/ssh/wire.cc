/*
 * Converts the payloads of SSH session requests between wire bytes and plain structs. The parsers
 * read field after field through a `Cursor` and return nullopt when one is cut short; bytes after
 * the last field they need are ignored. The encoders build the same big-endian layout, with pixel
 * sizes written as 0 and dropped again on parsing. Nothing is kept between calls.
 */
#include "vodu/ssh/wire.h"

namespace vodu::ssh {
namespace {

// Reads from the front of `in`, never past its end.
struct Cursor {
  std::string_view in;

  std::optional<uint32_t> U32() {
    if (in.size() < 4) return std::nullopt;
    uint32_t v = 0;
    // The cast stops a negative `char` from setting the upper bits. Bytes 00 00 01 2C give 300.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(in[i]);
    in.remove_prefix(4);
    return v;
  }
  std::optional<std::string_view> String() {
    auto n = U32();
    // On failure the length may already be consumed, so the cursor's position means nothing
    // afterwards.
    if (!n || *n > in.size()) return std::nullopt;
    std::string_view s = in.substr(0, *n);
    in.remove_prefix(*n);
    return s;
  }
};

}  // namespace

std::optional<TerminalModes> ParseTerminalModes(std::string_view encoded) {
  TerminalModes m;
  while (!encoded.empty()) {
    uint8_t op = static_cast<uint8_t>(encoded[0]);
    if (op == kTtyOpEnd || op >= kFirstReservedOpcode) break;
    // An entry is one opcode byte and four value bytes. A list without an end marker is accepted,
    // and a repeated opcode keeps its last value.
    if (encoded.size() < 5) return std::nullopt;
    Cursor c{encoded.substr(1, 4)};
    m[op] = *c.U32();
    encoded.remove_prefix(5);
  }
  return m;
}

std::optional<Pty> ParsePtyRequest(std::string_view payload) {
  Cursor c{payload};
  auto term = c.String();
  auto cols = c.U32();
  auto rows = c.U32();
  auto px_w = c.U32();
  auto px_h = c.U32();
  auto modes = c.String();
  // Reads after a failed one may hold misplaced values, so no field is used before all are
  // checked.
  if (!term || !cols || !rows || !px_w || !px_h || !modes) return std::nullopt;
  auto parsed = ParseTerminalModes(*modes);
  if (!parsed) return std::nullopt;
  Pty p;
  p.Term = std::string(*term);
  p.Window = {static_cast<int>(*cols), static_cast<int>(*rows)};
  p.TerminalModes = std::move(*parsed);
  return p;
}

std::optional<Window> ParseWinchRequest(std::string_view payload) {
  Cursor c{payload};
  auto cols = c.U32();
  auto rows = c.U32();
  if (!cols || !rows || *cols == 0 || *rows == 0) return std::nullopt;
  return Window{static_cast<int>(*cols), static_cast<int>(*rows)};
}

std::optional<EnvRequest> ParseEnvRequest(std::string_view payload) {
  Cursor c{payload};
  auto name = c.String();
  auto value = c.String();
  if (!name || !value) return std::nullopt;
  return EnvRequest{std::string(*name), std::string(*value)};
}

std::optional<std::string> ParseStringRequest(std::string_view payload) {
  Cursor c{payload};
  auto s = c.String();
  if (!s) return std::nullopt;
  return std::string(*s);
}

std::string EncodeUint32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

std::string EncodeString(std::string_view s) {
  return EncodeUint32(static_cast<uint32_t>(s.size())) + std::string(s);
}

std::string EncodeTerminalModes(const TerminalModes& modes) {
  std::string out;
  for (const auto& [op, v] : modes) {
    // The parser stops at such an opcode, so writing it would lose the modes after it.
    if (op == kTtyOpEnd || op >= kFirstReservedOpcode) continue;
    out += static_cast<char>(op);
    out += EncodeUint32(v);
  }
  out += static_cast<char>(kTtyOpEnd);
  return out;
}

std::string EncodePtyRequest(const Pty& pty) {
  return EncodeString(pty.Term) + EncodeUint32(static_cast<uint32_t>(pty.Window.Width)) +
         EncodeUint32(static_cast<uint32_t>(pty.Window.Height)) + EncodeUint32(0) +
         EncodeUint32(0) + EncodeString(EncodeTerminalModes(pty.TerminalModes));
}

}  // namespace vodu::ssh
