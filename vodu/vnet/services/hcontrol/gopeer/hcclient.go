// A guest agent's view of host control, for the server's tests: Go's net/rpc client over TCP,
// standard library only.
//
//	hcclient ADDR < calls.json
//
// calls.json is a list of {"method": "GetUser", "arg": ...}; each call runs in turn and prints
// one JSON line {"method", "reply", "error"}. A call {"method": "overlap"} instead starts
// hc.Notify with the title "slow" and hc.Ping at once on the same connection and prints the
// order in which they were answered.
package main

import (
	"encoding/json"
	"fmt"
	"net/netip"
	"net/rpc"
	"os"
)

type None struct{}

type ForwardSpec struct{ Host, Guest string }

type User struct {
	Uid, Gid                        int
	Username, Name, HomeDir, SshDir string
}

type SSHAgentSockets struct{ SshConfig, Env, Preferred string }

type DockerMachineConfig struct {
	DockerDaemonConfig string
	K8sEnable          bool
	K8sExposeServices  bool
}

type InitConfig struct{}

type Notification struct {
	Title, Message, Subtitle string
	Silent                   bool
	URL                      string
}

type DockerBridgeConfig struct {
	IP4Subnet          netip.Prefix
	IP4Gateway         netip.Addr
	IP6Subnet          netip.Prefix
	GuestInterfaceName string
}

type ExitEvent struct {
	Status  int    `json:"status"`
	Message string `json:"message,omitempty"`
}

type DockerExitInfo struct {
	Async     bool
	ExitEvent *ExitEvent
}

// The argument and reply of each method, as the guest agent declares them.
func types(method string) (any, any) {
	switch method {
	case "Ping", "OnNfsReady":
		return &None{}, &None{}
	case "StartForward", "StopForward":
		return &ForwardSpec{}, &None{}
	case "GetUser":
		return &None{}, &User{}
	case "GetTimezone", "GetSSHAuthorizedKeys":
		return &None{}, new(string)
	case "GetSSHAgentSockets":
		return &None{}, &SSHAgentSockets{}
	case "GetGitConfig":
		return &None{}, &map[string]string{}
	case "GetDockerMachineConfig":
		return &None{}, &DockerMachineConfig{}
	case "GetExtraCaCertificates":
		return &None{}, &[]string{}
	case "GetInitConfig":
		return &None{}, &InitConfig{}
	case "Notify":
		return &Notification{}, &None{}
	case "OnUIEvent", "AddFsnotifyRef", "RemoveFsnotifyRef", "OnK8sConfigReady":
		return new(string), &None{}
	case "AddDockerBridge", "RemoveDockerBridge":
		return &DockerBridgeConfig{}, new(int)
	case "ClearDockerState":
		return &DockerExitInfo{}, &None{}
	}
	// Unknown names go out with an empty argument, to see the server's answer.
	return &None{}, &None{}
}

type call struct {
	Method string          `json:"method"`
	Arg    json.RawMessage `json:"arg"`
}

type result struct {
	Method string `json:"method"`
	Reply  any    `json:"reply"`
	Error  string `json:"error"`
}

func main() {
	c, err := rpc.Dial("tcp", os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "hcclient:", err)
		os.Exit(1)
	}
	defer c.Close()
	var calls []call
	if err := json.NewDecoder(os.Stdin).Decode(&calls); err != nil {
		fmt.Fprintln(os.Stderr, "hcclient: calls:", err)
		os.Exit(1)
	}
	out := json.NewEncoder(os.Stdout)
	for _, k := range calls {
		if k.Method == "overlap" {
			slow := c.Go("hc.Notify", &Notification{Title: "slow"}, &None{}, make(chan *rpc.Call, 1))
			fast := c.Go("hc.Ping", &None{}, &None{}, make(chan *rpc.Call, 1))
			var order []string
			for len(order) < 2 {
				select {
				case d := <-slow.Done:
					order = append(order, d.ServiceMethod)
				case d := <-fast.Done:
					order = append(order, d.ServiceMethod)
				}
			}
			out.Encode(result{Method: "overlap", Reply: order})
			continue
		}
		arg, reply := types(k.Method)
		if len(k.Arg) > 0 {
			if err := json.Unmarshal(k.Arg, arg); err != nil {
				fmt.Fprintln(os.Stderr, "hcclient: arg of", k.Method, ":", err)
				os.Exit(1)
			}
		}
		r := result{Method: k.Method}
		if err := c.Call("hc."+k.Method, arg, reply); err != nil {
			r.Error = err.Error()
		} else {
			r.Reply = reply
		}
		out.Encode(r)
	}
}
