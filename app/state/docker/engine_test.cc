// The Docker records against a real engine: Debian's dockerd on a private socket
// (tests/dockerd), driven by Debian's docker client, its lists fetched by curl as the engine
// writes them and decoded by the records under the application's strict rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/shell/keycase/keycase.h"
#include "app/state/docker/records.h"
#include "tests/dockerd/dockerd.h"

namespace app::docker {
namespace {

namespace jf = base::jsonfield;
using tests::dockerd::Dockerd;

constexpr size_t kMaxList = 16 << 20;

// Runs a shell command line; its standard output, or nullopt when it failed.
std::optional<std::string> Shell(const std::string& cmd) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = pclose(f);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << cmd << " failed:\n" << out;
    return std::nullopt;
  }
  return out;
}

class EngineLists : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = Dockerd::Start({.own_network = true});
    if (!d) {
      *skip_ = "the Docker engine cannot run here: " + d.error().message();
      return;
    }
    engine_ = d->release();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    if (engine_ == nullptr) GTEST_SKIP() << *skip_;
  }
  std::optional<std::string> Docker(const std::string& args) {
    return Shell("timeout 60 docker -H unix://" + engine_->socket() + " " + args);
  }
  std::optional<std::string> Get(const std::string& path) {
    return Shell("curl -sS --fail --max-time 30 --unix-socket " + engine_->socket() +
                 " 'http://docker" + path + "'");
  }

  static Dockerd* engine_;
  static std::string* skip_;
};

Dockerd* EngineLists::engine_ = nullptr;
std::string* EngineLists::skip_ = new std::string;

template <class T>
void Decode(const std::string& text, T& out) {
  base::Status st = jf::ParseDirect(text, out, kMaxList, {.rules = keycase::kReadRules});
  ASSERT_TRUE(st) << st.error().message() << "\n" << text;
  // The direct reader takes the engine's documents itself, with the Json path's values.
  T alone{}, via_json{};
  EXPECT_TRUE(jf::TryParseDirect(text, alone, kMaxList, keycase::kReadRules));
  ASSERT_TRUE(jf::Parse(text, via_json, kMaxList, {.rules = keycase::kReadRules}));
  EXPECT_EQ(jf::EncodeText(alone), jf::EncodeText(via_json));
}

TEST_F(EngineLists, ContainersImagesVolumesAndDiskUsageDecode) {
  auto tar = engine_->BusyboxRootfsTar();
  ASSERT_TRUE(tar) << tar.error().message();
  ASSERT_TRUE(Docker("import " + *tar + " tams-records/bb:1"));
  ASSERT_TRUE(Docker("volume create --label tams.test=records named"));
  const std::string bind = engine_->dir() + "/bind";
  ASSERT_EQ(mkdir(bind.c_str(), 0755), 0);
  // A running container on a bridge network of the engine's own namespace with a named volume,
  // a bind mount, published and exposed ports and compose labels, and a second one without any
  // of them that never ran.
  ASSERT_TRUE(Docker("network create app_default"));
  ASSERT_TRUE(
      Docker("create --name web --network app_default -p 127.0.0.1:18080:80/tcp "
             "--expose 53/udp "
             "--label com.docker.compose.project=app --label com.docker.compose.service=web "
             "-v named:/data -v " +
             bind + ":/bind:ro tams-records/bb:1 /bin/sleep 600"));
  ASSERT_TRUE(Docker("create --name plain tams-records/bb:1 /bin/true"));
  ASSERT_TRUE(Docker("start web"));

  auto containers_text = Get("/containers/json?all=1");
  ASSERT_TRUE(containers_text);
  std::vector<DKContainer> containers;
  Decode(*containers_text, containers);
  ASSERT_EQ(containers.size(), 2u) << *containers_text;
  auto web = std::find_if(containers.begin(), containers.end(), [](const DKContainer& c) {
    return c.names == std::vector<std::string>{"/web"};
  });
  ASSERT_NE(web, containers.end());
  EXPECT_EQ(web->image, "tams-records/bb:1");
  EXPECT_EQ(web->state, "running");
  EXPECT_EQ(web->statusDotColor(), StatusDotColor::green);
  EXPECT_EQ(web->displayName(), "web");
  ASSERT_EQ(web->mounts.size(), 2u) << *containers_text;
  const DKMountPoint* volume = nullptr;
  const DKMountPoint* bound = nullptr;
  for (const DKMountPoint& m : web->mounts) {
    ASSERT_TRUE(m.type);
    EXPECT_TRUE(m.type->known()) << m.type->text;
    if (m.type->text == DKMountType::volume) volume = &m;
    if (m.type->text == DKMountType::bind) bound = &m;
  }
  ASSERT_NE(volume, nullptr);
  ASSERT_NE(bound, nullptr);
  // The engine reports the empty propagation for a volume: kept as it is, not a failure.
  EXPECT_EQ(volume->name, std::optional<std::string>("named"));
  EXPECT_EQ(volume->destination, "/data");
  EXPECT_TRUE(volume->rw);
  ASSERT_TRUE(volume->propagation);
  EXPECT_EQ(volume->propagation->text, "");
  EXPECT_FALSE(volume->propagation->known());
  EXPECT_EQ(bound->source, bind);
  EXPECT_EQ(bound->destination, "/bind");
  EXPECT_FALSE(bound->rw);
  ASSERT_TRUE(bound->propagation);
  EXPECT_EQ(bound->propagation->text, DKMountPropagation::rprivate);
  // The published port with its address and public port; the exposed one without either.
  std::vector<std::string> ports;
  for (const DKPort& p : web->ports) ports.push_back(p.identity());
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::string>{"127.0.0.18018080tcp", "nil530udp"}))
      << *containers_text;
  ASSERT_TRUE(web->networkSettings);
  EXPECT_EQ(web->networkSettings->identity(), "app_default");
  ASSERT_EQ(web->ipAddresses().size(), 1u);
  EXPECT_EQ(web->preferredDomain(), std::optional<std::string>("web.app.tamsider.internal"));
  const DKContainer& plain = web == containers.begin() ? containers[1] : containers[0];
  EXPECT_EQ(plain.state, "created");
  EXPECT_TRUE(plain.ports.empty());
  EXPECT_TRUE(plain.mounts.empty());

  auto images_text = Get("/images/json");
  ASSERT_TRUE(images_text);
  std::vector<DKImage> images;
  Decode(*images_text, images);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].displayName(), "tams-records/bb:1");
  EXPECT_EQ(images[0].id.rfind("sha256:", 0), 0u);

  // The volume list is the engine's {"Volumes": [...], "Warnings": ...}.
  auto volumes_text = Get("/volumes");
  ASSERT_TRUE(volumes_text);
  jf::Json doc = jf::Json::parse(*volumes_text);
  std::vector<DKVolume> volumes;
  Decode(doc["Volumes"].dump(), volumes);
  auto named = std::find_if(volumes.begin(), volumes.end(),
                            [](const DKVolume& v) { return v.name == "named"; });
  ASSERT_NE(named, volumes.end());
  EXPECT_EQ(named->driver, "local");
  EXPECT_EQ(named->scope, "local");
  ASSERT_TRUE(named->labels);
  EXPECT_EQ(named->labels->at("tams.test"), "records");
  EXPECT_TRUE(named->createdAt.has_value());

  auto df_text = Get("/system/df");
  ASSERT_TRUE(df_text);
  DKSystemDf df;
  Decode(*df_text, df);
  ASSERT_TRUE(df.images);
  EXPECT_EQ(df.images->size(), 1u);
  EXPECT_FALSE(df.volumes.empty());
  bool usage = std::any_of(df.volumes.begin(), df.volumes.end(), [](const DKVolume& v) {
    return v.name == "named" && v.usageData && v.usageData->refCount == 1;
  });
  EXPECT_TRUE(usage) << *df_text;
}

}  // namespace
}  // namespace app::docker
