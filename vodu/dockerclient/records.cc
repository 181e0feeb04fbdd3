#include "vodu/dockerclient/records.h"

namespace vodu::dockerclient {

using base::Status;
using base::jsonfield::ObjectReader;
using base::jsonfield::ObjectWriter;

namespace {

bool Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// RFC 3339: 2006-01-02T15:04:05[.frac](Z|+07:00).
bool IsRfc3339(std::string_view s) {
  if (!Digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' ||
      !Digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2) || s[13] != ':' ||
      !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2)) {
    return false;
  }
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    return i + 6 == s.size() && Digits(s, i + 1, 2) && s[i + 3] == ':' && Digits(s, i + 4, 2);
  }
  return false;
}

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

void TimeField(ObjectReader& r, std::string_view key, std::string& out) {
  r.Field(key, out);
  if (r.object() != nullptr && !out.empty() && !IsRfc3339(out)) {
    r.Fail(base::Error(base::ErrorKind::kProtocol,
                       "." + std::string(key) + ": time \"" + out + "\" is not in RFC 3339 form"));
  }
}

std::string TimeText(const std::string& t) { return t.empty() ? std::string(kZeroTime) : t; }

void ReadConfig(ObjectReader& r, ContainerConfig& v) {
  r.Field("Hostname", v.Hostname)
      .Field("Domainname", v.Domainname)
      .Field("User", v.User)
      .Field("AttachStdin", v.AttachStdin)
      .Field("AttachStdout", v.AttachStdout)
      .Field("AttachStderr", v.AttachStderr)
      .Field("ExposedPorts", v.ExposedPorts)
      .Field("Tty", v.Tty)
      .Field("OpenStdin", v.OpenStdin)
      .Field("StdinOnce", v.StdinOnce)
      .Field("Env", v.Env)
      .Field("Cmd", v.Cmd)
      .Field("Healthcheck", v.Healthcheck)
      .Field("ArgsEscaped", v.ArgsEscaped)
      .Field("Image", v.Image)
      .Field("Volumes", v.Volumes)
      .Field("WorkingDir", v.WorkingDir)
      .Field("Entrypoint", v.Entrypoint)
      .Field("NetworkDisabled", v.NetworkDisabled)
      .Field("MacAddress", v.MacAddress)
      .Field("OnBuild", v.OnBuild)
      .Field("Labels", v.Labels)
      .Field("StopSignal", v.StopSignal)
      .Field("StopTimeout", v.StopTimeout)
      .Field("Shell", v.Shell);
}

void WriteConfig(ObjectWriter& w, const ContainerConfig& v) {
  w.Put("Hostname", v.Hostname)
      .Put("Domainname", v.Domainname)
      .Put("User", v.User)
      .Put("AttachStdin", v.AttachStdin)
      .Put("AttachStdout", v.AttachStdout)
      .Put("AttachStderr", v.AttachStderr)
      .PutOmitEmpty("ExposedPorts", v.ExposedPorts)
      .Put("Tty", v.Tty)
      .Put("OpenStdin", v.OpenStdin)
      .Put("StdinOnce", v.StdinOnce)
      .Put("Env", v.Env)
      .Put("Cmd", v.Cmd)
      .PutOmitEmpty("Healthcheck", v.Healthcheck)
      .PutOmitEmpty("ArgsEscaped", v.ArgsEscaped)
      .Put("Image", v.Image)
      .Put("Volumes", v.Volumes)
      .Put("WorkingDir", v.WorkingDir)
      .Put("Entrypoint", v.Entrypoint)
      .PutOmitEmpty("NetworkDisabled", v.NetworkDisabled)
      .PutOmitEmpty("MacAddress", v.MacAddress)
      .Put("OnBuild", v.OnBuild)
      .Put("Labels", v.Labels)
      .PutOmitEmpty("StopSignal", v.StopSignal)
      .PutOmitEmpty("StopTimeout", v.StopTimeout)
      .PutOmitEmpty("Shell", v.Shell);
}

void ReadBase(ObjectReader& r, ContainerJSONBase& v) {
  r.Field("Id", v.Id)
      .Field("Created", v.Created)
      .Field("Path", v.Path)
      .Field("Args", v.Args)
      .Field("State", v.State)
      .Field("Image", v.Image)
      .Field("ResolvConfPath", v.ResolvConfPath)
      .Field("HostnamePath", v.HostnamePath)
      .Field("HostsPath", v.HostsPath)
      .Field("LogPath", v.LogPath)
      .Field("Node", v.Node)
      .Field("Name", v.Name)
      .Field("RestartCount", v.RestartCount)
      .Field("Driver", v.Driver)
      .Field("Platform", v.Platform)
      .Field("MountLabel", v.MountLabel)
      .Field("ProcessLabel", v.ProcessLabel)
      .Field("AppArmorProfile", v.AppArmorProfile)
      .Field("ExecIDs", v.ExecIDs)
      .Field("HostConfig", v.HostConfig)
      .Field("GraphDriver", v.GraphDriver)
      .Field("SizeRw", v.SizeRw)
      .Field("SizeRootFs", v.SizeRootFs);
}

void WriteBase(ObjectWriter& w, const ContainerJSONBase& v) {
  w.Put("Id", v.Id)
      .Put("Created", v.Created)
      .Put("Path", v.Path)
      .Put("Args", v.Args)
      .Put("State", v.State)
      .Put("Image", v.Image)
      .Put("ResolvConfPath", v.ResolvConfPath)
      .Put("HostnamePath", v.HostnamePath)
      .Put("HostsPath", v.HostsPath)
      .Put("LogPath", v.LogPath)
      .PutOmitEmpty("Node", v.Node)
      .Put("Name", v.Name)
      .Put("RestartCount", v.RestartCount)
      .Put("Driver", v.Driver)
      .Put("Platform", v.Platform)
      .Put("MountLabel", v.MountLabel)
      .Put("ProcessLabel", v.ProcessLabel)
      .Put("AppArmorProfile", v.AppArmorProfile)
      .Put("ExecIDs", v.ExecIDs)
      .Put("HostConfig", v.HostConfig)
      .Put("GraphDriver", v.GraphDriver)
      .PutOmitEmpty("SizeRw", v.SizeRw)
      .PutOmitEmpty("SizeRootFs", v.SizeRootFs);
}

}  // namespace

std::string FullImage::UserTag() const {
  if (RepoTags.empty()) return "";
  std::string tag = RepoTags.front();
  for (std::string prefix :
       {std::string(kDefaultRegistryHost) + "/library/", std::string(kDefaultRegistryHost) + "/"}) {
    if (size_t p = tag.find(prefix); p != std::string::npos) tag.erase(p, prefix.size());
  }
  return tag;
}

Status FromJson(const Json& j, statusRecord& v) {
  ObjectReader r(j, "statusRecord");
  r.Field("error", v.error).Field("stream", v.stream);
  return r.Finish();
}
Json ToJson(const statusRecord& v) {
  return ObjectWriter().Put("error", v.error).Put("stream", v.stream).Take();
}

Status FromJson(const Json& j, ErrorBody& v) {
  ObjectReader r(j, "ErrorBody");
  r.Field("message", v.message);
  return r.Finish();
}
Json ToJson(const ErrorBody& v) { return ObjectWriter().Put("message", v.message).Take(); }

Status FromJson(const Json& j, Port& v) {
  ObjectReader r(j, "Port");
  r.Field("IP", v.IP).Field("PrivatePort", v.PrivatePort).Field("PublicPort", v.PublicPort);
  r.Field("Type", v.Type);
  return r.Finish();
}
Json ToJson(const Port& v) {
  return ObjectWriter()
      .PutOmitEmpty("IP", v.IP)
      .Put("PrivatePort", v.PrivatePort)
      .PutOmitEmpty("PublicPort", v.PublicPort)
      .Put("Type", v.Type)
      .Take();
}

Status FromJson(const Json& j, EndpointIPAMConfig& v) {
  ObjectReader r(j, "EndpointIPAMConfig");
  r.Field("IPv4Address", v.IPv4Address).Field("IPv6Address", v.IPv6Address);
  r.Field("LinkLocalIPs", v.LinkLocalIPs);
  return r.Finish();
}
Json ToJson(const EndpointIPAMConfig& v) {
  return ObjectWriter()
      .PutOmitEmpty("IPv4Address", v.IPv4Address)
      .PutOmitEmpty("IPv6Address", v.IPv6Address)
      .PutOmitEmpty("LinkLocalIPs", v.LinkLocalIPs)
      .Take();
}

Status FromJson(const Json& j, NetworkEndpointSettings& v) {
  ObjectReader r(j, "NetworkEndpointSettings");
  r.Field("IPAMConfig", v.IPAMConfig)
      .Field("Links", v.Links)
      .Field("Aliases", v.Aliases)
      .Field("NetworkID", v.NetworkID)
      .Field("EndpointID", v.EndpointID)
      .Field("Gateway", v.Gateway)
      .Field("IPAddress", v.IPAddress)
      .Field("IPPrefixLen", v.IPPrefixLen)
      .Field("IPv6Gateway", v.IPv6Gateway)
      .Field("GlobalIPv6Address", v.GlobalIPv6Address)
      .Field("GlobalIPv6PrefixLen", v.GlobalIPv6PrefixLen)
      .Field("MacAddress", v.MacAddress)
      .Field("DriverOpts", v.DriverOpts);
  return r.Finish();
}
Json ToJson(const NetworkEndpointSettings& v) {
  return ObjectWriter()
      .Put("IPAMConfig", v.IPAMConfig)
      .Put("Links", v.Links)
      .Put("Aliases", v.Aliases)
      .Put("NetworkID", v.NetworkID)
      .Put("EndpointID", v.EndpointID)
      .Put("Gateway", v.Gateway)
      .Put("IPAddress", v.IPAddress)
      .Put("IPPrefixLen", v.IPPrefixLen)
      .Put("IPv6Gateway", v.IPv6Gateway)
      .Put("GlobalIPv6Address", v.GlobalIPv6Address)
      .Put("GlobalIPv6PrefixLen", v.GlobalIPv6PrefixLen)
      .Put("MacAddress", v.MacAddress)
      .Put("DriverOpts", v.DriverOpts)
      .Take();
}

Status FromJson(const Json& j, SummaryNetworkSettings& v) {
  ObjectReader r(j, "SummaryNetworkSettings");
  r.Field("Networks", v.Networks);
  return r.Finish();
}
Json ToJson(const SummaryNetworkSettings& v) {
  return ObjectWriter().Put("Networks", v.Networks).Take();
}

Status FromJson(const Json& j, NetworkSettings& v) {
  ObjectReader r(j, "NetworkSettings");
  r.Field("Networks", v.Networks);
  return r.Finish();
}
Json ToJson(const NetworkSettings& v) { return ObjectWriter().Put("Networks", v.Networks).Take(); }

Status FromJson(const Json& j, MountPoint& v) {
  ObjectReader r(j, "MountPoint");
  r.Field("Type", v.Type)
      .Field("Name", v.Name)
      .Field("Source", v.Source)
      .Field("Destination", v.Destination)
      .Field("Driver", v.Driver)
      .Field("Mode", v.Mode)
      .Field("RW", v.RW)
      .Field("Propagation", v.Propagation);
  return r.Finish();
}
Json ToJson(const MountPoint& v) {
  return ObjectWriter()
      .PutOmitEmpty("Type", v.Type)
      .PutOmitEmpty("Name", v.Name)
      .Put("Source", v.Source)
      .Put("Destination", v.Destination)
      .PutOmitEmpty("Driver", v.Driver)
      .Put("Mode", v.Mode)
      .Put("RW", v.RW)
      .PutOmitEmpty("Propagation", v.Propagation)
      .Take();
}

Status FromJson(const Json& j, ContainerSummaryHostConfig& v) {
  ObjectReader r(j, "HostConfig");
  r.Field("NetworkMode", v.NetworkMode);
  return r.Finish();
}
Json ToJson(const ContainerSummaryHostConfig& v) {
  return ObjectWriter().PutOmitEmpty("NetworkMode", v.NetworkMode).Take();
}

Status FromJson(const Json& j, ContainerSummary& v) {
  ObjectReader r(j, "ContainerSummary");
  r.Field("Id", v.Id)
      .Field("Names", v.Names)
      .Field("Image", v.Image)
      .Field("ImageID", v.ImageID)
      .Field("Command", v.Command)
      .Field("Created", v.Created)
      .Field("Ports", v.Ports)
      .Field("SizeRw", v.SizeRw)
      .Field("SizeRootFs", v.SizeRootFs)
      .Field("Labels", v.Labels)
      .Field("State", v.State)
      .Field("Status", v.Status)
      .Field("HostConfig", v.HostConfig)
      .Field("NetworkSettings", v.NetworkSettings)
      .Field("Mounts", v.Mounts);
  return r.Finish();
}
Json ToJson(const ContainerSummary& v) {
  return ObjectWriter()
      .Put("Id", v.Id)
      .Put("Names", v.Names)
      .Put("Image", v.Image)
      .Put("ImageID", v.ImageID)
      .Put("Command", v.Command)
      .Put("Created", v.Created)
      .Put("Ports", v.Ports)
      .PutOmitEmpty("SizeRw", v.SizeRw)
      .PutOmitEmpty("SizeRootFs", v.SizeRootFs)
      .Put("Labels", v.Labels)
      .Put("State", v.State)
      .Put("Status", v.Status)
      .Put("HostConfig", v.HostConfig)
      .Put("NetworkSettings", v.NetworkSettings)
      .Put("Mounts", v.Mounts)
      .Take();
}

Status FromJson(const Json& j, HealthcheckResult& v) {
  ObjectReader r(j, "HealthcheckResult");
  TimeField(r, "Start", v.Start);
  TimeField(r, "End", v.End);
  r.Field("ExitCode", v.ExitCode).Field("Output", v.Output);
  return r.Finish();
}
Json ToJson(const HealthcheckResult& v) {
  return ObjectWriter()
      .Put("Start", TimeText(v.Start))
      .Put("End", TimeText(v.End))
      .Put("ExitCode", v.ExitCode)
      .Put("Output", v.Output)
      .Take();
}

Status FromJson(const Json& j, Health& v) {
  ObjectReader r(j, "Health");
  r.Field("Status", v.Status).Field("FailingStreak", v.FailingStreak).Field("Log", v.Log);
  return r.Finish();
}
Json ToJson(const Health& v) {
  return ObjectWriter()
      .Put("Status", v.Status)
      .Put("FailingStreak", v.FailingStreak)
      .Put("Log", v.Log)
      .Take();
}

Status FromJson(const Json& j, ContainerState& v) {
  ObjectReader r(j, "ContainerState");
  r.Field("Status", v.Status)
      .Field("Running", v.Running)
      .Field("Paused", v.Paused)
      .Field("Restarting", v.Restarting)
      .Field("OOMKilled", v.OOMKilled)
      .Field("Dead", v.Dead)
      .Field("Pid", v.Pid)
      .Field("ExitCode", v.ExitCode)
      .Field("Error", v.Error)
      .Field("StartedAt", v.StartedAt)
      .Field("FinishedAt", v.FinishedAt)
      .Field("Health", v.Health);
  return r.Finish();
}
Json ToJson(const ContainerState& v) {
  return ObjectWriter()
      .Put("Status", v.Status)
      .Put("Running", v.Running)
      .Put("Paused", v.Paused)
      .Put("Restarting", v.Restarting)
      .Put("OOMKilled", v.OOMKilled)
      .Put("Dead", v.Dead)
      .Put("Pid", v.Pid)
      .Put("ExitCode", v.ExitCode)
      .Put("Error", v.Error)
      .Put("StartedAt", v.StartedAt)
      .Put("FinishedAt", v.FinishedAt)
      .PutOmitEmpty("Health", v.Health)
      .Take();
}

Status FromJson(const Json& j, ContainerNode& v) {
  ObjectReader r(j, "ContainerNode");
  r.Field("ID", v.ID)
      .Field("IP", v.IP)
      .Field("Addr", v.Addr)
      .Field("Name", v.Name)
      .Field("Cpus", v.Cpus)
      .Field("Memory", v.Memory)
      .Field("Labels", v.Labels);
  return r.Finish();
}
Json ToJson(const ContainerNode& v) {
  return ObjectWriter()
      .Put("ID", v.ID)
      .Put("IP", v.IP)
      .Put("Addr", v.Addr)
      .Put("Name", v.Name)
      .Put("Cpus", v.Cpus)
      .Put("Memory", v.Memory)
      .Put("Labels", v.Labels)
      .Take();
}

Status FromJson(const Json& j, GraphDriverData& v) {
  ObjectReader r(j, "GraphDriverData");
  r.Field("Data", v.Data).Field("Name", v.Name);
  return r.Finish();
}
Json ToJson(const GraphDriverData& v) {
  return ObjectWriter().Put("Data", v.Data).Put("Name", v.Name).Take();
}

Status FromJson(const Json& j, ContainerJSONBase& v) {
  ObjectReader r(j, "ContainerJSONBase");
  ReadBase(r, v);
  return r.Finish();
}
Json ToJson(const ContainerJSONBase& v) {
  ObjectWriter w;
  WriteBase(w, v);
  return w.Take();
}

Status FromJson(const Json& j, HealthConfig& v) {
  ObjectReader r(j, "HealthConfig");
  r.Field("Test", v.Test)
      .Field("Interval", v.Interval)
      .Field("Timeout", v.Timeout)
      .Field("StartPeriod", v.StartPeriod)
      .Field("Retries", v.Retries);
  return r.Finish();
}
Json ToJson(const HealthConfig& v) {
  return ObjectWriter()
      .PutOmitEmpty("Test", v.Test)
      .PutOmitEmpty("Interval", v.Interval)
      .PutOmitEmpty("Timeout", v.Timeout)
      .PutOmitEmpty("StartPeriod", v.StartPeriod)
      .PutOmitEmpty("Retries", v.Retries)
      .Take();
}

Status FromJson(const Json& j, ContainerConfig& v) {
  ObjectReader r(j, "ContainerConfig");
  ReadConfig(r, v);
  return r.Finish();
}
Json ToJson(const ContainerConfig& v) {
  ObjectWriter w;
  WriteConfig(w, v);
  return w.Take();
}

Status FromJson(const Json& j, ContainerJSON& v) {
  ObjectReader r(j, "ContainerJSON");
  ReadBase(r, v);
  r.Field("Mounts", v.Mounts).Field("Config", v.Config).Field("NetworkSettings", v.NetworkSettings);
  return r.Finish();
}
Json ToJson(const ContainerJSON& v) {
  ObjectWriter w;
  WriteBase(w, v);
  w.Put("Mounts", v.Mounts).Put("Config", v.Config).Put("NetworkSettings", v.NetworkSettings);
  return w.Take();
}

Status FromJson(const Json& j, NetworkNetworkingConfig& v) {
  ObjectReader r(j, "NetworkNetworkingConfig");
  r.Field("EndpointsConfig", v.EndpointsConfig);
  return r.Finish();
}
Json ToJson(const NetworkNetworkingConfig& v) {
  return ObjectWriter().Put("EndpointsConfig", v.EndpointsConfig).Take();
}

Status FromJson(const Json& j, FullContainerCreateRequest& v) {
  ObjectReader r(j, "FullContainerCreateRequest");
  ReadConfig(r, v);
  r.Field("HostConfig", v.HostConfig).Field("NetworkingConfig", v.NetworkingConfig);
  return r.Finish();
}
Json ToJson(const FullContainerCreateRequest& v) {
  ObjectWriter w;
  WriteConfig(w, v);
  w.Put("HostConfig", v.HostConfig).Put("NetworkingConfig", v.NetworkingConfig);
  return w.Take();
}

Status FromJson(const Json& j, PortBinding& v) {
  ObjectReader r(j, "PortBinding");
  r.Field("HostIP", v.HostIP).Field("HostPort", v.HostPort);
  return r.Finish();
}
Json ToJson(const PortBinding& v) {
  return ObjectWriter().Put("HostIP", v.HostIP).Put("HostPort", v.HostPort).Take();
}

Status FromJson(const Json& j, ContainerHostConfig& v) {
  ObjectReader r(j, "ContainerHostConfig");
  r.Field("Privileged", v.Privileged)
      .Field("AutoRemove", v.AutoRemove)
      .Field("NetworkMode", v.NetworkMode)
      .Field("PortBindings", v.PortBindings)
      .Field("Binds", v.Binds);
  return r.Finish();
}
Json ToJson(const ContainerHostConfig& v) {
  return ObjectWriter()
      .Put("Privileged", v.Privileged)
      .Put("AutoRemove", v.AutoRemove)
      .Put("NetworkMode", v.NetworkMode)
      .Put("PortBindings", v.PortBindings)
      .Put("Binds", v.Binds)
      .Take();
}

Status FromJson(const Json& j, ContainerCreateRequest& v) {
  ObjectReader r(j, "ContainerCreateRequest");
  r.Field("Image", v.Image)
      .Field("Cmd", v.Cmd)
      .Field("ExposedPorts", v.ExposedPorts)
      .Field("HostConfig", v.HostConfig);
  return r.Finish();
}
Json ToJson(const ContainerCreateRequest& v) {
  return ObjectWriter()
      .Put("Image", v.Image)
      .Put("Cmd", v.Cmd)
      .Put("ExposedPorts", v.ExposedPorts)
      .Put("HostConfig", v.HostConfig)
      .Take();
}

Status FromJson(const Json& j, ContainerCreateResponse& v) {
  ObjectReader r(j, "ContainerCreateResponse");
  r.Field("Id", v.Id).Field("Warnings", v.Warnings);
  return r.Finish();
}
Json ToJson(const ContainerCreateResponse& v) {
  return ObjectWriter().Put("Id", v.Id).Put("Warnings", v.Warnings).Take();
}

Status FromJson(const Json& j, ContainerExecCreateRequest& v) {
  ObjectReader r(j, "ContainerExecCreateRequest");
  r.Field("AttachStdin", v.AttachStdin)
      .Field("AttachStdout", v.AttachStdout)
      .Field("AttachStderr", v.AttachStderr)
      .Field("Cmd", v.Cmd)
      .Field("WorkingDir", v.WorkingDir);
  return r.Finish();
}
Json ToJson(const ContainerExecCreateRequest& v) {
  return ObjectWriter()
      .Put("AttachStdin", v.AttachStdin)
      .Put("AttachStdout", v.AttachStdout)
      .Put("AttachStderr", v.AttachStderr)
      .Put("Cmd", v.Cmd)
      .Put("WorkingDir", v.WorkingDir)
      .Take();
}

Status FromJson(const Json& j, ContainerExecCreateResponse& v) {
  ObjectReader r(j, "ContainerExecCreateResponse");
  r.Field("Id", v.Id);
  return r.Finish();
}
Json ToJson(const ContainerExecCreateResponse& v) { return ObjectWriter().Put("Id", v.Id).Take(); }

Status FromJson(const Json& j, ContainerExecStartRequest& v) {
  ObjectReader r(j, "ContainerExecStartRequest");
  r.Field("Detach", v.Detach);
  return r.Finish();
}
Json ToJson(const ContainerExecStartRequest& v) {
  return ObjectWriter().Put("Detach", v.Detach).Take();
}

Status FromJson(const Json& j, ContainerExecInspect& v) {
  ObjectReader r(j, "ContainerExecInspect");
  r.Field("ID", v.ID).Field("ExitCode", v.ExitCode);
  return r.Finish();
}
Json ToJson(const ContainerExecInspect& v) {
  return ObjectWriter().Put("ID", v.ID).Put("ExitCode", v.ExitCode).Take();
}

Status FromJson(const Json& j, ImageSummary& v) {
  ObjectReader r(j, "ImageSummary");
  r.Field("Id", v.Id)
      .Field("Containers", v.Containers)
      .Field("Created", v.Created)
      .Field("Labels", v.Labels)
      .Field("ParentId", v.ParentId)
      .Field("RepoDigests", v.RepoDigests)
      .Field("RepoTags", v.RepoTags)
      .Field("SharedSize", v.SharedSize)
      .Field("Size", v.Size)
      .Field("VirtualSize", v.VirtualSize);
  return r.Finish();
}
Json ToJson(const ImageSummary& v) {
  return ObjectWriter()
      .Put("Id", v.Id)
      .Put("Containers", v.Containers)
      .Put("Created", v.Created)
      .Put("Labels", v.Labels)
      .Put("ParentId", v.ParentId)
      .PutOmitEmpty("RepoDigests", v.RepoDigests)
      .Put("RepoTags", v.RepoTags)
      .Put("SharedSize", v.SharedSize)
      .Put("Size", v.Size)
      .Put("VirtualSize", v.VirtualSize)
      .Take();
}

Status FromJson(const Json& j, ImageRootFS& v) {
  ObjectReader r(j, "RootFS");
  r.Field("Type", v.Type).Field("Layers", v.Layers);
  return r.Finish();
}
Json ToJson(const ImageRootFS& v) {
  return ObjectWriter().Put("Type", v.Type).Put("Layers", v.Layers).Take();
}

Status FromJson(const Json& j, FullImage& v) {
  ObjectReader r(j, "FullImage");
  r.Field("Id", v.Id)
      .Field("RepoTags", v.RepoTags)
      .Field("GraphDriver", v.GraphDriver)
      .Field("RootFS", v.RootFS);
  return r.Finish();
}
Json ToJson(const FullImage& v) {
  return ObjectWriter()
      .Put("Id", v.Id)
      .Put("RepoTags", v.RepoTags)
      .PutOmitEmpty("GraphDriver", v.GraphDriver)
      .Put("RootFS", v.RootFS)
      .Take();
}

Status FromJson(const Json& j, IPAMConfig& v) {
  ObjectReader r(j, "IPAMConfig");
  r.Field("Subnet", v.Subnet).Field("Gateway", v.Gateway);
  return r.Finish();
}
Json ToJson(const IPAMConfig& v) {
  return ObjectWriter().Put("Subnet", v.Subnet).Put("Gateway", v.Gateway).Take();
}

Status FromJson(const Json& j, IPAM& v) {
  ObjectReader r(j, "IPAM");
  r.Field("Driver", v.Driver).Field("Options", v.Options).Field("Config", v.Config);
  return r.Finish();
}
Json ToJson(const IPAM& v) {
  return ObjectWriter()
      .Put("Driver", v.Driver)
      .Put("Options", v.Options)
      .Put("Config", v.Config)
      .Take();
}

Status FromJson(const Json& j, ConfigReference& v) {
  ObjectReader r(j, "ConfigFrom");
  r.Field("Network", v.Network);
  return r.Finish();
}
Json ToJson(const ConfigReference& v) { return ObjectWriter().Put("Network", v.Network).Take(); }

Status FromJson(const Json& j, ContainerEndpoint& v) {
  ObjectReader r(j, "ContainerEndpoint");
  r.Field("Name", v.Name)
      .Field("EndpointID", v.EndpointID)
      .Field("MacAddress", v.MacAddress)
      .Field("IPv4Address", v.IPv4Address)
      .Field("IPv6Address", v.IPv6Address);
  return r.Finish();
}
Json ToJson(const ContainerEndpoint& v) {
  return ObjectWriter()
      .Put("Name", v.Name)
      .Put("EndpointID", v.EndpointID)
      .Put("MacAddress", v.MacAddress)
      .Put("IPv4Address", v.IPv4Address)
      .Put("IPv6Address", v.IPv6Address)
      .Take();
}

Status FromJson(const Json& j, Network& v) {
  ObjectReader r(j, "Network");
  r.Field("Name", v.Name)
      .Field("Id", v.Id)
      .Field("Created", v.Created)
      .Field("Scope", v.Scope)
      .Field("Driver", v.Driver)
      .Field("EnableIPv6", v.EnableIPv6)
      .Field("IPAM", v.IPAM)
      .Field("Internal", v.Internal)
      .Field("Attachable", v.Attachable)
      .Field("Ingress", v.Ingress)
      .Field("ConfigFrom", v.ConfigFrom)
      .Field("ConfigOnly", v.ConfigOnly)
      .Field("Containers", v.Containers)
      .Field("Options", v.Options)
      .Field("Labels", v.Labels)
      .Field("CheckDuplicate", v.CheckDuplicate);
  return r.Finish();
}
Json ToJson(const Network& v) {
  return ObjectWriter()
      .Put("Name", v.Name)
      .PutOmitEmpty("Id", v.Id)
      .PutOmitEmpty("Created", v.Created)
      .PutOmitEmpty("Scope", v.Scope)
      .Put("Driver", v.Driver)
      .Put("EnableIPv6", v.EnableIPv6)
      .Put("IPAM", v.IPAM)
      .Put("Internal", v.Internal)
      .Put("Attachable", v.Attachable)
      .Put("Ingress", v.Ingress)
      .Put("ConfigFrom", v.ConfigFrom)
      .Put("ConfigOnly", v.ConfigOnly)
      .PutOmitEmpty("Containers", v.Containers)
      .Put("Options", v.Options)
      .Put("Labels", v.Labels)
      .Put("CheckDuplicate", v.CheckDuplicate)
      .Take();
}

Status FromJson(const Json& j, NetworkCreateResponse& v) {
  ObjectReader r(j, "NetworkCreateResponse");
  r.Field("Id", v.Id).Field("Warning", v.Warning);
  return r.Finish();
}
Json ToJson(const NetworkCreateResponse& v) {
  return ObjectWriter().Put("Id", v.Id).Put("Warning", v.Warning).Take();
}

Status FromJson(const Json& j, VolumeUsageData& v) {
  ObjectReader r(j, "VolumeUsageData");
  r.Field("RefCount", v.RefCount).Field("Size", v.Size);
  return r.Finish();
}
Json ToJson(const VolumeUsageData& v) {
  return ObjectWriter().Put("RefCount", v.RefCount).Put("Size", v.Size).Take();
}

Status FromJson(const Json& j, Volume& v) {
  ObjectReader r(j, "Volume");
  r.Field("CreatedAt", v.CreatedAt)
      .Field("Driver", v.Driver)
      .Field("Labels", v.Labels)
      .Field("Mountpoint", v.Mountpoint)
      .Field("Name", v.Name)
      .Field("Options", v.Options)
      .Field("Scope", v.Scope)
      .Field("Status", v.Status)
      .Field("UsageData", v.UsageData);
  return r.Finish();
}
Json ToJson(const Volume& v) {
  return ObjectWriter()
      .PutOmitEmpty("CreatedAt", v.CreatedAt)
      .Put("Driver", v.Driver)
      .Put("Labels", v.Labels)
      .Put("Mountpoint", v.Mountpoint)
      .Put("Name", v.Name)
      .Put("Options", v.Options)
      .Put("Scope", v.Scope)
      .PutOmitEmpty("Status", v.Status)
      .PutOmitEmpty("UsageData", v.UsageData)
      .Take();
}

Status FromJson(const Json& j, VolumeListResponse& v) {
  ObjectReader r(j, "VolumeListResponse");
  r.Field("Volumes", v.Volumes).Field("Warnings", v.Warnings);
  return r.Finish();
}
Json ToJson(const VolumeListResponse& v) {
  return ObjectWriter().Put("Volumes", v.Volumes).Put("Warnings", v.Warnings).Take();
}

Status FromJson(const Json& j, VolumeCreateRequest& v) {
  ObjectReader r(j, "VolumeCreateRequest");
  r.Field("Name", v.Name).Field("DriverOpts", v.DriverOpts).Field("Labels", v.Labels);
  return r.Finish();
}
Json ToJson(const VolumeCreateRequest& v) {
  return ObjectWriter()
      .Put("Name", v.Name)
      .PutOmitEmpty("DriverOpts", v.DriverOpts)
      .PutOmitEmpty("Labels", v.Labels)
      .Take();
}

Status FromJson(const Json& j, VolumeCreateOptions& v) {
  ObjectReader r(j, "VolumeCreateOptions");
  r.Field("Name", v.Name)
      .Field("Labels", v.Labels)
      .Field("Driver", v.Driver)
      .Field("DriverOpts", v.DriverOpts);
  return r.Finish();
}
Json ToJson(const VolumeCreateOptions& v) {
  return ObjectWriter()
      .PutOmitEmpty("Name", v.Name)
      .PutOmitEmpty("Labels", v.Labels)
      .PutOmitEmpty("Driver", v.Driver)
      .PutOmitEmpty("DriverOpts", v.DriverOpts)
      .Take();
}

Status FromJson(const Json& j, SystemDf& v) {
  ObjectReader r(j, "SystemDf");
  r.Field("LayersSize", v.LayersSize).Field("Images", v.Images).Field("Volumes", v.Volumes);
  return r.Finish();
}
Json ToJson(const SystemDf& v) {
  return ObjectWriter()
      .Put("LayersSize", v.LayersSize)
      .PutOmitEmpty("Images", v.Images)
      .Put("Volumes", v.Volumes)
      .Take();
}

}  // namespace vodu::dockerclient
