/*
 * Checks the list builder and the string helpers on records made in memory, with no engine needed.
 * C and Compose make the input, and Describe flattens a resulting list into one line, so that
 * grouping, flags, order and children are compared in a single string. The other tests call one
 * helper per table row and compare exact text.
 */
#include "app/state/docker/items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app::docker {
namespace {

// Adds the leading slash that raw container names have. `noLabels` leaves the label map unset,
// which is a different input from the default, a map that is present but empty.
DKContainer C(std::string id, std::string name, std::string state, StringMap labels = {},
              bool noLabels = false) {
  DKContainer c;
  c.id = std::move(id);
  c.names = {"/" + name};
  c.state = std::move(state);
  if (!noLabels) c.labels = std::move(labels);
  return c;
}

// An empty `service` leaves the label out altogether instead of storing an empty value, which
// would still count as present and keep the project full.
StringMap Compose(std::string project, std::string service = "") {
  StringMap m{{"com.docker.compose.project", project}};
  if (!service.empty()) m["com.docker.compose.service"] = service;
  return m;
}

// "P:project[+]" for a compose item (+ when anyRunning, * when full), "K" for the Kubernetes
// group, else the container's text; children in brackets.
std::string Describe(const std::vector<DockerListItem>& items) {
  // Children are written by id, not by name, so that containers with equal display names can still
  // be told apart and their order checked.
  std::string s;
  for (const DockerListItem& it : items) {
    if (!s.empty()) s += " ";
    switch (it.kind) {
      case DockerListItem::Kind::compose:
        s += "P:" + it.compose.project + (it.compose.anyRunning ? "+" : "") +
             (it.compose.isFullCompose ? "*" : "");
        break;
      case DockerListItem::Kind::k8sGroup:
        s += std::string("K") + (it.k8s.anyRunning ? "+" : "");
        break;
      default:
        s += it.text();
    }
    if (!it.children.empty()) {
      s += "[";
      for (size_t i = 0; i < it.children.size(); ++i) {
        s += (i ? "," : "") + it.children[i].container().id;
      }
      s += "]";
    }
  }
  return s;
}

TEST(BuildDockerListItems, Table) {
  const StringMap k8s{{"io.kubernetes.docker.type", "container"}, {"io.kubernetes.pod.name", "p"}};
  // Carries both kinds of label, to show which one wins.
  StringMap both = Compose("zz", "s");
  both["io.kubernetes.docker.type"] = "container";
  // `running` and `stopped` are the expected Describe strings, and an empty one means that the
  // list has no items. In the last row the project and the Kubernetes group have the same text and
  // are both groups, so only the stable sort orders them: the project comes first because the
  // builder pushes projects first, although the Kubernetes container leads the input. Upper case
  // leads because "W" is 0x57 and "a" is 0x61.
  struct Case {
    const char* name;
    std::vector<DKContainer> in;
    std::string running, stopped;
  } cases[] = {
      {"empty", {}, "", ""},
      {"project with one running, two exited",
       {C("a", "a", "exited", Compose("web", "x")), C("b", "b", "running", Compose("web", "y")),
        C("c", "c", "exited", Compose("web", "z"))},
       "P:web+*[a,b,c]",
       ""},
      {"project all exited is stopped",
       {C("a", "a", "exited", Compose("web", "x")), C("b", "b", "exited", Compose("web", "y"))},
       "",
       "P:web*[a,b]"},
      {"a member without service label: not full",
       {C("a", "a", "running", Compose("web", "x")), C("b", "b", "running", Compose("web"))},
       "P:web+[b,a]",  // "b" (no service: its name) before "x"
       ""},
      {"members sorted by display name, replicas keep order",
       {C("r1", "r1", "running", Compose("p", "web")), C("d", "d", "running", Compose("p", "db")),
        C("r2", "r2", "running", Compose("p", "web"))},
       "P:p+*[d,r1,r2]",
       ""},
      {"Kubernetes group keeps given order, running when any runs",
       {C("k2", "k2", "exited", k8s), C("k1", "k1", "running", k8s)},
       "K+[k2,k1]",
       ""},
      {"compose and Kubernetes label: compose only",
       {C("x", "x", "running", both)},
       "P:zz+*[x]",
       ""},
      {"groups first whatever their names",
       {C("a", "aa", "running"), C("z", "z", "running", Compose("zz", "s"))},
       "P:zz+*[z] /aa",
       ""},
      {"upper case first, no labels and empty labels are plain",
       {C("1", "api", "running", {}, true), C("2", "Web", "running", {})},
       "/Web /api",
       ""},
      {"paused, created and restarting are stopped",
       {C("1", "p", "paused"), C("2", "c", "created"), C("3", "r", "restarting")},
       "",
       "/c /p /r"},
      {"project named Kubernetes before the group (stable)",
       {C("k", "k", "running", k8s), C("p", "p", "running", Compose("Kubernetes", "s"))},
       "P:Kubernetes+*[p] K+[k]",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DockerListItems out = buildDockerListItems(c.in);
    EXPECT_EQ(Describe(out.running), c.running);
    EXPECT_EQ(Describe(out.stopped), c.stopped);
  }
}

TEST(BuildDockerListItems, NormalizedTextsCompareAsEqual) {
  // "é" precomposed and decomposed sort as the same text: the stable sort keeps their order.
  std::vector<DKContainer> in = {C("1", "e\xcc\x81z", "running"), C("2", "\xc3\xa9", "running"),
                                 C("3", "\xc3\xa9z", "running")};
  DockerListItems out = buildDockerListItems(in);
  // Stops the test here if the count is wrong, since the lines below index the vector.
  ASSERT_EQ(out.running.size(), 3u);
  // "2" comes first because its text is a prefix of the other two. Compared as raw bytes, "1"
  // would lead instead: its decomposed form starts with "e", 0x65, which is below 0xc3.
  EXPECT_EQ(out.running[0].container().id, "2");
  EXPECT_EQ(out.running[1].container().id, "1");
  EXPECT_EQ(out.running[2].container().id, "3");
}

TEST(DockerListItem, IdentityAndText) {
  EXPECT_EQ(DockerListItem::Container(C("abc", "web", "running")).identity(),
            actiontracker::DockerContainerId::Container("abc"));
  EXPECT_EQ(DockerListItem::Compose({"p", true, true}, {}).identity(),
            actiontracker::DockerContainerId::Compose("p"));
  EXPECT_EQ(DockerListItem::K8sGroup({}, {}).text(), "Kubernetes");
  DKContainer none = C("x", "x", "running");
  // With no names at all the text has to come out empty, without reading the front of an empty
  // vector.
  none.names.clear();
  EXPECT_EQ(DockerListItem::Container(none).text(), "");
  // The two differ only in isFullCompose, so this shows that the flag takes part in the
  // comparison.
  EXPECT_NE(DockerListItem::Compose({"p", true, true}, {}),
            DockerListItem::Compose({"p", true, false}, {}));
}

TEST(PortLabel, Table) {
  struct Case {
    uint16_t priv;
    // Unset means not published. The label then looks the same as for a public port equal to the
    // private one: neither gets an arrow.
    std::optional<uint16_t> pub;
    // Compared with its case: "TCP" is not "tcp", so that row expects the type to be named in the
    // label.
    const char* type;
    const char* label;
    const char* url;
  } cases[] = {
      {80, std::nullopt, "tcp", "80", "http://localhost:80"},
      {80, 8080, "tcp", "80 \u2192 8080", "http://localhost:8080"},
      {53, 53, "udp", "53  (UDP)", "http://localhost:53"},
      {80, 80, "TCP", "80  (TCP)", "http://localhost:80"},
      {443, 32768, "tcp", "443 \u2192 32768", "https://localhost:32768"},
      {80, 8443, "tcp", "80 \u2192 8443", "https://localhost:8443"},
      {8080, std::nullopt, "tcp", "8080", "http://localhost:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DKPort p;
    p.privatePort = c.priv;
    p.publicPort = c.pub;
    p.type = c.type;
    EXPECT_EQ(portLabel(p), c.label);
    EXPECT_EQ(PortBrowserUrl(p), c.url);
  }
}

TEST(MountFolder, Table) {
  DKMountPoint vol;
  vol.type = DKMountType{"volume"};
  vol.name = "data";
  vol.source = "/var/lib/docker/volumes/data/_data";
  EXPECT_EQ(MountFolder(vol, "/home/u/Tamsider"), "/home/u/Tamsider/docker/volumes/data");
  // A name outside the engine's pattern is no folder at all.
  for (const char* bad : {"..", "a/../../etc", "x", ".data"}) {
    DKMountPoint odd = vol;
    odd.name = bad;
    EXPECT_EQ(MountFolder(odd, "/home/u/Tamsider"), "") << bad;
  }
  // Still a volume, but with no name to build a folder from, so the engine's own path is expected.
  DKMountPoint unnamed = vol;
  unnamed.name.reset();
  EXPECT_EQ(MountFolder(unnamed, "/home/u/Tamsider"), vol.source);
  DKMountPoint bind;
  bind.type = DKMountType{"bind"};
  // The name is set on purpose: the type has to decide, not the mere presence of a name.
  bind.name = "ignored";
  bind.source = "/srv/site";
  EXPECT_EQ(MountFolder(bind, "/home/u/Tamsider"), "/srv/site");
  machines::ContainerRecord m;
  m.name = "dev";
  EXPECT_EQ(MachineFolder(m, "/home/u/Tamsider"), "/home/u/Tamsider/dev");
}

TEST(LogUrls, Table) {
  struct Case {
    const char* project;
    const char* url;
  } cases[] = {
      {"abc", "tamsider://docker/project-logs/YWJj?base64=true"},
      {"ab", "tamsider://docker/project-logs/YWI?base64=true"},
      {"a", "tamsider://docker/project-logs/YQ?base64=true"},
      {"", "tamsider://docker/project-logs/?base64=true"},
      // Standard Base64 "Pz8+" / "/w==": URL-safe letters, no padding.
      {"?\x3f>", "tamsider://docker/project-logs/Pz8-?base64=true"},
      {"\xff", "tamsider://docker/project-logs/_w?base64=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    EXPECT_EQ(ComposeLogsUrl(c.project), c.url);
  }
  EXPECT_EQ(ContainerLogsUrl("0123456789abcdef"),
            "tamsider://docker/container-logs/0123456789abcdef");
  EXPECT_EQ(ComposeLogsTitle("web"), "web \u2014 Project Logs");
  EXPECT_EQ(ContainerLogsTitle(C("1", "api", "running")), "api \u2014 Logs");
}

TEST(TerminalCommands, ContainerAndMachine) {
  EXPECT_EQ(ContainerTerminalCommand("/b/xbin/docker", C("f00d", "x", "running")),
            (TerminalCommand{"/b/xbin/docker", {"exec", "-it", "f00d", "sh"}}));
  machines::ContainerRecord m;
  // Quotes, spaces and a semicolon have to arrive unchanged within one argument: the name is
  // neither split nor escaped.
  m.name = "a'b; rm -rf ~";
  EXPECT_EQ(MachineTerminalCommand("/b/bin/tams", m),
            (TerminalCommand{"/b/bin/tams", {"-m", "a'b; rm -rf ~"}}));
}

}  // namespace
}  // namespace app::docker
