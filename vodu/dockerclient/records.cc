/*
 * Maps Docker Engine API records to and from JSON by giving each record type one table that pairs
 * a JSON key with a member and, where needed, an omission flag or a codec of its own. Each table
 * is built in a function-local static, so the builder chain runs once, on first use, and later
 * calls return the same table. Records nest through their member types, and two tables pull in the
 * table of their base struct, so a change to one table shows up wherever its type is used. A
 * private time codec checks and writes RFC 3339 text for the health-check records. The one piece
 * of logic outside the JSON mapping shortens an image's first tag for display.
 */
#include "vodu/dockerclient/records.h"

namespace vodu::dockerclient {

using base::jsonfield::CodecOf;
using base::jsonfield::Json;
using base::jsonfield::kOmitEmpty;
using base::jsonfield::OrderedJson;
using base::jsonfield::Reader;
using base::jsonfield::RecordTable;
using base::jsonfield::Table;
using base::jsonfield::ValueCodec;

namespace {

// True when the n characters from pos all exist and are ASCII digits. A string that is too short
// gives false instead of an out-of-range read, so callers may ask about positions they have not
// checked yet.
bool Digits(std::string_view s, size_t pos, size_t n) {
  // The length test must come before the loop, because the loop indexes the view directly.
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// RFC 3339: 2006-01-02T15:04:05[.frac](Z|+07:00).
bool IsRfc3339(std::string_view s) {
  // The fixed part is checked by position: 4 year digits, then '-' at 4 and 7, 'T' at 10, ':' at
  // 13 and 16, with two-digit groups between them. The size test must stay ahead of s[4]: the
  // shortest accepted text, 2006-01-02T15:04:05Z, has 20 characters, so once it passes every fixed
  // index up to 18 is in range.
  if (!Digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' ||
      !Digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2) || s[13] != ':' ||
      !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2)) {
    // Any mismatch in the fixed part ends the check here, so the code below can rely on at least
    // 20 characters.
    return false;
  }
  // The seconds digits sit at 17 and 18, so 19 is the first index after the fixed part: a
  // fraction, a Z or an offset sign.
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    // Steps over the dot and remembers where the fraction digits begin. The digit run may have any
    // length; for 05.123Z, start is 20 and i stops at 23, on the Z.
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A dot needs at least one digit after it, so 05.Z is refused.
    if (i == start) return false;
  }
  // Z must be the last character; anything after it makes the text invalid. If the text ends right
  // after the fraction, i equals the size, this test and the next are both skipped, and a time
  // without a zone is refused.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // An offset is exactly six characters: sign, two digits, colon, two digits. The size equality
    // comes first and so keeps s[i + 3] in range. For 2006-01-02T15:04:05+07:00, i is 19 and 19 +
    // 6 matches the length of 25.
    return i + 6 == s.size() && Digits(s, i + 1, 2) && s[i + 3] == ':' && Digits(s, i + 4, 2);
  }
  return false;
}

// Midnight UTC on the first day of year 1, which is the zero value of Go's time type. It passes
// IsRfc3339 itself, so text that EncodeTime writes for an empty time is accepted again by
// DecodeTime.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A time as RFC 3339 text: anything else is refused; an empty one is written as the zero time.
bool DecodeTime(const Json& j, void* out, Reader& r, bool null_ok) {
  // The plain string codec does the type check and the handling of null, and stores the text in
  // out. It must run first, because the format check below reads the stored text back from there.
  if (!CodecOf<std::string>().decode(j, out, r, null_ok)) return false;
  // out is untyped, so this cast holds only if the codec is attached to std::string members.
  // Attaching kTimeText to a member of another type would break it.
  const std::string& t = *static_cast<std::string*>(out);
  // Empty text passes without a format check and stands for a time that is not set.
  if (t.empty() || IsRfc3339(t)) return true;
  // The field already holds the refused text at this point, so a caller must not use the record
  // after a failed decode.
  return r.Fail(base::jsonfield::Problem::kValue, "time",
                "time \"" + t + "\" is not in RFC 3339 form");
}
// Templated on the JSON type because the codec entry needs one encoder for Json and one for
// OrderedJson, and both must write the same text.
template <class J>
void EncodeTime(const void* in, J& out) {
  // As in DecodeTime, the member behind the pointer has to be a std::string.
  const std::string& t = *static_cast<const std::string*>(in);
  // Non-empty text is written as it stands, without a format check. The round trip is not exact
  // for an unset time: "" is written as 0001-01-01T00:00:00Z and reads back as that text, no
  // longer empty.
  out = t.empty() ? std::string(kZeroTime) : t;
}
// Only empty text counts as empty. A field that holds the zero time as text does not, even though
// an empty field is written the same way.
bool TimeEmpty(const void* in) { return static_cast<const std::string*>(in)->empty(); }
// Bundles the time functions in the order ValueCodec expects: name, decoder, the two encoders,
// emptiness test. Only HealthcheckResult uses it; the other time fields in these records are plain
// strings and get no format check.
constexpr ValueCodec kTimeText{"time", &DecodeTime, &EncodeTime<Json>, &EncodeTime<OrderedJson>,
                               &TimeEmpty};

}  // namespace

// Works on a copy of the first tag, so RepoTags keeps its full names. Later tags are never looked
// at, and a tag with neither prefix comes back unchanged.
std::string FullImage::UserTag() const {
  // front() on an empty vector is undefined, so an untagged image has to leave here.
  if (RepoTags.empty()) return "";
  std::string tag = RepoTags.front();
  // The longer prefix must be tried first. With docker.io/library/alpine:3 the first pass leaves
  // alpine:3 and the second finds nothing. In the other order the first pass would leave
  // library/alpine:3, which the longer prefix no longer matches. A tag such as
  // docker.io/team/web:1 is left alone by the first pass and becomes team/web:1 in the second.
  for (std::string prefix :
       {std::string(kDefaultRegistryHost) + "/library/", std::string(kDefaultRegistryHost) + "/"}) {
    // find returns npos when the prefix is absent, and erase would throw on that position, so the
    // test guards the call.
    if (size_t p = tag.find(prefix); p != std::string::npos) tag.erase(p, prefix.size());
  }
  return tag;
}

// Neither key is omitted when empty, so a record that carries only stream text is still written
// with an empty error. Readers have to test error for being non-empty, not for being present.
TAMS_JSON_RECORD(statusRecord) {
  static const RecordTable& t = Table<statusRecord>("statusRecord")
                                    .Field("error", &statusRecord::error)
                                    .Field("stream", &statusRecord::stream)
                                    .Build();
  return t;
}

TAMS_JSON_RECORD(ErrorBody) {
  static const RecordTable& t =
      Table<ErrorBody>("ErrorBody").Field("message", &ErrorBody::message).Build();
  return t;
}

// PublicPort 0 means that no public port is given and drops the key, while PrivatePort is written
// even when 0. A port with PrivatePort 80, Type tcp and nothing else becomes
// {"PrivatePort":80,"Type":"tcp"}.
TAMS_JSON_RECORD(Port) {
  static const RecordTable& t = Table<Port>("Port")
                                    .Field("IP", &Port::IP, kOmitEmpty)
                                    .Field("PrivatePort", &Port::PrivatePort)
                                    .Field("PublicPort", &Port::PublicPort, kOmitEmpty)
                                    .Field("Type", &Port::Type)
                                    .Build();
  return t;
}

// All three keys are omitted when empty, so a default record is written as {}. That differs from
// an unset IPAMConfig in NetworkEndpointSettings, which is written as null.
TAMS_JSON_RECORD(EndpointIPAMConfig) {
  static const RecordTable& t =
      Table<EndpointIPAMConfig>("EndpointIPAMConfig")
          .Field("IPv4Address", &EndpointIPAMConfig::IPv4Address, kOmitEmpty)
          .Field("IPv6Address", &EndpointIPAMConfig::IPv6Address, kOmitEmpty)
          .Field("LinkLocalIPs", &EndpointIPAMConfig::LinkLocalIPs, kOmitEmpty)
          .Build();
  return t;
}

// No key is omitted here: an unset IPAMConfig and empty Links, Aliases and DriverOpts appear as
// null, and empty strings and zero lengths are written as they are.
TAMS_JSON_RECORD(NetworkEndpointSettings) {
  static const RecordTable& t =
      Table<NetworkEndpointSettings>("NetworkEndpointSettings")
          .Field("IPAMConfig", &NetworkEndpointSettings::IPAMConfig)
          .Field("Links", &NetworkEndpointSettings::Links)
          .Field("Aliases", &NetworkEndpointSettings::Aliases)
          .Field("NetworkID", &NetworkEndpointSettings::NetworkID)
          .Field("EndpointID", &NetworkEndpointSettings::EndpointID)
          .Field("Gateway", &NetworkEndpointSettings::Gateway)
          .Field("IPAddress", &NetworkEndpointSettings::IPAddress)
          .Field("IPPrefixLen", &NetworkEndpointSettings::IPPrefixLen)
          .Field("IPv6Gateway", &NetworkEndpointSettings::IPv6Gateway)
          .Field("GlobalIPv6Address", &NetworkEndpointSettings::GlobalIPv6Address)
          .Field("GlobalIPv6PrefixLen", &NetworkEndpointSettings::GlobalIPv6PrefixLen)
          .Field("MacAddress", &NetworkEndpointSettings::MacAddress)
          .Field("DriverOpts", &NetworkEndpointSettings::DriverOpts)
          .Build();
  return t;
}

// Serves the container list entries. The inspect reply uses NetworkSettings, which has the same
// single key.
TAMS_JSON_RECORD(SummaryNetworkSettings) {
  static const RecordTable& t = Table<SummaryNetworkSettings>("SummaryNetworkSettings")
                                    .Field("Networks", &SummaryNetworkSettings::Networks)
                                    .Build();
  return t;
}

// Has the same shape as SummaryNetworkSettings, but tables belong to a C++ type, so this type
// needs its own. A key added to one does not appear in the other.
TAMS_JSON_RECORD(NetworkSettings) {
  static const RecordTable& t = Table<NetworkSettings>("NetworkSettings")
                                    .Field("Networks", &NetworkSettings::Networks)
                                    .Build();
  return t;
}

// RW has no omission flag, so false is written out and a mount that is not writable stays visible
// in the JSON. Source, Destination and Mode are likewise kept when empty.
TAMS_JSON_RECORD(MountPoint) {
  static const RecordTable& t = Table<MountPoint>("MountPoint")
                                    .Field("Type", &MountPoint::Type, kOmitEmpty)
                                    .Field("Name", &MountPoint::Name, kOmitEmpty)
                                    .Field("Source", &MountPoint::Source)
                                    .Field("Destination", &MountPoint::Destination)
                                    .Field("Driver", &MountPoint::Driver, kOmitEmpty)
                                    .Field("Mode", &MountPoint::Mode)
                                    .Field("RW", &MountPoint::RW)
                                    .Field("Propagation", &MountPoint::Propagation, kOmitEmpty)
                                    .Build();
  return t;
}

// The table is named HostConfig, after the key that holds it in ContainerSummary, not after the
// C++ type. The record itself is written as {} when NetworkMode is empty.
TAMS_JSON_RECORD(ContainerSummaryHostConfig) {
  static const RecordTable& t =
      Table<ContainerSummaryHostConfig>("HostConfig")
          .Field("NetworkMode", &ContainerSummaryHostConfig::NetworkMode, kOmitEmpty)
          .Build();
  return t;
}

// The two sizes are plain integers with omission, so a size of 0 and a missing size look the same
// here; ContainerJSONBase uses optionals and can tell them apart. Created is an integer in this
// record but text in ContainerJSONBase, so the two cannot be exchanged directly.
TAMS_JSON_RECORD(ContainerSummary) {
  static const RecordTable& t = Table<ContainerSummary>("ContainerSummary")
                                    .Field("Id", &ContainerSummary::Id)
                                    .Field("Names", &ContainerSummary::Names)
                                    .Field("Image", &ContainerSummary::Image)
                                    .Field("ImageID", &ContainerSummary::ImageID)
                                    .Field("Command", &ContainerSummary::Command)
                                    .Field("Created", &ContainerSummary::Created)
                                    .Field("Ports", &ContainerSummary::Ports)
                                    .Field("SizeRw", &ContainerSummary::SizeRw, kOmitEmpty)
                                    .Field("SizeRootFs", &ContainerSummary::SizeRootFs, kOmitEmpty)
                                    .Field("Labels", &ContainerSummary::Labels)
                                    .Field("State", &ContainerSummary::State)
                                    .Field("Status", &ContainerSummary::Status)
                                    .Field("HostConfig", &ContainerSummary::HostConfig)
                                    .Field("NetworkSettings", &ContainerSummary::NetworkSettings)
                                    .Field("Mounts", &ContainerSummary::Mounts)
                                    .Build();
  return t;
}

// The only table that uses the time codec. Start and End accept RFC 3339 text or empty text, and
// text such as "yesterday" is refused. They carry no omission flag, so an unset End is still
// written, as the zero time.
TAMS_JSON_RECORD(HealthcheckResult) {
  static const RecordTable& t = Table<HealthcheckResult>("HealthcheckResult")
                                    .Field("Start", &HealthcheckResult::Start, kTimeText)
                                    .Field("End", &HealthcheckResult::End, kTimeText)
                                    .Field("ExitCode", &HealthcheckResult::ExitCode)
                                    .Field("Output", &HealthcheckResult::Output)
                                    .Build();
  return t;
}

// Log entries go through the HealthcheckResult table, so its time check applies to every entry. An
// empty Log is written as null, not as an empty list.
TAMS_JSON_RECORD(Health) {
  static const RecordTable& t = Table<Health>("Health")
                                    .Field("Status", &Health::Status)
                                    .Field("FailingStreak", &Health::FailingStreak)
                                    .Field("Log", &Health::Log)
                                    .Build();
  return t;
}

// StartedAt and FinishedAt are plain strings here: any text is accepted and an empty one is
// written as "", not as the zero time. Code that needs a real time has to parse them itself.
// Health is left out entirely when unset.
TAMS_JSON_RECORD(ContainerState) {
  static const RecordTable& t = Table<ContainerState>("ContainerState")
                                    .Field("Status", &ContainerState::Status)
                                    .Field("Running", &ContainerState::Running)
                                    .Field("Paused", &ContainerState::Paused)
                                    .Field("Restarting", &ContainerState::Restarting)
                                    .Field("OOMKilled", &ContainerState::OOMKilled)
                                    .Field("Dead", &ContainerState::Dead)
                                    .Field("Pid", &ContainerState::Pid)
                                    .Field("ExitCode", &ContainerState::ExitCode)
                                    .Field("Error", &ContainerState::Error)
                                    .Field("StartedAt", &ContainerState::StartedAt)
                                    .Field("FinishedAt", &ContainerState::FinishedAt)
                                    .Field("Health", &ContainerState::Health, kOmitEmpty)
                                    .Build();
  return t;
}

// Every key is written even when zero or empty. The whole record is optional in its parent,
// ContainerJSONBase, which drops the Node key when it is unset.
TAMS_JSON_RECORD(ContainerNode) {
  static const RecordTable& t = Table<ContainerNode>("ContainerNode")
                                    .Field("ID", &ContainerNode::ID)
                                    .Field("IP", &ContainerNode::IP)
                                    .Field("Addr", &ContainerNode::Addr)
                                    .Field("Name", &ContainerNode::Name)
                                    .Field("Cpus", &ContainerNode::Cpus)
                                    .Field("Memory", &ContainerNode::Memory)
                                    .Field("Labels", &ContainerNode::Labels)
                                    .Build();
  return t;
}

// Shared by two parents that treat absence differently: ContainerJSONBase holds it by value and
// writes it in every case, while FullImage holds it as an optional and omits it when unset.
TAMS_JSON_RECORD(GraphDriverData) {
  static const RecordTable& t = Table<GraphDriverData>("GraphDriverData")
                                    .Field("Data", &GraphDriverData::Data)
                                    .Field("Name", &GraphDriverData::Name)
                                    .Build();
  return t;
}

// ContainerJSON includes this table, so a key added here also appears at the top level of the
// inspect record and must not clash with the keys added there. SizeRw and SizeRootFs are
// optionals: a measured size of 0 is written, and only an unset one is dropped. HostConfig is raw
// JSON, so host settings without a C++ member survive reading and writing.
TAMS_JSON_RECORD(ContainerJSONBase) {
  static const RecordTable& t = Table<ContainerJSONBase>("ContainerJSONBase")
                                    .Field("Id", &ContainerJSONBase::Id)
                                    .Field("Created", &ContainerJSONBase::Created)
                                    .Field("Path", &ContainerJSONBase::Path)
                                    .Field("Args", &ContainerJSONBase::Args)
                                    .Field("State", &ContainerJSONBase::State)
                                    .Field("Image", &ContainerJSONBase::Image)
                                    .Field("ResolvConfPath", &ContainerJSONBase::ResolvConfPath)
                                    .Field("HostnamePath", &ContainerJSONBase::HostnamePath)
                                    .Field("HostsPath", &ContainerJSONBase::HostsPath)
                                    .Field("LogPath", &ContainerJSONBase::LogPath)
                                    .Field("Node", &ContainerJSONBase::Node, kOmitEmpty)
                                    .Field("Name", &ContainerJSONBase::Name)
                                    .Field("RestartCount", &ContainerJSONBase::RestartCount)
                                    .Field("Driver", &ContainerJSONBase::Driver)
                                    .Field("Platform", &ContainerJSONBase::Platform)
                                    .Field("MountLabel", &ContainerJSONBase::MountLabel)
                                    .Field("ProcessLabel", &ContainerJSONBase::ProcessLabel)
                                    .Field("AppArmorProfile", &ContainerJSONBase::AppArmorProfile)
                                    .Field("ExecIDs", &ContainerJSONBase::ExecIDs)
                                    .Field("HostConfig", &ContainerJSONBase::HostConfig)
                                    .Field("GraphDriver", &ContainerJSONBase::GraphDriver)
                                    .Field("SizeRw", &ContainerJSONBase::SizeRw, kOmitEmpty)
                                    .Field("SizeRootFs", &ContainerJSONBase::SizeRootFs, kOmitEmpty)
                                    .Build();
  return t;
}

// Every key is dropped at zero or empty, so an explicit 0 cannot be told from a value that was
// never set. The spans count nanoseconds: an interval of 30 seconds is 30000000000.
TAMS_JSON_RECORD(HealthConfig) {
  static const RecordTable& t = Table<HealthConfig>("HealthConfig")
                                    .Field("Test", &HealthConfig::Test, kOmitEmpty)
                                    .Field("Interval", &HealthConfig::Interval, kOmitEmpty)
                                    .Field("Timeout", &HealthConfig::Timeout, kOmitEmpty)
                                    .Field("StartPeriod", &HealthConfig::StartPeriod, kOmitEmpty)
                                    .Field("Retries", &HealthConfig::Retries, kOmitEmpty)
                                    .Build();
  return t;
}

// The omission flags differ between fields that look alike. An empty ExposedPorts is dropped while
// an empty Volumes is written as null; false is dropped for ArgsEscaped and NetworkDisabled but
// written for the other booleans. StopTimeout is an optional, so a timeout of 0 is kept and only
// an unset one disappears. Cmd, Entrypoint and Shell are raw JSON, so a string and a list are both
// kept in the form they came in. FullContainerCreateRequest includes this table, so changes here
// also alter the create body.
TAMS_JSON_RECORD(ContainerConfig) {
  static const RecordTable& t =
      Table<ContainerConfig>("ContainerConfig")
          .Field("Hostname", &ContainerConfig::Hostname)
          .Field("Domainname", &ContainerConfig::Domainname)
          .Field("User", &ContainerConfig::User)
          .Field("AttachStdin", &ContainerConfig::AttachStdin)
          .Field("AttachStdout", &ContainerConfig::AttachStdout)
          .Field("AttachStderr", &ContainerConfig::AttachStderr)
          .Field("ExposedPorts", &ContainerConfig::ExposedPorts, kOmitEmpty)
          .Field("Tty", &ContainerConfig::Tty)
          .Field("OpenStdin", &ContainerConfig::OpenStdin)
          .Field("StdinOnce", &ContainerConfig::StdinOnce)
          .Field("Env", &ContainerConfig::Env)
          .Field("Cmd", &ContainerConfig::Cmd)
          .Field("Healthcheck", &ContainerConfig::Healthcheck, kOmitEmpty)
          .Field("ArgsEscaped", &ContainerConfig::ArgsEscaped, kOmitEmpty)
          .Field("Image", &ContainerConfig::Image)
          .Field("Volumes", &ContainerConfig::Volumes)
          .Field("WorkingDir", &ContainerConfig::WorkingDir)
          .Field("Entrypoint", &ContainerConfig::Entrypoint)
          .Field("NetworkDisabled", &ContainerConfig::NetworkDisabled, kOmitEmpty)
          .Field("MacAddress", &ContainerConfig::MacAddress, kOmitEmpty)
          .Field("OnBuild", &ContainerConfig::OnBuild)
          .Field("Labels", &ContainerConfig::Labels)
          .Field("StopSignal", &ContainerConfig::StopSignal, kOmitEmpty)
          .Field("StopTimeout", &ContainerConfig::StopTimeout, kOmitEmpty)
          .Field("Shell", &ContainerConfig::Shell, kOmitEmpty)
          .Build();
  return t;
}

// Include needs ContainerJSONBase as the C++ base and puts its keys on the same level as Mounts,
// Config and NetworkSettings, with no nested object for the base. The Image key at this level is
// therefore the base's, while the one from ContainerConfig sits inside Config.
TAMS_JSON_RECORD(ContainerJSON) {
  static const RecordTable& t = Table<ContainerJSON>("ContainerJSON")
                                    .Include<ContainerJSONBase>()
                                    .Field("Mounts", &ContainerJSON::Mounts)
                                    .Field("Config", &ContainerJSON::Config)
                                    .Field("NetworkSettings", &ContainerJSON::NetworkSettings)
                                    .Build();
  return t;
}

// An empty map is written as null. The values use the same endpoint table as the network settings
// that are read back from a container.
TAMS_JSON_RECORD(NetworkNetworkingConfig) {
  static const RecordTable& t =
      Table<NetworkNetworkingConfig>("NetworkNetworkingConfig")
          .Field("EndpointsConfig", &NetworkNetworkingConfig::EndpointsConfig)
          .Build();
  return t;
}

// The container settings stay flat, so Image and Cmd sit beside HostConfig and NetworkingConfig in
// one object. HostConfig is raw JSON here, which lets callers send settings that
// ContainerHostConfig has no member for; nothing in this table checks its content.
TAMS_JSON_RECORD(FullContainerCreateRequest) {
  static const RecordTable& t =
      Table<FullContainerCreateRequest>("FullContainerCreateRequest")
          .Include<ContainerConfig>()
          .Field("HostConfig", &FullContainerCreateRequest::HostConfig)
          .Field("NetworkingConfig", &FullContainerCreateRequest::NetworkingConfig)
          .Build();
  return t;
}

// HostPort is text, unlike the numeric ports in Port, so a number has to be turned into a string
// before it is stored.
TAMS_JSON_RECORD(PortBinding) {
  static const RecordTable& t = Table<PortBinding>("PortBinding")
                                    .Field("HostIP", &PortBinding::HostIP)
                                    .Field("HostPort", &PortBinding::HostPort)
                                    .Build();
  return t;
}

// The typed, small alternative to a raw HostConfig. Nothing is omitted: a default record writes
// both booleans as false, NetworkMode as "", and PortBindings and Binds as null. One port may have
// several bindings, so each value in PortBindings is a list even for a single host port.
TAMS_JSON_RECORD(ContainerHostConfig) {
  static const RecordTable& t = Table<ContainerHostConfig>("ContainerHostConfig")
                                    .Field("Privileged", &ContainerHostConfig::Privileged)
                                    .Field("AutoRemove", &ContainerHostConfig::AutoRemove)
                                    .Field("NetworkMode", &ContainerHostConfig::NetworkMode)
                                    .Field("PortBindings", &ContainerHostConfig::PortBindings)
                                    .Field("Binds", &ContainerHostConfig::Binds)
                                    .Build();
  return t;
}

// Narrower than FullContainerCreateRequest: Cmd must be a list of strings and HostConfig has fixed
// fields. An empty ExposedPorts is written as null here, whereas ContainerConfig leaves it out.
TAMS_JSON_RECORD(ContainerCreateRequest) {
  static const RecordTable& t = Table<ContainerCreateRequest>("ContainerCreateRequest")
                                    .Field("Image", &ContainerCreateRequest::Image)
                                    .Field("Cmd", &ContainerCreateRequest::Cmd)
                                    .Field("ExposedPorts", &ContainerCreateRequest::ExposedPorts)
                                    .Field("HostConfig", &ContainerCreateRequest::HostConfig)
                                    .Build();
  return t;
}

// Warnings is a list, and with no warnings it is written as null, so consumers of this JSON must
// accept null there.
TAMS_JSON_RECORD(ContainerCreateResponse) {
  static const RecordTable& t = Table<ContainerCreateResponse>("ContainerCreateResponse")
                                    .Field("Id", &ContainerCreateResponse::Id)
                                    .Field("Warnings", &ContainerCreateResponse::Warnings)
                                    .Build();
  return t;
}

// All five keys are sent every time, so an unset WorkingDir goes out as an empty string and the
// attach flags go out as explicit false.
TAMS_JSON_RECORD(ContainerExecCreateRequest) {
  static const RecordTable& t =
      Table<ContainerExecCreateRequest>("ContainerExecCreateRequest")
          .Field("AttachStdin", &ContainerExecCreateRequest::AttachStdin)
          .Field("AttachStdout", &ContainerExecCreateRequest::AttachStdout)
          .Field("AttachStderr", &ContainerExecCreateRequest::AttachStderr)
          .Field("Cmd", &ContainerExecCreateRequest::Cmd)
          .Field("WorkingDir", &ContainerExecCreateRequest::WorkingDir)
          .Build();
  return t;
}

// The key is Id here but ID in ContainerExecInspect. Keys are written exactly as spelled in the
// table, so the two must not be made uniform.
TAMS_JSON_RECORD(ContainerExecCreateResponse) {
  static const RecordTable& t = Table<ContainerExecCreateResponse>("ContainerExecCreateResponse")
                                    .Field("Id", &ContainerExecCreateResponse::Id)
                                    .Build();
  return t;
}

// Detach is written even when false, so the body is never an empty object.
TAMS_JSON_RECORD(ContainerExecStartRequest) {
  static const RecordTable& t = Table<ContainerExecStartRequest>("ContainerExecStartRequest")
                                    .Field("Detach", &ContainerExecStartRequest::Detach)
                                    .Build();
  return t;
}

// ExitCode is a plain integer, so under the lenient reading rules null and 0 both arrive as 0, and
// the value alone does not show which one was sent.
TAMS_JSON_RECORD(ContainerExecInspect) {
  static const RecordTable& t = Table<ContainerExecInspect>("ContainerExecInspect")
                                    .Field("ID", &ContainerExecInspect::ID)
                                    .Field("ExitCode", &ContainerExecInspect::ExitCode)
                                    .Build();
  return t;
}

// RepoDigests is the only key dropped when empty; an image without tags still has RepoTags,
// written as null. The same table serves the image entries inside SystemDf.
TAMS_JSON_RECORD(ImageSummary) {
  static const RecordTable& t = Table<ImageSummary>("ImageSummary")
                                    .Field("Id", &ImageSummary::Id)
                                    .Field("Containers", &ImageSummary::Containers)
                                    .Field("Created", &ImageSummary::Created)
                                    .Field("Labels", &ImageSummary::Labels)
                                    .Field("ParentId", &ImageSummary::ParentId)
                                    .Field("RepoDigests", &ImageSummary::RepoDigests, kOmitEmpty)
                                    .Field("RepoTags", &ImageSummary::RepoTags)
                                    .Field("SharedSize", &ImageSummary::SharedSize)
                                    .Field("Size", &ImageSummary::Size)
                                    .Field("VirtualSize", &ImageSummary::VirtualSize)
                                    .Build();
  return t;
}

// Named RootFS after its key in FullImage, not after the C++ type. It is held there by value, so
// it is written even when the reply had no layers.
TAMS_JSON_RECORD(ImageRootFS) {
  static const RecordTable& t = Table<ImageRootFS>("RootFS")
                                    .Field("Type", &ImageRootFS::Type)
                                    .Field("Layers", &ImageRootFS::Layers)
                                    .Build();
  return t;
}

// Only data members are mapped; Identifier and UserTag are computed from Id and RepoTags and never
// reach the JSON. The order of RepoTags matters, because UserTag takes the first one.
TAMS_JSON_RECORD(FullImage) {
  static const RecordTable& t = Table<FullImage>("FullImage")
                                    .Field("Id", &FullImage::Id)
                                    .Field("RepoTags", &FullImage::RepoTags)
                                    .Field("GraphDriver", &FullImage::GraphDriver, kOmitEmpty)
                                    .Field("RootFS", &FullImage::RootFS)
                                    .Build();
  return t;
}

// One address range of a network, used in the Config list of IPAM. The IPAMConfig key in
// NetworkEndpointSettings holds a different record, EndpointIPAMConfig.
TAMS_JSON_RECORD(IPAMConfig) {
  static const RecordTable& t = Table<IPAMConfig>("IPAMConfig")
                                    .Field("Subnet", &IPAMConfig::Subnet)
                                    .Field("Gateway", &IPAMConfig::Gateway)
                                    .Build();
  return t;
}

// Options is raw JSON and passes through unchecked, while each Config entry goes through the
// IPAMConfig table.
TAMS_JSON_RECORD(IPAM) {
  static const RecordTable& t = Table<IPAM>("IPAM")
                                    .Field("Driver", &IPAM::Driver)
                                    .Field("Options", &IPAM::Options)
                                    .Field("Config", &IPAM::Config)
                                    .Build();
  return t;
}

// Named ConfigFrom after its key in Network. It is held there by value, so a network without a
// source still writes an object with an empty Network name.
TAMS_JSON_RECORD(ConfigReference) {
  static const RecordTable& t =
      Table<ConfigReference>("ConfigFrom").Field("Network", &ConfigReference::Network).Build();
  return t;
}

// The record does not contain the container's id: that is the key of the Containers map in
// Network, so code that copies an endpoint out of the map has to keep the key as well.
TAMS_JSON_RECORD(ContainerEndpoint) {
  static const RecordTable& t = Table<ContainerEndpoint>("ContainerEndpoint")
                                    .Field("Name", &ContainerEndpoint::Name)
                                    .Field("EndpointID", &ContainerEndpoint::EndpointID)
                                    .Field("MacAddress", &ContainerEndpoint::MacAddress)
                                    .Field("IPv4Address", &ContainerEndpoint::IPv4Address)
                                    .Field("IPv6Address", &ContainerEndpoint::IPv6Address)
                                    .Build();
  return t;
}

// Id, Created, Scope and Containers vanish when empty, so a record filled in before the network
// exists carries no blank values for them. The remaining keys are written in every case, including
// false booleans and the nested IPAM and ConfigFrom objects. Created is plain text without a
// format check.
TAMS_JSON_RECORD(Network) {
  static const RecordTable& t = Table<Network>("Network")
                                    .Field("Name", &Network::Name)
                                    .Field("Id", &Network::Id, kOmitEmpty)
                                    .Field("Created", &Network::Created, kOmitEmpty)
                                    .Field("Scope", &Network::Scope, kOmitEmpty)
                                    .Field("Driver", &Network::Driver)
                                    .Field("EnableIPv6", &Network::EnableIPv6)
                                    .Field("IPAM", &Network::IPAM)
                                    .Field("Internal", &Network::Internal)
                                    .Field("Attachable", &Network::Attachable)
                                    .Field("Ingress", &Network::Ingress)
                                    .Field("ConfigFrom", &Network::ConfigFrom)
                                    .Field("ConfigOnly", &Network::ConfigOnly)
                                    .Field("Containers", &Network::Containers, kOmitEmpty)
                                    .Field("Options", &Network::Options)
                                    .Field("Labels", &Network::Labels)
                                    .Field("CheckDuplicate", &Network::CheckDuplicate)
                                    .Build();
  return t;
}

// Warning is a single string, unlike the Warnings lists in the container and volume replies, and
// is written as "" when there is none.
TAMS_JSON_RECORD(NetworkCreateResponse) {
  static const RecordTable& t = Table<NetworkCreateResponse>("NetworkCreateResponse")
                                    .Field("Id", &NetworkCreateResponse::Id)
                                    .Field("Warning", &NetworkCreateResponse::Warning)
                                    .Build();
  return t;
}

// Zero counts and sizes are written as 0. A missing measurement is expressed one level up, by
// leaving UsageData unset in Volume.
TAMS_JSON_RECORD(VolumeUsageData) {
  static const RecordTable& t = Table<VolumeUsageData>("VolumeUsageData")
                                    .Field("RefCount", &VolumeUsageData::RefCount)
                                    .Field("Size", &VolumeUsageData::Size)
                                    .Build();
  return t;
}

// An empty CreatedAt is dropped, not replaced by the zero time, because it is a plain string.
// UsageData separates "not measured" (unset, no key) from a measured size of 0. Status is raw JSON
// and is kept in whatever shape it arrived.
TAMS_JSON_RECORD(Volume) {
  static const RecordTable& t = Table<Volume>("Volume")
                                    .Field("CreatedAt", &Volume::CreatedAt, kOmitEmpty)
                                    .Field("Driver", &Volume::Driver)
                                    .Field("Labels", &Volume::Labels)
                                    .Field("Mountpoint", &Volume::Mountpoint)
                                    .Field("Name", &Volume::Name)
                                    .Field("Options", &Volume::Options)
                                    .Field("Scope", &Volume::Scope)
                                    .Field("Status", &Volume::Status, kOmitEmpty)
                                    .Field("UsageData", &Volume::UsageData, kOmitEmpty)
                                    .Build();
  return t;
}

// Both lists are written as null when empty, so consumers must treat null and an empty list alike.
TAMS_JSON_RECORD(VolumeListResponse) {
  static const RecordTable& t = Table<VolumeListResponse>("VolumeListResponse")
                                    .Field("Volumes", &VolumeListResponse::Volumes)
                                    .Field("Warnings", &VolumeListResponse::Warnings)
                                    .Build();
  return t;
}

// Name is written even when empty, whereas VolumeCreateOptions drops an empty one. There is no
// Driver key in this body, so a driver can only be given through VolumeCreateOptions.
TAMS_JSON_RECORD(VolumeCreateRequest) {
  static const RecordTable& t =
      Table<VolumeCreateRequest>("VolumeCreateRequest")
          .Field("Name", &VolumeCreateRequest::Name)
          .Field("DriverOpts", &VolumeCreateRequest::DriverOpts, kOmitEmpty)
          .Field("Labels", &VolumeCreateRequest::Labels, kOmitEmpty)
          .Build();
  return t;
}

// Every key is optional, so a default record is written as {} and each setting left empty stays
// out of the request.
TAMS_JSON_RECORD(VolumeCreateOptions) {
  static const RecordTable& t =
      Table<VolumeCreateOptions>("VolumeCreateOptions")
          .Field("Name", &VolumeCreateOptions::Name, kOmitEmpty)
          .Field("Labels", &VolumeCreateOptions::Labels, kOmitEmpty)
          .Field("Driver", &VolumeCreateOptions::Driver, kOmitEmpty)
          .Field("DriverOpts", &VolumeCreateOptions::DriverOpts, kOmitEmpty)
          .Build();
  return t;
}

// The two lists behave differently when empty: Images disappears and Volumes is written as null.
// Entries reuse the ImageSummary and Volume tables, so changes to those also alter this summary.
TAMS_JSON_RECORD(SystemDf) {
  static const RecordTable& t = Table<SystemDf>("SystemDf")
                                    .Field("LayersSize", &SystemDf::LayersSize)
                                    .Field("Images", &SystemDf::Images, kOmitEmpty)
                                    .Field("Volumes", &SystemDf::Volumes)
                                    .Build();
  return t;
}

}  // namespace vodu::dockerclient
