/*
 * Pins the JSON form of the Docker client's records in both directions. Engine text is parsed into
 * a record and its fields checked; the record is then encoded to see which keys are written, left
 * out or set to null. Encode serves checks on single keys and EncodeText whole strings, which are
 * compared byte for byte with keys in byte order, so a new field can land in the middle of an
 * expected string. The sample summary is shared by a field test and a strict read-back test. No
 * test changes shared state, so they can run in any order.
 */
#include "vodu/dockerclient/records.h"

#include <gtest/gtest.h>

namespace vodu::dockerclient {
namespace {

using base::jsonfield::EncodeText;
// Records as the peer sends them, well under any size limit.
template <class T>
base::Status Parse(std::string_view text, T& out) {
  // The limit of 1 << 20 is 1048576, far above the samples here, so a failed parse points at the
  // content of the text and not at its length.
  return base::jsonfield::Parse(text, out, 1 << 20);
}

// An entry of GET /containers/json as the engine sends it (API 1.41).
constexpr const char* kSummary = R"({
  "Id": "8dfafdbc3a40", "Names": ["/boring_feynman"], "Image": "ubuntu:latest",
  "ImageID": "sha256:d74508fb", "Command": "echo 1", "Created": 1367854155,
  "State": "exited", "Status": "Exit 0",
  "Ports": [{"PrivatePort": 2222, "PublicPort": 3333, "Type": "tcp", "IP": "0.0.0.0"},
            {"PrivatePort": 53, "Type": "udp"}],
  "Labels": {"com.example.vendor": "Acme"}, "SizeRw": 12288, "SizeRootFs": 0,
  "HostConfig": {"NetworkMode": "default"},
  "NetworkSettings": {"Networks": {"bridge": {
      "IPAMConfig": null, "Links": null, "Aliases": null,
      "NetworkID": "7ea29fc1412292a2d7bba362f9253545fecdfa8ce9a6e37dd10ba8bee7129812",
      "EndpointID": "2cdc4edb1ded3631c81f57966563e5c8525b81121bb3706a9a9a3ae102711f3f",
      "Gateway": "172.17.0.1", "IPAddress": "172.17.0.2", "IPPrefixLen": 16,
      "IPv6Gateway": "", "GlobalIPv6Address": "", "GlobalIPv6PrefixLen": 0,
      "MacAddress": "02:42:ac:11:00:02", "DriverOpts": null}}},
  "Mounts": [{"Name": "fac362", "Source": "/data", "Destination": "/data", "Driver": "local",
              "Mode": "ro,Z", "RW": false, "Propagation": "", "Type": "volume"}]
})";

TEST(DockerRecords, ContainerSummaryFromTheEngine) {
  ContainerSummary c;
  ASSERT_TRUE(Parse(kSummary, c));
  EXPECT_EQ(c.Id, "8dfafdbc3a40");
  EXPECT_EQ(c.Names, StringList{"/boring_feynman"});
  EXPECT_EQ(c.Created, 1367854155);
  // Fatal check, because the lines below index both ports and would read past the end of a shorter
  // list.
  ASSERT_EQ(c.Ports.size(), 2u);
  EXPECT_EQ(c.Ports[0].PublicPort, 3333);
  // The second sample port has no IP key. A missing key is no parse error; the field keeps its
  // empty default.
  EXPECT_EQ(c.Ports[1].IP, "");
  EXPECT_EQ(c.SizeRw, 12288);
  EXPECT_EQ(c.HostConfig.NetworkMode, "default");
  // NetworkSettings is optional and is dereferenced next, so the test has to stop here if it was
  // not filled.
  ASSERT_TRUE(c.NetworkSettings.has_value());
  const NetworkEndpointSettings& br = c.NetworkSettings->Networks.at("bridge");
  // The sample sends an explicit null for IPAMConfig, which must leave the optional empty and not
  // create a record with default fields.
  EXPECT_FALSE(br.IPAMConfig.has_value());
  EXPECT_EQ(br.IPPrefixLen, 16);
  EXPECT_EQ(br.Gateway, "172.17.0.1");
  ASSERT_EQ(c.Mounts.size(), 1u);
  EXPECT_EQ(c.Mounts[0].Mode, "ro,Z");

  // Encoding leaves out what is marked so and writes absent lists and records as null.
  base::jsonfield::Json j = base::jsonfield::Encode(c);
  // SizeRootFs arrived as 0 and is dropped, while SizeRw with 12288 is kept. In a summary these
  // sizes are plain numbers, so a zero and a missing value encode alike.
  EXPECT_FALSE(j.contains("SizeRootFs"));
  EXPECT_EQ(j["SizeRw"], 12288);
  // The unset PublicPort and IP vanish instead of appearing as 0 and an empty string.
  EXPECT_EQ(j["Ports"][1].dump(), R"({"PrivatePort":53,"Type":"udp"})");
  // Leaving out is decided field by field, not by value: the empty Propagation is dropped, but RW
  // stays although it is false. The keys also come out sorted, whereas the sample starts with
  // Name.
  EXPECT_EQ(j["Mounts"][0].dump(),
            R"({"Destination":"/data","Driver":"local","Mode":"ro,Z","Name":"fac362",)"
            R"("RW":false,"Source":"/data","Type":"volume"})");
  EXPECT_TRUE(j["NetworkSettings"]["Networks"]["bridge"]["Links"].is_null());

  // An untouched summary shows the three forms of empty: lists, maps and the optional
  // NetworkSettings become null, the plain member HostConfig becomes an empty object, and the two
  // sizes disappear.
  ContainerSummary bare;
  EXPECT_EQ(EncodeText(bare),
            R"({"Command":"","Created":0,"HostConfig":{},"Id":"","Image":"","ImageID":"",)"
            R"("Labels":null,"Mounts":null,"Names":null,"NetworkSettings":null,"Ports":null,)"
            R"("State":"","Status":""})");
}

// Inspect answers use other types than list entries under the same names: Created is text here but
// a number in the summary, and SizeRw is optional here but a plain number there.
TEST(DockerRecords, ContainerInspectKeepsBaseFieldsAtTopLevel) {
  ContainerJSON c;
  ASSERT_TRUE(Parse(R"({
    "Id": "ba033ac4", "Created": "2015-01-06T15:47:31.485331387Z", "Path": "/bin/sh",
    "Args": ["-c", "exit 9"], "Image": "sha256:04c5d3b7", "Name": "/boring",
    "RestartCount": 1, "Driver": "vfs", "Platform": "linux", "ExecIDs": null,
    "State": {"Status": "running", "Running": true, "Paused": false, "Restarting": false,
              "OOMKilled": false, "Dead": false, "Pid": 234, "ExitCode": 0, "Error": "",
              "StartedAt": "2015-01-06T15:47:32.072697474Z",
              "FinishedAt": "0001-01-01T00:00:00Z",
              "Health": {"Status": "healthy", "FailingStreak": 0, "Log": [
                {"Start": "2019-12-22T10:59:05.6385933Z", "End": "2019-12-22T10:59:05.8078452+01:00",
                 "ExitCode": 0, "Output": ""}]}},
    "HostConfig": {"Binds": null, "Memory": 0, "NetworkMode": "none"},
    "GraphDriver": {"Name": "vfs", "Data": null},
    "SizeRw": null,
    "Mounts": [],
    "Config": {"Hostname": "ba033ac4", "Env": ["PATH=/bin"], "Cmd": ["/bin/sh", "-c", "exit 9"],
               "Image": "busybox", "Volumes": {"/data": {}}, "ExposedPorts": {"80/tcp": {}},
               "Entrypoint": null, "OnBuild": null, "Labels": {}, "StopTimeout": 10,
               "Healthcheck": {"Test": ["CMD", "true"], "Interval": 30000000000}},
    "NetworkSettings": {"Bridge": "", "SandboxID": "x", "Networks": {"none": {"NetworkID": "n1"}}}
  })",
                    c));
  EXPECT_EQ(c.Id, "ba033ac4");
  // The time is kept as text, so all nine fractional digits survive; nothing is rounded or
  // reformatted.
  EXPECT_EQ(c.Created, "2015-01-06T15:47:31.485331387Z");
  // The extra parentheses are needed because the macro would otherwise take the comma inside the
  // braces as the start of another argument.
  EXPECT_EQ(c.Args, (StringList{"-c", "exit 9"}));
  ASSERT_TRUE(c.State.has_value());
  EXPECT_TRUE(c.State->Running);
  EXPECT_EQ(c.State->Pid, 234);
  ASSERT_TRUE(c.State->Health.has_value());
  // The offset +01:00 stays as sent and is not converted to UTC.
  EXPECT_EQ(c.State->Health->Log.at(0).End, "2019-12-22T10:59:05.8078452+01:00");
  EXPECT_EQ(c.HostConfig["NetworkMode"], "none");
  EXPECT_EQ(c.GraphDriver.Name, "vfs");
  // A null SizeRw leaves the optional empty, which lets the encoder tell an unknown size from a
  // size of zero.
  EXPECT_FALSE(c.SizeRw.has_value());
  ASSERT_TRUE(c.Config.has_value());
  EXPECT_EQ(c.Config->Cmd, base::jsonfield::Json::parse(R"(["/bin/sh","-c","exit 9"])"));
  // Docker sends volumes and exposed ports as objects whose values are empty objects. Only the
  // keys carry information, so they are read into sets.
  EXPECT_EQ(c.Config->Volumes, StringSet{"/data"});
  EXPECT_EQ(c.Config->ExposedPorts, NatPortSet{"80/tcp"});
  EXPECT_EQ(c.Config->StopTimeout, 10);
  ASSERT_TRUE(c.Config->Healthcheck.has_value());
  // The interval is in nanoseconds, so 30000000000 is 30 seconds. That is more than 2^32 =
  // 4294967296, so the field needs a 64-bit type.
  EXPECT_EQ(c.Config->Healthcheck->Interval, 30000000000);
  ASSERT_TRUE(c.NetworkSettings.has_value());
  EXPECT_EQ(c.NetworkSettings->Networks.at("none").NetworkID, "n1");

  base::jsonfield::Json j = base::jsonfield::Encode(c);
  EXPECT_EQ(j["Id"], "ba033ac4");  // not nested under a base member
  EXPECT_EQ(j["Config"]["Image"], "busybox");
  EXPECT_FALSE(j.contains("SizeRw"));
  EXPECT_FALSE(j.contains("Node"));
  EXPECT_EQ(j["Config"]["Healthcheck"].dump(), R"({"Interval":30000000000,"Test":["CMD","true"]})");
  EXPECT_FALSE(j["Config"].contains("Shell"));
  EXPECT_FALSE(j["Config"].contains("MacAddress"));
  // The set goes back to the object form it was read from, not to a JSON array.
  EXPECT_EQ(j["Config"]["Volumes"].dump(), R"({"/data":{}})");
  // Seven fractional digits come back as seven, without padding to nine.
  EXPECT_EQ(j["State"]["Health"]["Log"][0]["Start"], "2019-12-22T10:59:05.6385933Z");

  // A present zero size is kept: only an absent one is left out.
  c.SizeRw = 0;
  EXPECT_EQ(base::jsonfield::Encode(c)["SizeRw"], 0);
}

// Healthcheck times are checked when read, unlike the text times of the container itself. The bad
// values are, in order: no date at all, a space in place of T, no zone, a dot without digits, and
// an offset without its colon.
TEST(DockerRecords, HealthcheckTimesAreRfc3339) {
  const char* bad[] = {"yesterday", "2019-12-22 10:59:05Z", "2019-12-22T10:59:05",
                       "2019-12-22T10:59:05.Z", "2019-12-22T10:59:05+0100"};
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    HealthcheckResult r;
    // The value is pasted into the JSON unescaped, which works because none of the cases holds a
    // quote or a backslash.
    base::Status st = Parse(std::string(R"({"Start":")") + t + R"("})", r);
    ASSERT_FALSE(st);
    // The message is compared in full: it names the field and quotes the rejected value, so a
    // change of wording fails here.
    EXPECT_EQ(st.error().message(),
              std::string("json: Start: time \"") + t + "\" is not in RFC 3339 form");
  }
  // An unset time is written as the first instant of year 1, a valid RFC 3339 time that passes the
  // same check on reading. An empty string would not.
  HealthcheckResult zero;
  EXPECT_EQ(
      EncodeText(zero),
      R"({"End":"0001-01-01T00:00:00Z","ExitCode":0,"Output":"","Start":"0001-01-01T00:00:00Z"})");
}

// Covers bodies the client sends. Similar request types differ in what they do with empty fields,
// so each one has its own expected text.
TEST(DockerRecords, RequestBodies) {
  ContainerCreateRequest small;
  small.Image = "busybox:1";
  small.Cmd = {"sleep", "5"};
  EXPECT_EQ(EncodeText(small),
            R"({"Cmd":["sleep","5"],"ExposedPorts":null,"HostConfig":null,"Image":"busybox:1"})");
  small.ExposedPorts = {"80/tcp"};
  // HostConfig is an optional and starts empty; it must be given a value before the arrow accesses
  // below.
  small.HostConfig = ContainerHostConfig{};
  small.HostConfig->AutoRemove = true;
  // Indexing creates the entry for the container port. The outer braces are the list of bindings
  // and the inner ones a single binding, host address first, then the port, which is text and not
  // a number.
  small.HostConfig->PortBindings["80/tcp"] = {{"127.0.0.1", "8080"}};
  EXPECT_EQ(EncodeText(small),
            R"({"Cmd":["sleep","5"],"ExposedPorts":{"80/tcp":{}},"HostConfig":{"AutoRemove":true,)"
            R"("Binds":null,"NetworkMode":"","PortBindings":{"80/tcp":[{"HostIP":"127.0.0.1",)"
            R"("HostPort":"8080"}]},"Privileged":false},"Image":"busybox:1"})");

  // Here HostConfig is raw JSON and not a typed record, so settings such as Memory pass through
  // without a field of their own.
  FullContainerCreateRequest full;
  full.Image = "busybox";
  full.HostConfig = base::jsonfield::Json::parse(R"({"Memory":1024})");
  base::jsonfield::Json j = base::jsonfield::Encode(full);
  EXPECT_EQ(j["Image"], "busybox");  // config fields at top level
  EXPECT_EQ(j["HostConfig"]["Memory"], 1024);
  EXPECT_TRUE(j["NetworkingConfig"].is_null());
  // The full request leaves out empty ExposedPorts, whereas the small request above writes them as
  // null.
  EXPECT_FALSE(j.contains("ExposedPorts"));

  // The values are matched to members by position. The output shows that the first flag is
  // AttachStdin, so reordering the members could swap flags and still compile.
  EXPECT_EQ(EncodeText(ContainerExecCreateRequest{false, true, true, {"sh", "-c", "true"}, "/"}),
            R"({"AttachStderr":true,"AttachStdin":false,"AttachStdout":true,)"
            R"("Cmd":["sh","-c","true"],"WorkingDir":"/"})");
  EXPECT_EQ(EncodeText(ContainerExecStartRequest{}), R"({"Detach":false})");

  // The two volume requests differ on an empty name: the options leave it out, while
  // VolumeCreateRequest at the end of this test writes it as an empty string.
  EXPECT_EQ(EncodeText(VolumeCreateOptions{}), "{}");
  VolumeCreateOptions vo;
  vo.Name = "data";
  vo.Labels = {{"k", "v"}};
  EXPECT_EQ(EncodeText(vo), R"({"Labels":{"k":"v"},"Name":"data"})");
  EXPECT_EQ(EncodeText(VolumeCreateRequest{}), R"({"Name":""})");
}

TEST(DockerRecords, ListsAndSummaries) {
  std::vector<Network> nets;
  // The list is a bare array at the top level and is read straight into a vector.
  ASSERT_TRUE(Parse(R"([{"Name":"none","Id":"45b2","Created":"2026-12-15T20:15:20.99Z",
      "Scope":"local","Driver":"null","EnableIPv6":false,
      "IPAM":{"Driver":"default","Options":null,"Config":[]},"Internal":false,"Attachable":false,
      "Ingress":false,"ConfigFrom":{"Network":""},"ConfigOnly":false,"Containers":{},
      "Options":{},"Labels":{}}])",
                    nets));
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].Identifier(), "45b2");
  EXPECT_EQ(nets[0].IPAM.Driver, "default");
  // The sample sends Containers as an empty object, and an empty map is left out again on
  // encoding.
  EXPECT_FALSE(base::jsonfield::Encode(nets[0]).contains("Containers"));
  Network anon;
  anon.Name = "n";
  EXPECT_FALSE(base::jsonfield::Encode(anon).contains("Id"));

  VolumeListResponse vols;
  ASSERT_TRUE(Parse(R"({"Volumes":[{"CreatedAt":"2026-12-15T20:15:20Z","Driver":"local",
      "Labels":null,"Mountpoint":"/var/lib/docker/volumes/v1/_data","Name":"v1","Options":null,
      "Scope":"local","UsageData":{"RefCount":-1,"Size":-1}}],"Warnings":null})",
                    vols));
  ASSERT_EQ(vols.Volumes.size(), 1u);
  // A volume is identified by its name, while networks and images are identified by their Id.
  EXPECT_EQ(vols.Volumes[0].Identifier(), "v1");
  // The engine reports -1 for usage it has not worked out, so the counts must be signed.
  EXPECT_EQ(vols.Volumes[0].UsageData->RefCount, -1);
  EXPECT_FALSE(base::jsonfield::Encode(vols.Volumes[0]).contains("Status"));

  std::vector<ImageSummary> images;
  ASSERT_TRUE(Parse(R"([{"Containers":-1,"Created":1700000000,"Id":"sha256:e865","Labels":null,
      "ParentId":"","RepoDigests":null,"RepoTags":["tams/bb:1"],"SharedSize":-1,"Size":2,
      "VirtualSize":2}])",
                    images));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].SharedSize, -1);
  // RepoDigests came in as null and is left out, although an empty RepoTags is written as null.
  EXPECT_FALSE(base::jsonfield::Encode(images[0]).contains("RepoDigests"));

  SystemDf df;
  // With nothing set, Volumes is null but Images is absent; the key appears once the list holds an
  // image.
  EXPECT_EQ(EncodeText(df), R"({"LayersSize":0,"Volumes":null})");
  df.Images = images;
  EXPECT_TRUE(base::jsonfield::Encode(df).contains("Images"));
}

TEST(DockerRecords, UserTag) {
  struct Case {
    StringList tags;
    const char* want;
  };
  // The first tag wins and later ones are ignored. The longer prefix has to go first:
  // docker.io/library/docker.io/x becomes docker.io/x and then x. Removing docker.io/ first would
  // leave library/docker.io/x, which no longer contains the longer prefix. Other registries such
  // as ghcr.io keep their host.
  const Case cases[] = {
      {{}, ""},
      {{"busybox:latest", "other:1"}, "busybox:latest"},
      {{"docker.io/library/busybox:1.36"}, "busybox:1.36"},
      {{"docker.io/acme/tool:2"}, "acme/tool:2"},
      {{"ghcr.io/acme/tool:2"}, "ghcr.io/acme/tool:2"},
      // Each prefix is removed once, where it first occurs.
      {{"docker.io/library/docker.io/x"}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FullImage img;
    img.Id = "sha256:1";
    img.RepoTags = c.tags;
    EXPECT_EQ(img.UserTag(), c.want);
    // The identifier does not depend on the tags, so an image without tags still has one.
    EXPECT_EQ(img.Identifier(), "sha256:1");
  }
}

TEST(DockerRecords, ProgressAndErrorRecords) {
  statusRecord s;
  // The record has only the fields error and stream. The keys status and progressDetail are
  // unknown to it, and this way of parsing ignores them.
  ASSERT_TRUE(Parse(R"({"status":"Pulling","stream":"Step 1","error":"","progressDetail":{}})", s));
  EXPECT_EQ(s.stream, "Step 1");
  ErrorBody e;
  ASSERT_TRUE(Parse(R"({"message":"No such container: x"})", e));
  EXPECT_EQ(e.message, "No such container: x");
}

// The zero value of record T is written as `want` (the bytes peers have always received: key
// order, omitted empty fields, nulls), and what is written reads back under the strict rules.
template <class T>
void CheckEmptyRecord(const char* want) {
  // The helper runs for many types from the same lines, so the expected text is attached to a
  // failure to show which record it was.
  SCOPED_TRACE(want);
  EXPECT_EQ(base::jsonfield::EncodeText(T{}), want);
  T back;
  // Strict rules are passed explicitly, since the Parse helper above does not ask for them.
  base::Status st = base::jsonfield::Unmarshal(base::jsonfield::Json::parse(want), back,
                                               {.rules = base::jsonfield::kStrict});
  // The message is built only when the check fails, so error() is not called on a good status. A
  // fatal failure returns from this helper alone, and the caller goes on to the next record.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(base::jsonfield::EncodeText(back), want);
}

TEST(DockerRecords, EmptyRecordsKeepTheirBytesAndReadBackStrictly) {
  // A full record too: what the service relays of the engine's answer reads back strictly.
  ContainerSummary summary;
  ASSERT_TRUE(Parse(kSummary, summary));
  std::string text = EncodeText(summary);
  ContainerSummary back;
  // Decodes the encoder's own output and not the sample, because the strict rules have to accept
  // what is written here.
  base::Status st = base::jsonfield::Unmarshal(base::jsonfield::Json::parse(text), back,
                                               {.rules = base::jsonfield::kStrict});
  ASSERT_TRUE(st) << st.error().message();
  // Texts are compared instead of records, which covers each written field without an equality
  // operator.
  EXPECT_EQ(EncodeText(back), text);
  CheckEmptyRecord<statusRecord>(R"({"error":"","stream":""})");
  CheckEmptyRecord<ErrorBody>(R"({"message":""})");
  CheckEmptyRecord<Port>(R"({"PrivatePort":0,"Type":""})");
  CheckEmptyRecord<EndpointIPAMConfig>(R"({})");
  CheckEmptyRecord<NetworkEndpointSettings>(
      R"({"Aliases":null,"DriverOpts":null,"EndpointID":"","Gateway":"","GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"IPAMConfig":null,"IPAddress":"","IPPrefixLen":0,"IPv6Gateway":"","Links":null,"MacAddress":"","NetworkID":""})");
  CheckEmptyRecord<SummaryNetworkSettings>(R"({"Networks":null})");
  CheckEmptyRecord<NetworkSettings>(R"({"Networks":null})");
  CheckEmptyRecord<MountPoint>(R"({"Destination":"","Mode":"","RW":false,"Source":""})");
  CheckEmptyRecord<ContainerSummaryHostConfig>(R"({})");
  CheckEmptyRecord<ContainerSummary>(
      R"({"Command":"","Created":0,"HostConfig":{},"Id":"","Image":"","ImageID":"","Labels":null,"Mounts":null,"Names":null,"NetworkSettings":null,"Ports":null,"State":"","Status":""})");
  CheckEmptyRecord<HealthcheckResult>(
      R"({"End":"0001-01-01T00:00:00Z","ExitCode":0,"Output":"","Start":"0001-01-01T00:00:00Z"})");
  CheckEmptyRecord<Health>(R"({"FailingStreak":0,"Log":null,"Status":""})");
  // StartedAt and FinishedAt are plain text and start out empty, unlike the times of
  // HealthcheckResult.
  CheckEmptyRecord<ContainerState>(
      R"({"Dead":false,"Error":"","ExitCode":0,"FinishedAt":"","OOMKilled":false,"Paused":false,"Pid":0,"Restarting":false,"Running":false,"StartedAt":"","Status":""})");
  CheckEmptyRecord<ContainerNode>(
      R"({"Addr":"","Cpus":0,"ID":"","IP":"","Labels":null,"Memory":0,"Name":""})");
  CheckEmptyRecord<GraphDriverData>(R"({"Data":null,"Name":""})");
  CheckEmptyRecord<ContainerJSONBase>(
      R"({"AppArmorProfile":"","Args":null,"Created":"","Driver":"","ExecIDs":null,"GraphDriver":{"Data":null,"Name":""},"HostConfig":null,"HostnamePath":"","HostsPath":"","Id":"","Image":"","LogPath":"","MountLabel":"","Name":"","Path":"","Platform":"","ProcessLabel":"","ResolvConfPath":"","RestartCount":0,"State":null})");
  CheckEmptyRecord<HealthConfig>(R"({})");
  CheckEmptyRecord<ContainerConfig>(
      R"({"AttachStderr":false,"AttachStdin":false,"AttachStdout":false,"Cmd":null,"Domainname":"","Entrypoint":null,"Env":null,"Hostname":"","Image":"","Labels":null,"OnBuild":null,"OpenStdin":false,"StdinOnce":false,"Tty":false,"User":"","Volumes":null,"WorkingDir":""})");
  // These are the keys of ContainerJSONBase plus Config, Mounts and NetworkSettings, all on one
  // level. A field added to the base changes both expected strings.
  CheckEmptyRecord<ContainerJSON>(
      R"({"AppArmorProfile":"","Args":null,"Config":null,"Created":"","Driver":"","ExecIDs":null,"GraphDriver":{"Data":null,"Name":""},"HostConfig":null,"HostnamePath":"","HostsPath":"","Id":"","Image":"","LogPath":"","MountLabel":"","Mounts":null,"Name":"","NetworkSettings":null,"Path":"","Platform":"","ProcessLabel":"","ResolvConfPath":"","RestartCount":0,"State":null})");
  CheckEmptyRecord<NetworkNetworkingConfig>(R"({"EndpointsConfig":null})");
  // Repeats the keys of ContainerConfig and adds HostConfig and NetworkingConfig, so a change to
  // the config record has to be made in both strings.
  CheckEmptyRecord<FullContainerCreateRequest>(
      R"({"AttachStderr":false,"AttachStdin":false,"AttachStdout":false,"Cmd":null,"Domainname":"","Entrypoint":null,"Env":null,"HostConfig":null,"Hostname":"","Image":"","Labels":null,"NetworkingConfig":null,"OnBuild":null,"OpenStdin":false,"StdinOnce":false,"Tty":false,"User":"","Volumes":null,"WorkingDir":""})");
  CheckEmptyRecord<PortBinding>(R"({"HostIP":"","HostPort":""})");
  CheckEmptyRecord<ContainerHostConfig>(
      R"({"AutoRemove":false,"Binds":null,"NetworkMode":"","PortBindings":null,"Privileged":false})");
  CheckEmptyRecord<ContainerCreateRequest>(
      R"({"Cmd":null,"ExposedPorts":null,"HostConfig":null,"Image":""})");
  CheckEmptyRecord<ContainerCreateResponse>(R"({"Id":"","Warnings":null})");
  CheckEmptyRecord<ContainerExecCreateRequest>(
      R"({"AttachStderr":false,"AttachStdin":false,"AttachStdout":false,"Cmd":null,"WorkingDir":""})");
  CheckEmptyRecord<ContainerExecCreateResponse>(R"({"Id":""})");
  CheckEmptyRecord<ContainerExecStartRequest>(R"({"Detach":false})");
  CheckEmptyRecord<ContainerExecInspect>(R"({"ExitCode":0,"ID":""})");
  CheckEmptyRecord<ImageSummary>(
      R"({"Containers":0,"Created":0,"Id":"","Labels":null,"ParentId":"","RepoTags":null,"SharedSize":0,"Size":0,"VirtualSize":0})");
  CheckEmptyRecord<ImageRootFS>(R"({"Layers":null,"Type":""})");
  // RootFS is a plain member, so it is written as an object with empty fields and not as null.
  CheckEmptyRecord<FullImage>(R"({"Id":"","RepoTags":null,"RootFS":{"Layers":null,"Type":""}})");
  CheckEmptyRecord<IPAMConfig>(R"({"Gateway":"","Subnet":""})");
  CheckEmptyRecord<IPAM>(R"({"Config":null,"Driver":"","Options":null})");
  CheckEmptyRecord<ConfigReference>(R"({"Network":""})");
  CheckEmptyRecord<ContainerEndpoint>(
      R"({"EndpointID":"","IPv4Address":"","IPv6Address":"","MacAddress":"","Name":""})");
  // ConfigFrom and IPAM are written in full even when empty, so this string contains those of
  // ConfigReference and IPAM. Id, Created, Scope and Containers are absent until set.
  CheckEmptyRecord<Network>(
      R"({"Attachable":false,"CheckDuplicate":false,"ConfigFrom":{"Network":""},"ConfigOnly":false,"Driver":"","EnableIPv6":false,"IPAM":{"Config":null,"Driver":"","Options":null},"Ingress":false,"Internal":false,"Labels":null,"Name":"","Options":null})");
  CheckEmptyRecord<NetworkCreateResponse>(R"({"Id":"","Warning":""})");
  CheckEmptyRecord<VolumeUsageData>(R"({"RefCount":0,"Size":0})");
  CheckEmptyRecord<Volume>(
      R"({"Driver":"","Labels":null,"Mountpoint":"","Name":"","Options":null,"Scope":""})");
  CheckEmptyRecord<VolumeListResponse>(R"({"Volumes":null,"Warnings":null})");
  CheckEmptyRecord<VolumeCreateRequest>(R"({"Name":""})");
  CheckEmptyRecord<VolumeCreateOptions>(R"({})");
  CheckEmptyRecord<SystemDf>(R"({"LayersSize":0,"Volumes":null})");
}

}  // namespace
}  // namespace vodu::dockerclient
