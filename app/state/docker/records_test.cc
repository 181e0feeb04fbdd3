/*
 * Checks the Docker records from JSON text to display text: which documents decode and which fail,
 * what is kept and written back, and how keys, names, domains, colours and ages are derived. The
 * decoding tests go through Read(), mostly with documents from Container(), while the display
 * tests fill the structs directly. Phrases that depend on the user's locale are checked only for
 * not being "just now".
 */
#include "app/state/docker/records.h"

#include <gtest/gtest.h>

#include "app/shell/keycase/keycase.h"

namespace app::docker {
namespace {

namespace jf = base::jsonfield;

template <class T>
base::Status Read(std::string_view text, T& out) {
  // Uses the read rules that the header's usage example gives, so strictness is tested as callers
  // meet it.
  return jf::Parse(text, out, 1 << 20, {.rules = keycase::kReadRules});
}

// Builds a container document that decodes as it stands. The ports and mounts members are passed
// whole, key included, so a test can replace one with an unrelated key to make it missing.
std::string Container(std::string_view extra, std::string_view ports = R"("Ports":[])",
                      std::string_view mounts = R"("Mounts":[])") {
  std::string s = R"({"Id":"c1","Names":["/web"],"Image":"nginx","ImageID":"sha256:ab",)"
                  R"("Command":"nginx","Created":1700000000,"State":"running","Status":"Up",)";
  s += ports;
  s += ",";
  s += mounts;
  // The comma is added only with an extra member, since a trailing one would not be valid JSON.
  if (!extra.empty()) {
    s += ",";
    s += extra;
  }
  return s + "}";
}

TEST(DockerRecords, ContainerEdgeCases) {
  // Each failing document departs from a valid one in a single point, so the result can be pinned
  // on that point. The cases about Id and Created are written out in full because the helper fixes
  // those members.
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
  } const cases[] = {
      {"minimal", Container(""), true},
      {"labels null, settings missing", Container(R"("Labels":null)"), true},
      {"mounts missing", Container("", R"("Ports":[])", R"("X":1)"), false},
      {"mounts null", Container("", R"("Ports":[])", R"("Mounts":null)"), false},
      {"ports null", Container("", R"("Ports":null)"), false},
      {"public port 70000",
       Container("", R"("Ports":[{"PrivatePort":80,"PublicPort":70000,"Type":"tcp"}])"), false},
      {"private port -1", Container("", R"("Ports":[{"PrivatePort":-1,"Type":"tcp"}])"), false},
      {"unknown mount type and empty propagation are kept",
       Container("", R"("Ports":[])",
                 R"("Mounts":[{"Type":"image","Source":"s","Destination":"d","Mode":"",)"
                 R"("RW":false,"Propagation":""}])"),
       true},
      {"mount without source",
       Container("", R"("Ports":[])", R"("Mounts":[{"Destination":"d","Mode":"","RW":true}])"),
       false},
      {"created as text",
       R"({"Id":"c","Names":[],"Image":"i","ImageID":"i","Command":"",)"
       R"("Created":"1","Ports":[],"State":"","Status":"","Mounts":[]})",
       false},
      {"keys beyond the record ignored", Container(R"("HostConfig":{"NetworkMode":"x"})"), true},
      {"a key in another case does not match",
       R"({"id":"c","Names":[],"Image":"i","ImageID":"i","Command":"","Created":1,)"
       R"("Ports":[],"State":"","Status":"","Mounts":[]})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DKContainer out;
    base::Status st = Read(c.doc, out);
    // The error is read only when the status holds one; otherwise the message says that the
    // document decoded.
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "decoded" : st.error().message());
  }
}

TEST(DockerRecords, MountTypesAndPropagationsKeepTheirText) {
  DKMountPoint m;
  ASSERT_TRUE(Read(R"({"Type":"volume","Name":"v","Source":"/s","Destination":"/d",)"
                   R"("Driver":"local","Mode":"z","RW":true,"Propagation":"private"})",
                   m));
  EXPECT_EQ(m.type->text, DKMountType::volume);
  EXPECT_TRUE(m.type->known());
  EXPECT_EQ(m.propagation->text, DKMountPropagation::privat);
  // The member is called privat, but the text written back must be the engine's "private".
  EXPECT_EQ(jf::Encode(m)["Propagation"], "private");
  DKMountPoint plain;
  ASSERT_TRUE(Read(R"({"Source":"/src","Destination":"/dst","Mode":"rw","RW":true})", plain));
  EXPECT_FALSE(plain.type);
  EXPECT_FALSE(plain.propagation);
  // Reads as type nil, name nil, "/src", "/dst", driver nil, mode "rw", "true", propagation nil.
  EXPECT_EQ(plain.identity(), "nilnil/src/dstnilrwtruenil");
  DKMountPoint odd;
  ASSERT_TRUE(Read(R"({"Type":"image","Source":"","Destination":"/d","Mode":"","RW":false,)"
                   R"("Propagation":""})",
                   odd));
  EXPECT_FALSE(odd.type->known());
  EXPECT_EQ(odd.type->text, "image");
  // The empty propagation is present and empty, unlike in the plain mount above, where it is
  // absent.
  EXPECT_EQ(odd.propagation->text, "");
  EXPECT_FALSE(odd.propagation->known());
}

TEST(DockerRecords, Identities) {
  DKPort a{std::nullopt, 80, std::nullopt, "tcp"};
  DKPort b{"0.0.0.0", 80, 8080, "tcp"};
  // Made of "nil", "80", "0" for the absent public port, and "tcp".
  EXPECT_EQ(a.identity(), "nil800tcp");
  EXPECT_EQ(b.identity(), "0.0.0.0808080tcp");
  DKSummaryNetworkSettings n;
  // Inserted against the alphabet, so the expected order shows that the key does not depend on
  // insertion.
  n.networks["bridge"] = {};
  n.networks["app_default"] = {};
  EXPECT_EQ(n.identity(), "app_default, bridge");
}

TEST(DockerRecords, ImagesVolumesAndDiskUsage) {
  DKImage img;
  // Fails because VirtualSize is missing; the next document has it but gives null for the required
  // Containers.
  EXPECT_FALSE(Read(R"({"Id":"i","Containers":1,"Created":1,"SharedSize":0,"Size":1})", img));
  EXPECT_FALSE(Read(R"({"Id":"i","Containers":null,"Created":1,"SharedSize":0,"Size":1,)"
                    R"("VirtualSize":1})",
                    img));
  ASSERT_TRUE(Read(R"({"Id":"i","Containers":-1,"Created":1,"SharedSize":-1,"Size":1,)"
                   R"("VirtualSize":1,"ParentId":""})",
                   img));
  // An empty text in an optional member is kept as a value and does not turn into an absent one.
  EXPECT_EQ(img.parentId, "");
  DKSystemDf df;
  // Null images read as absent, and the Containers key, which this record does not have, is
  // ignored whatever it holds.
  ASSERT_TRUE(Read(R"({"LayersSize":5,"Images":null,"Volumes":[],"Containers":[1]})", df));
  EXPECT_FALSE(df.images);
  EXPECT_FALSE(Read(R"({"LayersSize":5,"Volumes":null})", df));
}

TEST(DockerRecords, MapKeysAreKeptAndWrittenAsHeld) {
  DKContainer c;
  ASSERT_TRUE(Read(Container(R"("Labels":{"com.docker.compose.project.working_dir":"/w"})"), c));
  // The dots and the underscore in the label's key must survive the key rules applied to member
  // names.
  EXPECT_EQ(c.labels->count("com.docker.compose.project.working_dir"), 1u);
  DKVolumeCreateOptions o{.name = "v", .driverOpts = StringMap{{"o_pt", "x"}}};
  jf::Json j = jf::Encode(o);
  // The same holds for writing: "o_pt" comes out unchanged under the capitalised DriverOpts.
  EXPECT_EQ(j["DriverOpts"]["o_pt"], "x");
  EXPECT_FALSE(j.contains("Labels"));
  DKVolumeCreateOptions only_name{.name = "v"};
  EXPECT_EQ(jf::EncodeText(only_name), R"({"Name":"v"})");
}

TEST(DockerRecords, Equality) {
  DKContainer a, b;
  ASSERT_TRUE(Read(Container(R"("Labels":{"a":"1","b":"2"})"), a));
  // The same labels in the other order; equality must not depend on how the document listed them.
  ASSERT_TRUE(Read(Container(R"("Labels":{"b":"2","a":"1"})"), b));
  EXPECT_EQ(a, b);
  b.status = "Exited";
  EXPECT_NE(a, b);
}

TEST(DockerRecords, ContainerDisplayProperties) {
  DKContainer c;
  c.names = {"//a", "/b"};
  // One slash is taken from each name, so the doubled one keeps its second.
  EXPECT_EQ(c.displayName(), "/a, b");
  c.labels = StringMap{{"io.kubernetes.pod.name", "web-0"}, {"io.kubernetes.docker.type", "POD"}};
  EXPECT_EQ(c.displayName(), "web-0 (POD)");
  // The pod name lacks its type label, so the compose service decides, and its empty value is used
  // instead of the names.
  c.labels = StringMap{{"io.kubernetes.pod.name", "web-0"}, {"com.docker.compose.service", ""}};
  EXPECT_EQ(c.displayName(), "");
  // No address, no domain.
  EXPECT_EQ(c.preferredDomain(), std::nullopt);
  DKSummaryNetworkSettings n;
  // Added out of order and with one empty address, to show sorting by network name and the
  // skipping of empty entries.
  n.networks["zeta"].ipAddress = "10.0.0.9";
  n.networks["alpha"].ipAddress = "10.0.0.2";
  n.networks["empty"].ipAddress = "";
  c.networkSettings = n;
  EXPECT_EQ(c.ipAddresses(), (std::vector<std::string>{"10.0.0.2", "10.0.0.9"}));
  // The cases cover the wildcard, an empty first piece, an underscore, and a leading space, which
  // is kept because the pieces are not trimmed.
  const std::pair<const char*, const char*> custom[] = {
      {"*.alpha,beta", "alpha"}, {",gamma", "gamma"}, {"my_app", "my-app"}, {" sp", " sp"}};
  for (const auto& [value, want] : custom) {
    SCOPED_TRACE(value);
    c.labels = StringMap{{kCustomDomainsLabel, value}};
    EXPECT_EQ(c.preferredDomain(), want);
  }
  // The custom value holds only empty pieces, so the compose labels must take over, with their
  // underscores turned into hyphens.
  c.labels = StringMap{{kCustomDomainsLabel, ",,"},
                       {"com.docker.compose.project", "my_proj"},
                       {"com.docker.compose.service", "web_1"}};
  EXPECT_EQ(c.preferredDomain(), std::string("web-1.my-proj.") + kContainerDomainSuffix);
  // Without labels the name is the last resort, and its underscore stays.
  c.labels.reset();
  c.names = {"/my_db"};
  EXPECT_EQ(c.preferredDomain(), std::string("my_db.") + kContainerDomainSuffix);
  c.state = "running";
  // The state is still "running" here, so orange shows that the health text is looked at first.
  c.status = "Up 2 minutes (unhealthy)";
  EXPECT_EQ(c.statusDotColor(), StatusDotColor::orange);
  c.status = "Up";
  EXPECT_EQ(c.statusDotColor(), StatusDotColor::green);
  c.state = "paused";
  EXPECT_EQ(c.statusDotColor(), StatusDotColor::red);
}

// The refused values remain available as preferred domains; only the browser address is held back.
TEST(DockerRecords, OnlyAHostNameBecomesABrowserAddress) {
  struct Case {
    const char* label;  // the custom-domains label
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"web.example.test", "http://web.example.test"},
      {"*.app.test", "http://app.test"},
      {"my_app", "http://my-app"},
      {"a-1.b2.", "http://a-1.b2."},
      {"evil.test/path?q=1", std::nullopt},
      {"user@host", std::nullopt},
      {"host:8080", std::nullopt},
      {" sp", std::nullopt},
      {"-lead.test", std::nullopt},
      {"a..b", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
  };
  DKContainer c;
  c.names = {"/web"};
  // Without an address preferredDomain() would give nothing, and every refusal below would pass
  // for the wrong reason.
  DKSummaryNetworkSettings n;
  n.networks["bridge"].ipAddress = "10.0.0.2";
  c.networkSettings = n;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.label);
    c.labels = StringMap{{kCustomDomainsLabel, t.label}};
    EXPECT_EQ(c.browserUrl(), t.url);
    EXPECT_TRUE(c.preferredDomain().has_value()) << "the domain is still shown and copied";
  }
  // Tests both sides of the label limit, 64 against 63 characters. The 254-character text further
  // down is a single label, so it breaks the total limit and the label limit together.
  EXPECT_FALSE(IsHostName(std::string(64, 'a') + ".test")) << "a label of 64";
  EXPECT_TRUE(IsHostName(std::string(63, 'a') + ".test"));
  EXPECT_FALSE(IsHostName(std::string(254, 'a')));
  c.labels.reset();
  EXPECT_EQ(c.browserUrl(), std::string("http://web.") + kContainerDomainSuffix);
}

TEST(DockerRecords, ImageDisplayNameAndAges) {
  DKImage i;
  i.id = "sha256:0123456789abcdef";
  EXPECT_EQ(i.displayName(), "0123456789ab");
  // A real tag in second place does not count; the short id is still shown.
  i.repoTags = std::vector<std::string>{"<none>:<none>", "real:1"};
  EXPECT_EQ(i.displayName(), "0123456789ab");
  i.repoTags = std::vector<std::string>{"docker.io/library/nginx:latest"};
  EXPECT_EQ(i.displayName(), "nginx:latest");
  i.repoTags = std::vector<std::string>{"docker.io/someone/app:1"};
  EXPECT_EQ(i.displayName(), "someone/app:1");
  i.repoTags.reset();
  // Shorter than twelve characters and without the "sha256:" prefix, so it is shown whole.
  i.id = "short";
  EXPECT_EQ(i.displayName(), "short");
  i.created = 1000;
  // 3 seconds are under the limit, and 900 lies 100 seconds before the creation. 1005 is exactly 5
  // seconds, the first age with a phrase of its own.
  EXPECT_EQ(i.createdText(1003), "just now");
  EXPECT_EQ(i.createdText(900), "just now");
  EXPECT_NE(i.createdText(1005), "just now");
  DKVolume v;
  // No creation date, so the age counts as 0.
  EXPECT_EQ(v.createdText(5000), "just now");
  v.createdAt = "2023-09-22T10:11:12.5Z";
  // 1695377472 is 10:11:12 UTC on that day. A parsed date would be 100 s old and read as a minute,
  // so "just now" shows that the text with a fraction was not read and the fallback applied.
  EXPECT_EQ(v.createdText(1695377472 + 100), "just now");
  v.createdAt = "2023-09-22T10:11:12Z";
  // The same time without the fraction is parsed, and 7200 s make 2 hours.
  EXPECT_NE(v.createdText(1695377472 + 7200), "just now");
}

}  // namespace
}  // namespace app::docker
