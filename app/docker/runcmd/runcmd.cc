#include "app/docker/runcmd/runcmd.h"

namespace app::docker {

// Each option is "\n  --option value \" inside its condition, so that a line appears only with
// its option. The tool runs the template over its typed inspect record, whose field names are
// the document's keys except for a port binding's address (HostIP). Ranging over a map goes in
// ascending key order, as the command must list labels, options, ports and networks.
const char kRunTemplate[] =
    "docker run \\"
    "\n  --name {{printf \"%q\" .Name}} \\"
    "{{if .HostConfig.Privileged}}\n  --privileged \\{{end}}"
    "{{if .HostConfig.AutoRemove}}\n  --rm \\{{end}}"
    "{{if .HostConfig.Runtime}}\n  --runtime {{printf \"%q\" .HostConfig.Runtime}} \\{{end}}"
    "{{range .HostConfig.Binds}}\n  --volume {{printf \"%q\" .}} \\{{end}}"
    "{{range .HostConfig.VolumesFrom}}\n  --volumes-from {{printf \"%q\" .}} \\{{end}}"
    "{{if .HostConfig.Mounts}}{{range .HostConfig.Mounts}}\n  --mount type={{.Type}}"
    "{{if .Source}},source={{.Source}}{{end}}"
    "{{if .Target}},destination={{.Target}}{{end}}"
    "{{if .ReadOnly}},readonly{{end}}"
    "{{if .VolumeOptions}}"
    "{{range $k, $v := .VolumeOptions.Labels}},volume-label={{$k}}={{$v}}{{end}}"
    "{{if .VolumeOptions.DriverConfig}}"
    "{{if .VolumeOptions.DriverConfig.Name}},volume-driver={{.VolumeOptions.DriverConfig.Name}}"
    "{{end}}"
    "{{range $k, $v := .VolumeOptions.DriverConfig.Options}},volume-opt={{$k}}={{$v}}{{end}}"
    "{{end}}{{end}}"
    "{{if .BindOptions}}{{if .BindOptions.Propagation}},bind-propagation="
    "{{.BindOptions.Propagation}}{{end}}{{end}} \\{{end}}{{end}}"
    "{{range .HostConfig.Links}}\n  --link {{printf \"%q\" .}} \\{{end}}"
    "{{if .HostConfig.PublishAllPorts}}\n  --publish-all \\{{end}}"
    "{{if .HostConfig.UTSMode}}\n  --uts {{printf \"%q\" .HostConfig.UTSMode}} \\{{end}}"
    "{{with .HostConfig.LogConfig}}\n  --log-driver {{printf \"%q\" .Type}} \\"
    "{{range $k, $v := .Config}}\n  --log-opt {{$k}}={{printf \"%q\" $v}} \\{{end}}{{end}}"
    "{{with .HostConfig.RestartPolicy}}\n  --restart \"{{.Name}}"
    "{{if eq .Name \"on-failure\"}}:{{.MaximumRetryCount}}{{end}}\" \\{{end}}"
    "{{range .HostConfig.ExtraHosts}}\n  --add-host {{printf \"%q\" .}} \\{{end}}"
    "{{range .HostConfig.CapAdd}}\n  --cap-add {{printf \"%q\" .}} \\{{end}}"
    "{{range .HostConfig.CapDrop}}\n  --cap-drop {{printf \"%q\" .}} \\{{end}}"
    "{{range .HostConfig.Devices}}\n  --device {{printf \"%q\" .PathOnHost}}:"
    "{{printf \"%q\" .PathInContainer}}:{{.CgroupPermissions}} \\{{end}}"
    "{{range $p, $b := .NetworkSettings.Ports}}{{if $b}}{{with index $b 0}}\n  --publish \""
    "{{if .HostIP}}{{.HostIP}}:{{end}}{{.HostPort}}:{{$p}}\" \\{{end}}{{end}}{{end}}"
    "{{range $n, $c := .NetworkSettings.Networks}}{{if $c}}\n  --network {{printf \"%q\" $n}} \\"
    "{{range $c.Aliases}}\n  --network-alias {{printf \"%q\" .}} \\{{end}}{{end}}{{end}}"
    "{{if .Config.Hostname}}\n  --hostname {{printf \"%q\" .Config.Hostname}} \\{{end}}"
    "{{if .Config.Domainname}}\n  --domainname {{printf \"%q\" .Config.Domainname}} \\{{end}}"
    "{{range $p, $_ := .Config.ExposedPorts}}\n  --expose {{printf \"%q\" $p}} \\{{end}}"
    "{{range .Config.Env}}\n  --env {{printf \"%q\" .}} \\{{end}}"
    "{{range $k, $v := .Config.Labels}}\n  --label {{printf \"%q\" $k}}={{printf \"%q\" $v}} \\"
    "{{end}}"
    "{{if not (or .Config.AttachStdin .Config.AttachStdout .Config.AttachStderr)}}"
    "\n  --detach \\{{end}}"
    "{{if .Config.AttachStdin}}\n  --attach stdin \\{{end}}"
    "{{if .Config.AttachStdout}}\n  --attach stdout \\{{end}}"
    "{{if .Config.AttachStderr}}\n  --attach stderr \\{{end}}"
    "{{if .Config.Tty}}\n  --tty \\{{end}}"
    "{{if .Config.OpenStdin}}\n  --interactive \\{{end}}"
    "{{if eq (len .Config.Entrypoint) 1}}\n  --entrypoint \"{{index .Config.Entrypoint 0}}\" \\"
    "{{end}}"
    "\n  {{printf \"%q\" .Config.Image}} \\"
    "\n  {{range .Config.Cmd}}{{printf \"%q\" .}} {{end}}";

std::vector<std::string> RunCommandArguments(const std::string& id) {
  return {"inspect", "--format", kRunTemplate, id};
}

void CopyRunCommand(const std::string& docker_exe, const std::string& docker_socket,
                    const std::string& id, const ProcessRunner& run,
                    const std::function<void(const std::string&)>& set_clipboard,
                    const std::function<void(const std::string&)>& log) {
  base::Result<shell::process::ProcessResult> r =
      run(docker_exe, RunCommandArguments(id), {{"DOCKER_HOST", "unix://" + docker_socket}});
  if (!r) {
    log("Failed to get run command: " + r.error().message());
    return;
  }
  if (r->status != 0) {
    log("Failed to get run command: " +
        shell::process::ProcessFailure{shell::process::ProcessError{r->status, r->output}, {}}
            .text());
    return;
  }
  set_clipboard(r->output);
}

}  // namespace app::docker
