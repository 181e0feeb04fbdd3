/*
 * Turns container records into the two lists of rows, running and stopped, and derives the strings
 * and commands that go with a container, port, mount or machine. The builder first drops each
 * record into a bucket by its labels, then makes the child rows of a group, then the group row
 * whose flags were gathered from those children, and only at the end sorts the two top-level
 * lists. Rows hold their record through a shared pointer, so they outlive the vector they were
 * built from. The string helpers further down keep no state and depend only on their arguments.
 */
#include "app/state/docker/items.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "app/shell/text/text.h"

namespace app::docker {
namespace {

constexpr char kComposeProject[] = "com.docker.compose.project";
constexpr char kComposeService[] = "com.docker.compose.service";
constexpr char kK8sType[] = "io.kubernetes.docker.type";

// Tests for presence only: a label with an empty value counts, and a container without a label map
// has no labels.
bool HasLabel(const DKContainer& c, const char* key) {
  return c.labels && c.labels->count(key) > 0;
}

// The sort key of a text: the text itself when it is ASCII, else its normal form; UTF-8 byte
// order is code-point order.
std::string SortKey(std::string s) { return text::IsAscii(s) ? s : text::Nfc(s); }

// Sorts positions rather than elements, so `keys[i]` keeps belonging to `v[i]` during the sort and
// each element moves just once afterwards. `keys` must be as long as `v`. For keys {"b", "a", "b"}
// the positions become {1, 0, 2}: the two equal keys keep their order.
template <class T>
void SortByKey(std::vector<T>& v, const std::vector<std::string>& keys, bool groupsFirst) {
  std::vector<size_t> idx(v.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    // The template is also used for pairs of record and name, which have no isGroup(); without
    // `constexpr` that use would not compile.
    if constexpr (std::is_same_v<T, DockerListItem>) {
      if (groupsFirst && v[a].isGroup() != v[b].isGroup()) return v[a].isGroup();
    }
    return keys[a] < keys[b];
  });
  std::vector<T> out;
  out.reserve(v.size());
  for (size_t i : idx) out.push_back(std::move(v[i]));
  v = std::move(out);
}

// Keys are worked out once per item, not in each comparison. For a container the text is its raw
// first name with any leading slash, unlike the display names used inside a compose project.
void SortItems(std::vector<DockerListItem>& items) {
  std::vector<std::string> keys;
  keys.reserve(items.size());
  for (const DockerListItem& it : items) keys.push_back(SortKey(it.text()));
  SortByKey(items, keys, true);
}

}  // namespace

DockerListItem DockerListItem::SectionLabel(std::string text) {
  DockerListItem it;
  it.kind = Kind::sectionLabel;
  it.label = std::move(text);
  return it;
}
DockerListItem DockerListItem::Container(DKContainer c) {
  return Container(std::make_shared<const DKContainer>(std::move(c)));
}
DockerListItem DockerListItem::Container(std::shared_ptr<const DKContainer> c) {
  DockerListItem it;
  it.kind = Kind::container;
  it.record = std::move(c);
  return it;
}

// A null record also gives the shared empty one, so the reference is valid for any item. Otherwise
// it refers to the item's record and must not be kept longer than that record is held.
const DKContainer& DockerListItem::container() const {
  static const DKContainer kNone;
  return record ? *record : kNone;
}
DockerListItem DockerListItem::Compose(ComposeGroup g, std::vector<DockerListItem> children) {
  DockerListItem it;
  it.kind = Kind::compose;
  it.compose = std::move(g);
  it.children = std::move(children);
  return it;
}
DockerListItem DockerListItem::K8sGroup(DockerK8sGroup g, std::vector<DockerListItem> children) {
  DockerListItem it;
  it.kind = Kind::k8sGroup;
  it.k8s = g;
  it.children = std::move(children);
  return it;
}

actiontracker::DockerContainerId DockerListItem::identity() const {
  using Id = actiontracker::DockerContainerId;
  switch (kind) {
    case Kind::sectionLabel:
      return Id::SectionLabel(label);
    case Kind::container:
      return Id::Container(container().id);
    case Kind::compose:
      return Id::Compose(compose.project);
    case Kind::k8sGroup:
      break;
  }
  return Id::K8sGroup();
}

std::string DockerListItem::text() const {
  switch (kind) {
    case Kind::sectionLabel:
      return "";
    case Kind::container:
      return container().names.empty() ? std::string() : container().names.front();
    case Kind::compose:
      return compose.project;
    case Kind::k8sGroup:
      break;
  }
  return "Kubernetes";
}

// Just the fields belonging to the kind take part. Children are compared in order and recursively,
// so a group with the same members in another order is unequal.
bool DockerListItem::operator==(const DockerListItem& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::sectionLabel:
      return label == o.label;
    case Kind::container:
      // Records shared across rebuilds compare by address first.
      return record == o.record || container() == o.container();
    case Kind::compose:
      return compose == o.compose && children == o.children;
    case Kind::k8sGroup:
      break;
  }
  return k8s == o.k8s && children == o.children;
}

// The pointers lead into the caller's vector and are needed only during the call, because with
// `share` unset each item gets its own copy.
DockerListItems buildDockerListItems(const std::vector<DKContainer>& containers) {
  std::vector<const DKContainer*> all;
  all.reserve(containers.size());
  for (const DKContainer& c : containers) all.push_back(&c);
  return buildDockerListItems(all);
}

// No pointer in `containers` may be null, as each one is dereferenced. A container lands in
// exactly one bucket, so `share` is called once per entry.
DockerListItems buildDockerListItems(const std::vector<const DKContainer*>& containers,
                                     const ShareRecord& share) {
  // `name`: the container's display name when the caller has it.
  auto item = [&share](const DKContainer& c, std::string name) {
    DockerListItem it =
        DockerListItem::Container(share ? share(c) : std::make_shared<const DKContainer>(c));
    it.listText = std::move(name);
    return it;
  };
  // Buckets in the order their first container came; the final sort fixes the list order.
  std::vector<std::pair<std::string, std::vector<const DKContainer*>>> projects;
  // Maps a project name to its position in `projects`. A position stays right when push_back
  // reallocates that vector, where a pointer to an element would not.
  std::unordered_map<std::string, size_t> projectIndex;
  std::vector<const DKContainer*> k8s, plain;
  for (const DKContainer* cp : containers) {
    const DKContainer& c = *cp;
    if (c.labels && !c.labels->empty()) {
      auto p = c.labels->find(kComposeProject);
      if (p != c.labels->end()) {
        // The size is read before the push, so it is the position a new bucket is about to get.
        // With "web" then "db" then "web", the positions are 0, 1 and again 0.
        auto [it, fresh] = projectIndex.try_emplace(p->second, projects.size());
        if (fresh) projects.push_back({p->second, {}});
        projects[it->second].second.push_back(&c);
        // The project label is looked at first and ends the turn, so a container that also carries
        // the Kubernetes label appears only under its project.
        continue;
      }
      if (c.labels->count(kK8sType)) {
        k8s.push_back(&c);
        continue;
      }
    }
    plain.push_back(&c);
  }

  DockerListItems out;
  for (auto& [project, members] : projects) {
    // Each member's display name, computed once: its sort key and its row's text.
    std::vector<std::pair<const DKContainer*, std::string>> named;
    std::vector<std::string> keys;
    named.reserve(members.size());
    keys.reserve(members.size());
    for (const DKContainer* c : members) {
      named.emplace_back(c, c->displayName());
      keys.push_back(SortKey(named.back().second));
    }
    SortByKey(named, keys, false);
    // Starts as not running but full: one running member sets the first flag, and one member
    // without a service label clears the second. A bucket is created together with its first
    // container, so "full" is never claimed for an empty group.
    ComposeGroup g{project, false, true};
    std::vector<DockerListItem> children;
    children.reserve(named.size());
    for (auto& [c, name] : named) {
      if (c->state == "running") g.anyRunning = true;
      if (!HasLabel(*c, kComposeProject) || !HasLabel(*c, kComposeService)) {
        g.isFullCompose = false;
      }
      children.push_back(item(*c, std::move(name)));
    }
    // Read before `g` is moved into the item. One running member is enough to put the whole
    // project, stopped members included, into the running list.
    const bool running = g.anyRunning;
    (running ? out.running : out.stopped)
        .push_back(DockerListItem::Compose(std::move(g), std::move(children)));
  }
  if (!k8s.empty()) {
    DockerK8sGroup g;
    std::vector<DockerListItem> children;
    children.reserve(k8s.size());
    for (const DKContainer* c : k8s) {
      if (c->state == "running") g.anyRunning = true;
      children.push_back(item(*c, c->displayName()));
    }
    (g.anyRunning ? out.running : out.stopped)
        .push_back(DockerListItem::K8sGroup(g, std::move(children)));
  }
  for (const DKContainer* c : plain) {
    (c->state == "running" ? out.running : out.stopped).push_back(item(*c, c->displayName()));
  }
  // Reorders only the top-level rows. The children keep the order set above, and rows with equal
  // text stay in push order: projects, the Kubernetes group, then single containers.
  SortItems(out.running);
  SortItems(out.stopped);
  return out;
}

std::string portLabel(const DKPort& p) {
  const uint16_t shown = p.publicPort.value_or(p.privatePort);
  std::string s = std::to_string(p.privatePort);
  if (shown != p.privatePort) s += " \u2192 " + std::to_string(shown);
  if (p.type != "tcp") {
    std::string upper = p.type;
    for (char& ch : upper) {
      // Changes ASCII letters only, whatever the locale; other bytes pass through unchanged.
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    s += "  (" + upper + ")";
  }
  return s;
}

std::string PortBrowserUrl(const DKPort& p) {
  const uint16_t n = p.publicPort.value_or(p.privatePort);
  // Either side decides: private 443 published as 32768 opens with https, and so does private 80
  // published as 8443.
  const bool tls = p.privatePort == 443 || p.privatePort == 8443 || n == 443 || n == 8443;
  return std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(n);
}

std::string MountFolder(const DKMountPoint& m, const std::string& sharedFilesDir) {
  // All three conditions are needed. A volume without a name, or a bind mount that happens to
  // carry one, falls through to the source.
  if (m.name && m.type && m.type->text == DKMountType::volume) {
    // Only a name the engine would take becomes a folder under the volumes folder.
    if (!IsVolumeName(*m.name)) return {};
    return sharedFilesDir + "/docker/volumes/" + *m.name;
  }
  return m.source;
}

std::string MachineFolder(const machines::ContainerRecord& m, const std::string& sharedFilesDir) {
  return sharedFilesDir + "/" + m.name;
}

std::string ContainerLogsUrl(const std::string& id) {
  return "tamsider://docker/container-logs/" + id;
}

std::string ComposeLogsUrl(const std::string& project) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string enc;
  // Read as unsigned bytes, since a name may hold UTF-8 and a negative char would spoil the bits
  // of `v`.
  const auto* b = reinterpret_cast<const unsigned char*>(project.data());
  const size_t n = project.size();
  for (size_t i = 0; i < n; i += 3) {
    // Packs up to three bytes into 24 bits, with zeros for those past the end. "ab" gives
    // 0x616200, whose six-bit groups 24, 22 and 8 are "Y", "W" and "I"; the fourth group is left
    // out because there is no third byte.
    const uint32_t v = (uint32_t{b[i]} << 16) | (i + 1 < n ? uint32_t{b[i + 1]} << 8 : 0) |
                       (i + 2 < n ? uint32_t{b[i + 2]} : 0);
    enc += kAlphabet[(v >> 18) & 63];
    enc += kAlphabet[(v >> 12) & 63];
    if (i + 1 < n) enc += kAlphabet[(v >> 6) & 63];
    if (i + 2 < n) enc += kAlphabet[v & 63];
  }
  return "tamsider://docker/project-logs/" + enc + "?base64=true";
}

std::string ContainerLogsTitle(const DKContainer& c) { return c.displayName() + " \u2014 Logs"; }
std::string ComposeLogsTitle(const std::string& project) {
  return project + " \u2014 Project Logs";
}

TerminalCommand ContainerTerminalCommand(const std::string& dockerExe, const DKContainer& c) {
  // Each argument is an element of its own, so nothing here has to be quoted.
  return {dockerExe, {"exec", "-it", c.id, "sh"}};
}

TerminalCommand MachineTerminalCommand(const std::string& tamsExe,
                                       const machines::ContainerRecord& m) {
  return {tamsExe, {"-m", m.name}};
}

}  // namespace app::docker
