/*
 * Looks up an error kind's fixed text and statistics flag in a table, and builds the save
 * rejection message.
 */
#include "pkg/tcpip/errors.h"

namespace pkg::tcpip {
namespace {

struct KindInfo {
  std::string_view message;
  bool ignore_stats;
};

// Row 0 belongs to kNone, so a kind's numeric value is its index: ErrAborted is 1 and reads row 1.
constexpr KindInfo kKinds[] = {{"", false},
#define PKG_TCPIP_ERROR_INFO(name, message, ignore) {message, ignore},
                               PKG_TCPIP_ERROR_KINDS(PKG_TCPIP_ERROR_INFO)
#undef PKG_TCPIP_ERROR_INFO
};
static_assert(sizeof(kKinds) / sizeof(kKinds[0]) == kErrorKindCount + 1);

}  // namespace

std::string_view Error::String() const { return kKinds[static_cast<int>(kind_)].message; }

bool Error::IgnoreStats() const { return kKinds[static_cast<int>(kind_)].ignore_stats; }

std::string SaveRejectionText(std::string_view cause) {
  std::string s = "save rejected due to unsupported networking state: ";
  s += cause;
  return s;
}

}  // namespace pkg::tcpip
