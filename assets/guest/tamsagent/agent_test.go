package main

import (
	"encoding/binary"
	"encoding/json"
	"os"
	"reflect"
	"syscall"
	"testing"
	"time"
	"unsafe"
)

func batch(evs ...FileEvent) []byte {
	body := binary.LittleEndian.AppendUint64(nil, uint64(len(evs)))
	var names []byte
	for _, e := range evs {
		body = binary.LittleEndian.AppendUint32(body, e.Flags)
		body = binary.LittleEndian.AppendUint32(body, uint32(len(e.Path)))
		names = append(append(names, e.Path...), 0)
	}
	return append(body, names...)
}

func TestParseBatch(t *testing.T) {
	one := batch(FileEvent{Flags: 0x02, Path: "/mnt/mac/Users/a/f"})
	if len(one)+8 != 43 {
		t.Fatalf("message of %d bytes, want 43", len(one)+8)
	}
	evs, err := ParseBatch(one)
	if err != nil || !reflect.DeepEqual(evs, []FileEvent{{0x02, "/mnt/mac/Users/a/f"}}) {
		t.Fatalf("got %v, %v", evs, err)
	}
	if evs, err := ParseBatch(batch()); err != nil || len(evs) != 0 {
		t.Fatalf("empty batch: %v, %v", evs, err)
	}
	two := batch(FileEvent{0x01, "/mnt/mac/a"}, FileEvent{0x28, "/mnt/mac/b/c"})
	if evs, err := ParseBatch(two); err != nil || len(evs) != 2 || evs[1].Path != "/mnt/mac/b/c" {
		t.Fatalf("two events: %v, %v", evs, err)
	}
	// Every cut and a length past the end fail without reading past the batch.
	for n := 0; n < len(two); n++ {
		if _, err := ParseBatch(two[:n]); err == nil {
			t.Errorf("batch cut at %d bytes parsed", n)
		}
	}
	bad := append([]byte{}, one...)
	binary.LittleEndian.PutUint32(bad[12:], 1000)
	if _, err := ParseBatch(bad); err == nil {
		t.Error("path length past the end parsed")
	}
	huge := binary.LittleEndian.AppendUint64(nil, 1<<62)
	if _, err := ParseBatch(huge); err == nil {
		t.Error("a count of 2^62 parsed")
	}
}

func TestGuestPath(t *testing.T) {
	for p, ok := range map[string]bool{
		"/mnt/mac/home/u/f": true, "/mnt/mac/../etc/passwd": false, "/mnt/mac/a/../../x": false,
		"/etc/passwd": false, "/mnt/mac": false, "/mnt/mac/a//b": false, "/mnt/mac/a/": false,
	} {
		if _, got := guestPath(p); got != ok {
			t.Errorf("guestPath(%q) = %v, want %v", p, got, ok)
		}
	}
}

func TestMergeDaemonConfig(t *testing.T) {
	base := []byte(`{"deprecated-key-path": "/var/lib/docker/key.json"}`)
	out, dropped, err := mergeDaemonConfig(base,
		`{"labels": ["a=b"], "hosts": ["tcp://0.0.0.0:1"], "deprecated-key-path": "/x"}`)
	if err != nil {
		t.Fatal(err)
	}
	var m map[string]any
	json.Unmarshal(out, &m)
	if m["deprecated-key-path"] != "/var/lib/docker/key.json" || m["hosts"] != nil ||
		!reflect.DeepEqual(m["labels"], []any{"a=b"}) {
		t.Errorf("merged %s", out)
	}
	if !reflect.DeepEqual(dropped, []string{"deprecated-key-path", "hosts"}) {
		t.Errorf("dropped %v", dropped)
	}
	for _, bad := range []string{`[1]`, `{`, `"x"`, `null`} {
		if _, _, err := mergeDaemonConfig(base, bad); err == nil {
			t.Errorf("docker.json %s merged", bad)
		}
	}
	if out, _, err := mergeDaemonConfig(base, ""); err != nil || len(out) == 0 {
		t.Errorf("empty docker.json: %s, %v", out, err)
	}
}

func TestWantedForwards(t *testing.T) {
	cs := []Container{
		{State: "running", Ports: []Port{
			{IP: "0.0.0.0", PrivatePort: 80, PublicPort: 8080, Type: "tcp"},
			{IP: "::", PrivatePort: 80, PublicPort: 8080, Type: "tcp"},
			{IP: "0.0.0.0", PrivatePort: 53, PublicPort: 5353, Type: "udp"},
			{IP: "127.0.0.1", PrivatePort: 81, PublicPort: 8081, Type: "tcp"},
			{PrivatePort: 82, Type: "tcp"},
		}},
		{State: "exited", Ports: []Port{{IP: "0.0.0.0", PrivatePort: 1, PublicPort: 9999, Type: "tcp"}}},
	}
	want := map[string]string{
		"tcp:127.0.0.1:8080": "tcp:8080", "tcp:[::1]:8080": "tcp:8080",
		"udp:127.0.0.1:5353": "udp:5353", "udp:[::1]:5353": "udp:5353",
	}
	if got := wantedForwards(cs); !reflect.DeepEqual(got, want) {
		t.Errorf("got %v", got)
	}
}

func TestZoneAndHostPaths(t *testing.T) {
	for in, want := range map[string]string{
		"/usr/share/zoneinfo/Europe/Paris": "Europe/Paris", "Asia/Tokyo": "Asia/Tokyo",
		"/var/db/timezone/zoneinfo/UTC": "UTC", "../x/zoneinfo/../../etc/passwd": "",
		"/etc/passwd": "",
	} {
		got, err := zoneName(in)
		if (err != nil) != (want == "") || got != want {
			t.Errorf("zoneName(%q) = %q, %v", in, got, err)
		}
	}
	if p := hostPaths("/root"); p[len(p)-1] != "/root" {
		t.Errorf("hostPaths(/root) = %v", p)
	}
	for _, home := range []string{"/home/u", "/", "/usr/x", "/etc", "relative", "/a b"} {
		if p := hostPaths(home); len(p) != len(sharedPaths) {
			t.Errorf("hostPaths(%q) = %v", home, p)
		}
	}
}

// touch makes inotify report an open, a modification and a close after writing of the file in a
// watch of its folder, and leaves its bytes and modification time alone; the host's report of
// that is an echo, a later write is not.
func TestTouchReportsToInotify(t *testing.T) {
	dir := t.TempDir()
	f := dir + "/f.txt"
	if err := os.WriteFile(f, []byte("abc"), 0644); err != nil {
		t.Fatal(err)
	}
	before, _ := os.Stat(f)
	fd, err := syscall.InotifyInit1(syscall.IN_NONBLOCK | syscall.IN_CLOEXEC)
	if err != nil {
		t.Fatal(err)
	}
	defer syscall.Close(fd)
	if _, err := syscall.InotifyAddWatch(fd, dir, syscall.IN_ALL_EVENTS); err != nil {
		t.Fatal(err)
	}
	a := NewApplier()
	st, ok := a.touch(f, false)
	if !ok {
		t.Fatal("touch set no time")
	}
	buf := make([]byte, 4096)
	n, err := syscall.Read(fd, buf)
	if err != nil {
		t.Fatal(err)
	}
	var mask uint32
	for off := 0; off+syscall.SizeofInotifyEvent <= n; {
		ev := (*syscall.InotifyEvent)(unsafe.Pointer(&buf[off]))
		mask |= ev.Mask
		off += syscall.SizeofInotifyEvent + int(ev.Len)
	}
	for _, m := range []uint32{syscall.IN_OPEN, syscall.IN_CLOSE_WRITE, syscall.IN_MODIFY} {
		if mask&m == 0 {
			t.Errorf("events %#x lack %#x", mask, m)
		}
	}
	after, _ := os.Stat(f)
	data, _ := os.ReadFile(f)
	if string(data) != "abc" || !after.ModTime().Equal(before.ModTime()) {
		t.Errorf("the file changed: %q, %v -> %v", data, before.ModTime(), after.ModTime())
	}
	a.remember(f, st, time.Now())
	if !a.echo(f) {
		t.Error("the unchanged file is not an echo")
	}
	a.remember(f, st, time.Now())
	os.WriteFile(f, []byte("abcd"), 0644)
	if a.echo(f) {
		t.Error("a write after the touch is taken for an echo")
	}
}
