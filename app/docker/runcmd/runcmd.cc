#include "app/docker/runcmd/runcmd.h"

namespace app::docker {

// Each option is "\n  --option value \" inside its condition, so that a line appears only with
// its option. The tool runs the template over its typed inspect record, whose field names are
// the document's keys except for a port binding's address (HostIP). Ranging over a map goes in
// ascending key order, as the command must list labels, options, ports and networks.
//
// Every value the template inserts comes from the container's makers (images, compose files),
// so each is escaped for the shell the user pastes the command into: Q prints it as a quoted
// string (Go's quoting, which escapes quotes, backslashes and control characters) with `$` and
// the backtick escaped too, so that nothing in it expands or runs; E escapes the same characters
// of a value placed inside double quotes written by the template. An IPv6 host address of a
// published port is bracketed.
#define Q(expr)                                     \
  "{{join (split (join (split (printf \"%q\" " expr \
  ") \"$\") \"\\\\$\") \"`\") "                     \
  "\"\\\\`\"}}"
#define E(expr)                                                               \
  "{{join (split (join (split (join (split (join (split (printf \"%s\" " expr \
  ") \"\\\\\") \"\\\\\\\\\") \"\\\"\") \"\\\\\\\"\") \"$\") \"\\\\$\") \"`\") \"\\\\`\"}}"
const char kRunTemplate[] =
    "docker run \\"
    "\n  --name " Q(".Name") " \\"
    "{{if .HostConfig.Privileged}}\n  --privileged \\{{end}}"
    "{{if .HostConfig.AutoRemove}}\n  --rm \\{{end}}"
    "{{if .HostConfig.Runtime}}\n  --runtime " Q(".HostConfig.Runtime") " \\{{end}}"
    "{{range .HostConfig.Binds}}\n  --volume " Q(".") " \\{{end}}"
    "{{range .HostConfig.VolumesFrom}}\n  --volumes-from " Q(".") " \\{{end}}"
    "{{if .HostConfig.Mounts}}{{range .HostConfig.Mounts}}\n  --mount \"type=" E(".Type")
    "{{if .Source}},source=" E(".Source") "{{end}}"
    "{{if .Target}},destination=" E(".Target") "{{end}}"
    "{{if .ReadOnly}},readonly{{end}}"
    "{{if .VolumeOptions}}"
    "{{range $k, $v := .VolumeOptions.Labels}},volume-label=" E("$k") "=" E("$v") "{{end}}"
    "{{if .VolumeOptions.DriverConfig}}"
    "{{if .VolumeOptions.DriverConfig.Name}},volume-driver="
    E(".VolumeOptions.DriverConfig.Name") "{{end}}"
    "{{range $k, $v := .VolumeOptions.DriverConfig.Options}},volume-opt=" E("$k") "=" E("$v")
    "{{end}}{{end}}{{end}}"
    "{{if .BindOptions}}{{if .BindOptions.Propagation}},bind-propagation="
    E(".BindOptions.Propagation") "{{end}}{{end}}\" \\{{end}}{{end}}"
    "{{range .HostConfig.Links}}\n  --link " Q(".") " \\{{end}}"
    "{{if .HostConfig.PublishAllPorts}}\n  --publish-all \\{{end}}"
    "{{if .HostConfig.UTSMode}}\n  --uts " Q(".HostConfig.UTSMode") " \\{{end}}"
    "{{with .HostConfig.LogConfig}}\n  --log-driver " Q(".Type") " \\"
    "{{range $k, $v := .Config}}\n  --log-opt " Q("$k") "=" Q("$v") " \\{{end}}{{end}}"
    "{{with .HostConfig.RestartPolicy}}\n  --restart \"" E(".Name")
    "{{if eq .Name \"on-failure\"}}:{{.MaximumRetryCount}}{{end}}\" \\{{end}}"
    "{{range .HostConfig.ExtraHosts}}\n  --add-host " Q(".") " \\{{end}}"
    "{{range .HostConfig.CapAdd}}\n  --cap-add " Q(".") " \\{{end}}"
    "{{range .HostConfig.CapDrop}}\n  --cap-drop " Q(".") " \\{{end}}"
    "{{range .HostConfig.Devices}}\n  --device " Q(".PathOnHost") ":"
    Q(".PathInContainer") ":" Q(".CgroupPermissions") " \\{{end}}"
    "{{range $p, $b := .NetworkSettings.Ports}}{{if $b}}{{with index $b 0}}\n  --publish \""
    "{{if .HostIP}}{{if gt (len (split .HostIP \":\")) 1}}[" E(".HostIP") "]{{else}}" E(".HostIP")
    "{{end}}:{{end}}" E(".HostPort") ":" E("$p") "\" \\{{end}}{{end}}{{end}}"
    "{{range $n, $c := .NetworkSettings.Networks}}{{if $c}}\n  --network " Q("$n") " \\"
    "{{range $c.Aliases}}\n  --network-alias " Q(".") " \\{{end}}{{end}}{{end}}"
    "{{if .Config.Hostname}}\n  --hostname " Q(".Config.Hostname") " \\{{end}}"
    "{{if .Config.Domainname}}\n  --domainname " Q(".Config.Domainname") " \\{{end}}"
    "{{range $p, $_ := .Config.ExposedPorts}}\n  --expose " Q("$p") " \\{{end}}"
    "{{range .Config.Env}}\n  --env " Q(".") " \\{{end}}"
    "{{range $k, $v := .Config.Labels}}\n  --label " Q("$k") "=" Q("$v") " \\"
    "{{end}}"
    "{{if not (or .Config.AttachStdin .Config.AttachStdout .Config.AttachStderr)}}"
    "\n  --detach \\{{end}}"
    "{{if .Config.AttachStdin}}\n  --attach stdin \\{{end}}"
    "{{if .Config.AttachStdout}}\n  --attach stdout \\{{end}}"
    "{{if .Config.AttachStderr}}\n  --attach stderr \\{{end}}"
    "{{if .Config.Tty}}\n  --tty \\{{end}}"
    "{{if .Config.OpenStdin}}\n  --interactive \\{{end}}"
    "{{if eq (len .Config.Entrypoint) 1}}\n  --entrypoint " Q("(index .Config.Entrypoint 0)") " \\"
    "{{end}}"
    "\n  " Q(".Config.Image") " \\"
    "\n  {{range .Config.Cmd}}" Q(".") " {{end}}";
#undef Q
#undef E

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
