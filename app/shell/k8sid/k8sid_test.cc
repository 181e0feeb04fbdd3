/*
 * Checks that pod ids parse, compare and hash consistently, and that each kind has its word. The
 * cases lean on the kind being part of the identity but not of the id() text.
 */
#include "app/shell/k8sid/k8sid.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace app::k8s {
namespace {

TEST(K8sIds, ParseAndCompare) {
  EXPECT_EQ(parsePodId("default/web"), K8SResourceId::Pod("default", "web"));
  EXPECT_EQ(parsePodId("a/b/c"), K8SResourceId::Pod("a", "b/c"));
  for (const char* bad : {"web", "/web", "web/", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parsePodId(bad), std::nullopt);
  }
  K8SResourceId pod = K8SResourceId::Pod("default", "web");
  K8SResourceId svc = K8SResourceId::Service("default", "web");
  EXPECT_EQ(pod.id(), svc.id());
  EXPECT_NE(pod, svc);
  // Needs Hash and == to agree: the second pod is dropped as a duplicate, while the service with
  // the same namespace and name stays.
  std::unordered_set<K8SResourceId> set{pod, svc, pod};
  EXPECT_EQ(set.size(), 2u);
  // Holds for pods alone, since parsePodId always yields kind pod; svc.id() would come back as a
  // pod too.
  EXPECT_EQ(parsePodId(pod.id()), pod);
}

TEST(K8sIds, KindWords) {
  const struct {
    K8SResourceId::Kind kind;
    std::string_view word;
  } cases[] = {
      {K8SResourceId::Kind::pod, "pod"},
      {K8SResourceId::Kind::deployment, "deployment"},
      {K8SResourceId::Kind::statefulSet, "statefulSet"},
      {K8SResourceId::Kind::daemonSet, "daemonSet"},
      {K8SResourceId::Kind::job, "job"},
      {K8SResourceId::Kind::replicaSet, "replicaSet"},
      {K8SResourceId::Kind::service, "service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(KindWord(c.kind), c.word);
  }
}

}  // namespace
}  // namespace app::k8s
