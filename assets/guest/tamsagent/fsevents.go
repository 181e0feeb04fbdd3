package main

// The host's file changes, applied inside the guest. The service streams one message per batch
// of host events to TCP port 9000 (little-endian):
//   u32 length of what follows the head (total - 8) | u32 type (1) | u64 n |
//   n x {u32 flags, u32 path length} | n paths, each followed by a zero byte
// Paths are the guest's: "/mnt/mac" and the host path. For each changed file the guest itself
// opens it for writing and closes it, and sets its modification time to the one it has: inotify
// in the guest (and in containers, on bind mounts of the same files) then reports an open, a
// modification and a close-after-write of the file, in its folder's watch too, while the file's
// bytes and times stay as the host left them. Removed and renamed items touch their folder the
// same way. The host reports the guest's setting of the time back as a modification; a change
// whose file still has the time and size the guest saw is that echo and is not applied again.

import (
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
	"time"
	"unsafe"
)

const (
	fseventsPort  = 9000
	shareRoot     = "/mnt/mac"
	maxMessage    = 16 << 20
	maxPath       = 4096
	maxConns      = 4
	echoWindow    = 2 * time.Second
	flagCreated   = 0x01
	flagModified  = 0x02
	flagRemoved   = 0x08
	flagDirChange = 0x10
	flagRenamed   = 0x20
	utimeOmit     = (1 << 30) - 2
	utimeNow      = (1 << 30) - 1
	oPath         = 0x200000 // O_PATH (not in package syscall)
)

type FileEvent struct {
	Flags uint32
	Path  string
}

// ParseBatch decodes the body of one message (what follows the 8-byte head).
func ParseBatch(body []byte) ([]FileEvent, error) {
	if len(body) < 8 {
		return nil, errors.New("short batch")
	}
	n := binary.LittleEndian.Uint64(body)
	rest := body[8:]
	// Each event takes 8 bytes of entry and at least one byte of path.
	if n > uint64(len(rest))/9 {
		return nil, fmt.Errorf("batch of %d events in %d bytes", n, len(rest))
	}
	entries, names := rest[:8*n], rest[8*n:]
	evs := make([]FileEvent, 0, n)
	for i := uint64(0); i < n; i++ {
		flags := binary.LittleEndian.Uint32(entries[8*i:])
		l := uint64(binary.LittleEndian.Uint32(entries[8*i+4:]))
		if l+1 > uint64(len(names)) || names[l] != 0 {
			return nil, fmt.Errorf("event %d: path length %d past the batch", i, l)
		}
		evs = append(evs, FileEvent{Flags: flags & 0xff, Path: string(names[:l])})
		names = names[l+1:]
	}
	return evs, nil
}

// guestPath accepts a path of the share in its plain form only.
func guestPath(p string) (string, bool) {
	if len(p) > maxPath || !strings.HasPrefix(p, shareRoot+"/") || strings.IndexByte(p, 0) >= 0 {
		return "", false
	}
	if filepath.Clean(p) != p {
		return "", false
	}
	return p, true
}

type touched struct {
	at    time.Time
	mtime syscall.Timespec
	size  int64
}

type Applier struct {
	mu      sync.Mutex
	touched map[string]touched // paths this guest touched: the host reports them back
}

func NewApplier() *Applier { return &Applier{touched: map[string]touched{}} }

// echo: the path is one this guest touched a moment ago and has not changed since.
func (a *Applier) echo(p string) bool {
	a.mu.Lock()
	t, ok := a.touched[p]
	delete(a.touched, p)
	a.mu.Unlock()
	if !ok {
		return false
	}
	var st syscall.Stat_t
	if syscall.Lstat(p, &st) != nil {
		return false
	}
	return st.Mtim == t.mtime && st.Size == t.size
}

func (a *Applier) remember(p string, st syscall.Stat_t, now time.Time) {
	a.mu.Lock()
	a.touched[p] = touched{at: now, mtime: st.Mtim, size: st.Size}
	a.mu.Unlock()
}

func (a *Applier) Apply(evs []FileEvent) {
	now := time.Now()
	a.mu.Lock()
	for p, t := range a.touched {
		if now.Sub(t.at) > echoWindow {
			delete(a.touched, p)
		}
	}
	a.mu.Unlock()
	folders := map[string]bool{}
	for _, ev := range evs {
		p, ok := guestPath(ev.Path)
		if !ok {
			continue
		}
		f := ev.Flags &^ flagDirChange
		if f&(flagCreated|flagRemoved|flagRenamed) == 0 && a.echo(p) {
			continue
		}
		if f&(flagCreated|flagRemoved|flagRenamed) != 0 {
			folders[filepath.Dir(p)] = true
		}
		if f&flagRemoved != 0 && f&(flagCreated|flagRenamed) == 0 {
			continue
		}
		if st, ok := a.touch(p, false); ok {
			a.remember(p, st, now)
		}
	}
	for dir := range folders {
		if dir == shareRoot || !strings.HasPrefix(dir, shareRoot+"/") {
			continue
		}
		if st, ok := a.touch(dir, true); ok {
			a.remember(dir, st, now)
		}
	}
}

// touch opens a regular file for writing (reading where it may not write) and closes it, and
// sets its modification time to the one it has; a folder gets the time only. Anything else
// (links, devices, pipes) is left alone. Reports the file's state after the time was set.
//
// A host write between reading the time and setting it would be given the older time back: the
// size tells such a write (a rewrite of the same length within that moment does not show), and
// the file then gets the present time, newer than the write, so that no tool takes it for older
// than what was built from it.
func (a *Applier) touch(p string, dirOK bool) (syscall.Stat_t, bool) {
	var none syscall.Stat_t
	pfd, err := syscall.Open(p, oPath|syscall.O_NOFOLLOW|syscall.O_CLOEXEC, 0)
	if err != nil {
		return none, false
	}
	defer syscall.Close(pfd)
	var st syscall.Stat_t
	if syscall.Fstat(pfd, &st) != nil {
		return none, false
	}
	via := fmt.Sprintf("/proc/self/fd/%d", pfd)
	var fd int
	switch st.Mode & syscall.S_IFMT {
	case syscall.S_IFREG:
		fd, err = syscall.Open(via, syscall.O_WRONLY|syscall.O_NONBLOCK|syscall.O_NOCTTY|syscall.O_CLOEXEC, 0)
		if err != nil {
			fd, err = syscall.Open(via, syscall.O_RDONLY|syscall.O_NONBLOCK|syscall.O_NOCTTY|syscall.O_CLOEXEC, 0)
		}
	case syscall.S_IFDIR:
		if !dirOK {
			return none, false
		}
		fd, err = syscall.Open(via, syscall.O_RDONLY|syscall.O_DIRECTORY|syscall.O_CLOEXEC, 0)
	default:
		return none, false
	}
	if err != nil {
		return none, false
	}
	defer syscall.Close(fd)
	if syscall.Fstat(fd, &st) != nil {
		return none, false
	}
	if !setMtime(fd, st.Mtim) {
		return none, false
	}
	var after syscall.Stat_t
	if syscall.Fstat(fd, &after) != nil {
		return none, false
	}
	if after.Size != st.Size {
		setMtime(fd, syscall.Timespec{Nsec: utimeNow})
		syscall.Fstat(fd, &after)
	}
	return after, true
}

// setMtime: utimensat(fd, NULL, {UTIME_OMIT, mtime}, 0), the times of the open file itself. Only
// the modification time set: inotify reports that as a modification.
func setMtime(fd int, mtime syscall.Timespec) bool {
	ts := [2]syscall.Timespec{{Nsec: utimeOmit}, mtime}
	_, _, e := syscall.Syscall6(syscall.SYS_UTIMENSAT, uintptr(fd), 0,
		uintptr(unsafe.Pointer(&ts[0])), 0, 0, 0)
	return e == 0
}

// ServeFileEvents accepts the service's stream on the guest's link address.
func ServeFileEvents(addr string, a *Applier) error {
	ln, err := net.Listen("tcp", net.JoinHostPort(addr, fmt.Sprint(fseventsPort)))
	if err != nil {
		return err
	}
	slots := make(chan struct{}, maxConns)
	for {
		c, err := ln.Accept()
		if err != nil {
			time.Sleep(100 * time.Millisecond)
			continue
		}
		select {
		case slots <- struct{}{}:
		default:
			c.Close()
			continue
		}
		go func() {
			defer func() { <-slots }()
			defer c.Close()
			logf("file events: the host connected from %v", c.RemoteAddr())
			if err := readBatches(c, a); err != nil && !errors.Is(err, io.EOF) {
				logf("file events: %v", err)
			}
		}()
	}
}

func readBatches(r io.Reader, a *Applier) error {
	var head [8]byte
	first := true
	for {
		if _, err := io.ReadFull(r, head[:]); err != nil {
			return err
		}
		l := binary.LittleEndian.Uint32(head[:4])
		kind := binary.LittleEndian.Uint32(head[4:])
		if l > maxMessage {
			return fmt.Errorf("message of %d bytes", l)
		}
		body := make([]byte, l)
		if _, err := io.ReadFull(r, body); err != nil {
			return err
		}
		if kind != 1 {
			continue // a kind this guest does not know
		}
		evs, err := ParseBatch(body)
		if err != nil {
			return err
		}
		if first && len(evs) > 0 {
			logf("file events: first batch, %d events (%s)", len(evs), trunc(evs[0].Path, 120))
			first = false
		}
		a.Apply(evs)
	}
}
