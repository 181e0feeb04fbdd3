package main

// The host-control client: Go's net/rpc over TCP to the service's "hc" server on its second
// services address. One connection is kept and made again after it breaks; every call has a
// deadline of its own, so a service that stopped answering never holds a caller for long.

import (
	"errors"
	"fmt"
	"net"
	"net/netip"
	"net/rpc"
	"sync"
	"time"
)

const hcAddr = "198.19.248.201:8300"

type None struct{}

type ForwardSpec struct{ Host, Guest string }

type User struct {
	Uid, Gid                        int
	Username, Name, HomeDir, SshDir string
}

type DockerMachineConfig struct {
	DockerDaemonConfig string
	K8sEnable          bool
	K8sExposeServices  bool
}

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

// errUnreachable: the call never reached the service (no connection, or it broke).
var errUnreachable = errors.New("host control unreachable")

type HC struct {
	addr string
	mu   sync.Mutex
	c    *rpc.Client
}

func NewHC(addr string) *HC { return &HC{addr: addr} }

func (h *HC) client() (*rpc.Client, error) {
	h.mu.Lock()
	defer h.mu.Unlock()
	if h.c != nil {
		return h.c, nil
	}
	conn, err := net.DialTimeout("tcp", h.addr, 3*time.Second)
	if err != nil {
		return nil, err
	}
	h.c = rpc.NewClient(conn)
	return h.c, nil
}

func (h *HC) drop(c *rpc.Client) {
	h.mu.Lock()
	if h.c == c {
		h.c = nil
	}
	h.mu.Unlock()
	c.Close()
}

// Call makes one call of hc.METHOD. An error of the method itself comes back as
// rpc.ServerError; a broken or missing connection as errUnreachable (wrapped).
func (h *HC) Call(method string, arg, reply any, timeout time.Duration) error {
	c, err := h.client()
	if err != nil {
		return fmt.Errorf("%w: %v", errUnreachable, err)
	}
	call := c.Go("hc."+method, arg, reply, make(chan *rpc.Call, 1))
	t := time.NewTimer(timeout)
	defer t.Stop()
	select {
	case done := <-call.Done:
		var se rpc.ServerError
		if done.Error != nil && !errors.As(done.Error, &se) {
			h.drop(c)
			return fmt.Errorf("%w: %v", errUnreachable, done.Error)
		}
		return done.Error
	case <-t.C:
		// The connection is given up: its late answer must not land in a reply that the
		// caller has moved on from.
		h.drop(c)
		return fmt.Errorf("%w: hc.%s: no answer in %v", errUnreachable, method, timeout)
	}
}

// CallRetry retries a call that did not reach the service until the deadline; an error of the
// method ends it at once.
func (h *HC) CallRetry(method string, arg, reply any, until time.Time) error {
	for {
		err := h.Call(method, arg, reply, 10*time.Second)
		if err == nil || !errors.Is(err, errUnreachable) || time.Now().After(until) {
			return err
		}
		time.Sleep(250 * time.Millisecond)
	}
}
