package main

// The host's file changes, applied inside the guest. The service streams one message per batch
// of host events to TCP port 9000 (little-endian):
//   u32 length of what follows the head (total - 8) | u32 type (1) | u64 n |
//   n x {u32 flags, u32 path length} | n paths, each followed by a zero byte
// Paths are the guest's: "/mnt/mac" and the host path. For each changed file the guest itself
// opens it for writing and closes it, and sets its access time to the one it has: inotify in the
// guest (and in containers, on bind mounts of the same files) then reports an open, a
// close-after-write and an attribute change of the file, in its folder's watch too, while the
// file's bytes and modification time stay as the host left them. Removed and renamed items touch
// their folder the same way.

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
	flagInodeMeta = 0x04
	flagRemoved   = 0x08
	flagDirChange = 0x10
	flagRenamed   = 0x20
	utimeOmit     = (1 << 30) - 2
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

type Applier struct {
	mu      sync.Mutex
	touched map[string]time.Time // paths this guest touched: the host reports them back
}

func NewApplier() *Applier { return &Applier{touched: map[string]time.Time{}} }

func (a *Applier) Apply(evs []FileEvent) {
	now := time.Now()
	a.mu.Lock()
	for p, t := range a.touched {
		if now.Sub(t) > echoWindow {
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
		if f == flagInodeMeta {
			// The access time this guest set comes back from the host as a change of the
			// file's attributes: it is not applied again.
			a.mu.Lock()
			_, echo := a.touched[p]
			delete(a.touched, p)
			a.mu.Unlock()
			if echo {
				continue
			}
		}
		if f&(flagCreated|flagRemoved|flagRenamed) != 0 {
			folders[filepath.Dir(p)] = true
		}
		if f&flagRemoved != 0 && f&(flagCreated|flagRenamed) == 0 {
			continue
		}
		if a.touch(p, false) {
			a.mu.Lock()
			a.touched[p] = now
			a.mu.Unlock()
		}
	}
	for dir := range folders {
		if dir == shareRoot || !strings.HasPrefix(dir, shareRoot+"/") {
			continue
		}
		if a.touch(dir, true) {
			a.mu.Lock()
			a.touched[dir] = now
			a.mu.Unlock()
		}
	}
}

// touch opens a regular file for writing (reading where it may not write) and closes it, and
// sets its access time to the one it has; a folder gets the access time only. Anything else
// (links, devices, pipes) is left alone. Reports whether the access time was set.
func (a *Applier) touch(p string, dirOK bool) bool {
	pfd, err := syscall.Open(p, oPath|syscall.O_NOFOLLOW|syscall.O_CLOEXEC, 0)
	if err != nil {
		return false
	}
	defer syscall.Close(pfd)
	var st syscall.Stat_t
	if syscall.Fstat(pfd, &st) != nil {
		return false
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
			return false
		}
		fd, err = syscall.Open(via, syscall.O_RDONLY|syscall.O_DIRECTORY|syscall.O_CLOEXEC, 0)
	default:
		return false
	}
	if err != nil {
		return false
	}
	defer syscall.Close(fd)
	if syscall.Fstat(fd, &st) != nil {
		return false
	}
	ts := [2]syscall.Timespec{{Sec: st.Atim.Sec, Nsec: st.Atim.Nsec}, {Nsec: utimeOmit}}
	// utimensat(fd, NULL, times, 0): the times of the open file itself.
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
			if err := readBatches(c, a); err != nil && !errors.Is(err, io.EOF) {
				logf("file events: %v", err)
			}
		}()
	}
}

func readBatches(r io.Reader, a *Applier) error {
	var head [8]byte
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
		a.Apply(evs)
	}
}
