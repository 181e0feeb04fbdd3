/*
 * Runs one table of names through both path functions, because the same input may be accepted by
 * one and refused by the other, and checks either the exact escaped text or the kind of the
 * refusal.
 */
#include "vodu/vmcontrol/docker.h"

#include <gtest/gtest.h>

namespace vodu::vmcontrol {
namespace {

TEST(DockerPaths, ContainerIdsAndImageReferences) {
  struct Case {
    const char* in;
    const char* segment;  // nullptr: refused
    const char* image;    // nullptr: refused
  } cases[] = {
      {"abc123", "abc123", "abc123"},
      {"", nullptr, nullptr},
      {"a/b", "a%2Fb", "a/b"},
      {"a b", "a%20b", "a%20b"},
      {"x?y=1", "x%3Fy%3D1", "x%3Fy%3D1"},
      {"x#frag", "x%23frag", "x%23frag"},
      {"%41", "%2541", "%2541"},
      {".", nullptr, nullptr},
      {"..", nullptr, nullptr},
      {"a/../b", nullptr, nullptr},
      {"a//b", "a%2F%2Fb", nullptr},
      {"reg:5000/app:v1", "reg:5000%2Fapp:v1", "reg:5000/app:v1"},
      {"ghcr.io/o/app:1.0@sha256:ab", "ghcr.io%2Fo%2Fapp:1.0@sha256:ab",
       "ghcr.io/o/app:1.0@sha256:ab"},
  };
  // A null column selects the refusal branch for that function. The input "a/b" shows how the two
  // differ: as a container id its slash is encoded, giving "a%2Fb", and as an image reference it
  // stays.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<std::string> seg = ContainerPathSegment(c.in);
    base::Result<std::string> img = ImagePath(c.in);
    if (c.segment) {
      ASSERT_TRUE(seg) << seg.error().message();
      EXPECT_EQ(*seg, c.segment);
    } else {
      ASSERT_FALSE(seg) << *seg;
      EXPECT_TRUE(seg.error().Is(base::ErrorKind::kInvalidArgument));
    }
    if (c.image) {
      ASSERT_TRUE(img) << img.error().message();
      EXPECT_EQ(*img, c.image);
    } else {
      ASSERT_FALSE(img) << *img;
      EXPECT_TRUE(img.error().Is(base::ErrorKind::kInvalidArgument));
    }
  }
}

}  // namespace
}  // namespace vodu::vmcontrol
