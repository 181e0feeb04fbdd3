package main

// The engine's API on its unix socket: the few calls the agent makes, each bounded in time and
// in the size of what it reads.

import (
	"context"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/url"
	"os"
	"strconv"
	"strings"
	"syscall"
	"time"
)

const (
	engineSocket = "/run/docker.sock"
	maxAnswer    = 64 << 20
)

type Engine struct {
	c      *http.Client // calls with a deadline
	stream *http.Client // the event stream
}

func NewEngine(sock string) *Engine {
	dial := func(ctx context.Context, _, _ string) (net.Conn, error) {
		var d net.Dialer
		return d.DialContext(ctx, "unix", sock)
	}
	return &Engine{
		c:      &http.Client{Transport: &http.Transport{DialContext: dial}, Timeout: 60 * time.Second},
		stream: &http.Client{Transport: &http.Transport{DialContext: dial}},
	}
}

func (e *Engine) get(path string) ([]byte, error) {
	resp, err := e.c.Get("http://docker" + path)
	if err != nil {
		return nil, err
	}
	defer resp.Body.Close()
	body, err := io.ReadAll(io.LimitReader(resp.Body, maxAnswer+1))
	if err != nil {
		return nil, err
	}
	if len(body) > maxAnswer {
		return nil, fmt.Errorf("GET %s: answer larger than %d bytes", path, maxAnswer)
	}
	if resp.StatusCode != http.StatusOK {
		return nil, fmt.Errorf("GET %s: %s: %s", path, resp.Status, trunc(string(body), 200))
	}
	return body, nil
}

func (e *Engine) getJSON(path string, v any) error {
	body, err := e.get(path)
	if err != nil {
		return err
	}
	return json.Unmarshal(body, v)
}

// Alive: the engine's process exists (it may be too busy to answer).
func Alive() bool {
	data, err := os.ReadFile("/run/docker.pid")
	if err != nil {
		return false
	}
	pid, err := strconv.Atoi(strings.TrimSpace(string(data)))
	if err != nil || pid <= 0 {
		return false
	}
	return syscall.Kill(pid, 0) == nil
}

func (e *Engine) Ping() bool {
	ctx, cancel := context.WithTimeout(context.Background(), 3*time.Second)
	defer cancel()
	req, _ := http.NewRequestWithContext(ctx, "GET", "http://docker/_ping", nil)
	resp, err := e.c.Do(req)
	if err != nil {
		return false
	}
	resp.Body.Close()
	return resp.StatusCode == http.StatusOK
}

type Port struct {
	IP          string
	PrivatePort uint16
	PublicPort  uint16
	Type        string
}

type Mount struct {
	Type        string
	Source      string
	Destination string
}

type Container struct {
	Id     string
	Names  []string
	State  string
	Ports  []Port
	Mounts []Mount
}

func (c Container) Name() string {
	if len(c.Names) > 0 && len(c.Names[0]) > 1 {
		return c.Names[0][1:]
	}
	if len(c.Id) > 12 {
		return c.Id[:12]
	}
	return c.Id
}

type Network struct {
	Name   string
	Id     string
	Driver string
	IPAM   struct {
		Config []struct{ Subnet, Gateway string }
	}
	Options map[string]string
}

// Event is one line of /events.
type Event struct {
	Type   string
	Action string
	Actor  struct {
		ID         string
		Attributes map[string]string
	}
}

// Events calls opened once the engine has accepted the stream, then fn for each event until the
// stream ends.
func (e *Engine) Events(ctx context.Context, opened func(), fn func(Event)) error {
	filters := `{"type":["container","network","volume","image"]}`
	req, _ := http.NewRequestWithContext(ctx, "GET",
		"http://docker/events?filters="+url.QueryEscape(filters), nil)
	resp, err := e.stream.Do(req)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	if resp.StatusCode != http.StatusOK {
		return fmt.Errorf("GET /events: %s", resp.Status)
	}
	opened()
	dec := json.NewDecoder(&limitedLines{r: resp.Body})
	for {
		var ev Event
		if err := dec.Decode(&ev); err != nil {
			return err
		}
		fn(ev)
	}
}

// limitedLines fails a stream whose single event grows past 1 MiB without a line end.
type limitedLines struct {
	r   io.Reader
	run int
}

func (l *limitedLines) Read(p []byte) (int, error) {
	n, err := l.r.Read(p)
	for _, b := range p[:n] {
		if b == '\n' {
			l.run = 0
		} else if l.run++; l.run > 1<<20 {
			return 0, fmt.Errorf("event larger than 1 MiB")
		}
	}
	return n, err
}
