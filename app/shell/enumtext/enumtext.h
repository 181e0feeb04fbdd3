// File: app/shell/enumtext/enumtext.h
//
// Enumerations read and written as one of a fixed set of texts. An enumeration opts in by
// declaring, in its own namespace, the texts of its cases in declaration order (the cases must
// be 0, 1, 2, ...):
//
//   enum class ContainerState : uint8_t { creating, starting, running };
//   inline constexpr std::string_view kContainerStateTexts[] = {"creating", "starting", "running"};
//   constexpr std::span<const std::string_view> EnumTexts(ContainerState) {
//     return kContainerStateTexts;
//   }
//   constexpr std::string_view EnumName(ContainerState) { return "ContainerState"; }
//
// Then base::jsonfield reads and writes it (a text outside the set is a decoding error), and
// FromText / Text convert by hand.
//
// Thread safety: constant data.
#ifndef TAMS_APP_SHELL_ENUMTEXT_ENUMTEXT_H_
#define TAMS_APP_SHELL_ENUMTEXT_ENUMTEXT_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/jsonfield/jsonfield.h"

namespace app::enumtext {

template <class E>
concept TextEnum = std::is_enum_v<E> && requires(E e) {
  { EnumTexts(e) } -> std::convertible_to<std::span<const std::string_view>>;
  { EnumName(e) } -> std::convertible_to<std::string_view>;
};

template <TextEnum E>
std::string_view Text(E e) {
  auto texts = EnumTexts(E{});
  size_t i = static_cast<size_t>(e);
  return i < texts.size() ? texts[i] : std::string_view();
}

// The case whose text equals `t` exactly (case-sensitive), or none.
template <TextEnum E>
std::optional<E> FromText(std::string_view t) {
  auto texts = EnumTexts(E{});
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == t) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace app::enumtext

namespace base::jsonfield {

template <app::enumtext::TextEnum E>
struct CodecFor<E> {
  static bool Decode(const Json& j, void* out, Reader& r, bool null_ok) {
    if (j.is_null() && null_ok) return true;
    if (j.is_null()) return r.NullFail(EnumName(E{}));
    if (!j.is_string()) return r.TypeFail(j, EnumName(E{}));
    return DecodeText(j.get_ref<const std::string&>(), out, r);
  }
  static bool DecodeText(std::string_view t, void* out, Reader& r) {
    std::optional<E> e = app::enumtext::FromText<E>(t);
    if (!e) {
      return r.Fail(Problem::kValue, std::string(EnumName(E{})),
                    "unknown value \"" + std::string(t) + "\"");
    }
    *static_cast<E*>(out) = *e;
    return true;
  }
  template <class J>
  static void Write(const void* in, J& out) {
    out = std::string(app::enumtext::Text(*static_cast<const E*>(in)));
  }
  static bool Empty(const void*) { return false; }
  static const ValueCodec& Get() {
    static const ValueCodec c{.type_name = EnumName(E{}),
                              .decode = &Decode,
                              .encode = &Write<Json>,
                              .encode_ordered = &Write<OrderedJson>,
                              .empty = &Empty,
                              .decode_string = &DecodeText};
    return c;
  }
};

}  // namespace base::jsonfield

#endif  // TAMS_APP_SHELL_ENUMTEXT_ENUMTEXT_H_
