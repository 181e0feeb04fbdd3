#include "vodu/vmcontrol/docker.h"

#include <gtest/gtest.h>

namespace vodu::vmcontrol {
namespace {

TEST(Escape, SegmentsAndImageReferences) {
  struct Case {
    const char* in;
    const char* segment;
    const char* image;
  } cases[] = {
      {"abc123", "abc123", "abc123"},
      {"", "", ""},
      {"a/b", "a%2Fb", "a/b"},
      {"a b", "a%20b", "a%20b"},
      {"x?y=1", "x%3Fy%3D1", "x%3Fy%3D1"},
      {"%41", "%2541", "%2541"},
      {".", "%2E", "%2E"},
      {"..", "%2E%2E", "%2E%2E"},
      {"a/../b", "a%2F..%2Fb", "a/%2E%2E/b"},
      {"reg:5000/app:v1", "reg:5000%2Fapp:v1", "reg:5000/app:v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapePathSegment(c.in), c.segment);
    EXPECT_EQ(EscapeImageRef(c.in), c.image);
  }
}

}  // namespace
}  // namespace vodu::vmcontrol
