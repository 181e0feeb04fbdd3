package main

// The host's file changes, raised inside the guest. The service streams one message per batch
// of host events to TCP port 9000 (little-endian):
//   u32 length of what follows the head (total - 8) | u32 type (1) | u64 n |
//   n x {u32 flags, u32 path length} | n paths, each followed by a zero byte
// Paths are the guest's: "/mnt/mac" and the host path. For each changed path the guest raises
// the file events that the change would have given had it been made in the guest: on the
// guest's own inode of the shared file, through the kernel module tams_fsnotify (a misc device
// whose ioctl calls the kernel's fsnotify hooks; assets/guest/tamsfsnotify), so that inotify and
// fanotify in the guest and in containers, on bind mounts of the same files, report them. Nothing
// of this reaches the host: no open for writing, no change of times, attributes or bytes, so a
// host watcher sees each change once, and the file keeps the host's times. Before it raises an
// event the guest looks the path up afresh (the module asks the file server for each name
// again, where the guest would trust its cache for a while: a renamed or replaced file would
// still show under its old name) and asks for the file's attributes afresh, so that the events
// follow what is there now and a watcher that looks at the file finds what the host wrote.
//
// Events per entry, by what the guest finds at the path (after the fresh look-up):
//   the path exists:  removed -> DELETE in its folder (a removal the same batch undid);
//                     created -> CREATE in its folder, else renamed -> MOVED_TO in its folder;
//                     modified -> MODIFY and CLOSE_WRITE of a regular file;
//                     inode metadata only -> ATTRIB
//   the path is gone: renamed -> MOVED_FROM in its folder, else removed -> DELETE in its folder
// Directory-change entries of the whole-disk stream name a folder only and raise nothing.
// Since the guest's own actions change nothing on the host, nothing the guest does comes back
// as a host event: there is no echo to suppress.

import (
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"os/exec"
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
	flagCreated   = 0x01
	flagModified  = 0x02
	flagMetadata  = 0x04
	flagRemoved   = 0x08
	flagDirChange = 0x10
	flagRenamed   = 0x20
	oPath         = 0x200000 // O_PATH (not in package syscall)
)

// The kernel's event bits (linux/fsnotify_backend.h, the same values as inotify's).
const (
	evModify     = 0x002
	evAttrib     = 0x004
	evCloseWrite = 0x008
	evMovedFrom  = 0x040
	evMovedTo    = 0x080
	evCreate     = 0x100
	evDelete     = 0x200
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

// One event to raise: on the file itself (Entry false), or in its folder about its name.
type Raise struct {
	Mask  uint32
	Entry bool
}

// Found is what the guest finds at a path after asking the share afresh.
type Found struct {
	Exists  bool
	Regular bool
}

// plan gives the events that an entry's flags raise, in order.
func plan(flags uint32, at Found) []Raise {
	f := flags &^ flagDirChange
	var out []Raise
	if !at.Exists {
		switch {
		case f&flagRenamed != 0:
			out = append(out, Raise{evMovedFrom, true})
		case f&flagRemoved != 0:
			out = append(out, Raise{evDelete, true})
		}
		return out
	}
	if f&flagRemoved != 0 {
		out = append(out, Raise{evDelete, true})
	}
	switch {
	case f&flagCreated != 0:
		out = append(out, Raise{evCreate, true})
	case f&flagRenamed != 0:
		out = append(out, Raise{evMovedTo, true})
	}
	if f&flagModified != 0 && at.Regular {
		out = append(out, Raise{evModify, false}, Raise{evCloseWrite, false})
	}
	if f == flagMetadata {
		out = append(out, Raise{evAttrib, false})
	}
	return out
}

// Raiser raises events in the guest's kernel.
type Raiser interface {
	// Look asks the share afresh about path p (its attributes, without following a link).
	Look(p string) Found
	// Raise raises one event on p, or in p's folder about p's name.
	Raise(p string, r Raise) error
}

type Applier struct {
	r      Raiser // nil: nothing is raised
	mu     sync.Mutex
	failed bool // a failure to raise was logged
}

func NewApplier(r Raiser) *Applier { return &Applier{r: r} }

func (a *Applier) Apply(evs []FileEvent) {
	if a.r == nil {
		return
	}
	for _, ev := range evs {
		p, ok := guestPath(ev.Path)
		if !ok || ev.Flags&^flagDirChange == 0 {
			continue
		}
		for _, r := range plan(ev.Flags, a.r.Look(p)) {
			if err := a.r.Raise(p, r); err != nil {
				a.mu.Lock()
				if !a.failed {
					a.failed = true
					logf("file events: raise %#x on %s: %v", r.Mask, trunc(p, 120), err)
				}
				a.mu.Unlock()
			}
		}
	}
}

// The kernel module's interface (assets/guest/tamsfsnotify/tams_fsnotify.c).
const (
	raiseDevice = "/dev/tams_fsnotify"
	raiseModule = "tams_fsnotify"
	// _IOW('T', 0x46, struct tams_fsnotify_req), 24 bytes.
	raiseIoctl = 1<<30 | 24<<16 | 'T'<<8 | 0x46
	// _IOW('T', 0x47, struct tams_fsnotify_lookup), 16 bytes.
	lookupIoctl = 1<<30 | 16<<16 | 'T'<<8 | 0x47
)

type lookupReq struct {
	path     uint64
	pathLen  uint32
	reserved uint32
}

type raiseReq struct {
	fd       int32
	mask     uint32
	nameLen  uint32
	reserved uint32
	name     uint64
}

// kernelRaiser raises events through the module's device.
type kernelRaiser struct {
	dev int
	mu  sync.Mutex
	// The path or name an ioctl points at: on the heap, where the kernel's copy finds it
	// (a pointer inside a request is not one the compiler keeps in place for the call).
	buf []byte
}

// text puts s into k.buf and gives its address; under k.mu.
func (k *kernelRaiser) text(s string) uint64 {
	k.buf = append(k.buf[:0], s...)
	return uint64(uintptr(unsafe.Pointer(&k.buf[0])))
}

// OpenRaiser loads the module when its device is missing and opens the device.
func OpenRaiser() (Raiser, error) {
	dev, err := syscall.Open(raiseDevice, syscall.O_RDWR|syscall.O_CLOEXEC, 0)
	if err != nil {
		if out, lerr := exec.Command("modprobe", raiseModule).CombinedOutput(); lerr != nil {
			return nil, fmt.Errorf("modprobe %s: %v: %s", raiseModule, lerr,
				strings.TrimSpace(string(out)))
		}
		// The device node comes from devtmpfs once the module is in.
		for i := 0; i < 50; i++ {
			if dev, err = syscall.Open(raiseDevice, syscall.O_RDWR|syscall.O_CLOEXEC, 0); err == nil {
				break
			}
			time.Sleep(20 * time.Millisecond)
		}
		if err != nil {
			return nil, fmt.Errorf("open %s: %v", raiseDevice, err)
		}
	}
	return &kernelRaiser{dev: dev, buf: make([]byte, 0, maxPath+1)}, nil
}

// Look: the module's fresh lookup of p (ENOENT: gone), then statx(AT_FDCWD, p,
// AT_SYMLINK_NOFOLLOW|AT_STATX_FORCE_SYNC, STATX_TYPE): the attributes asked afresh too (the guest
// keeps them for a while), which also brings the guest's cached size and times up to date.
func (k *kernelRaiser) Look(p string) Found {
	if p == "" {
		return Found{}
	}
	k.mu.Lock()
	req := lookupReq{path: k.text(p), pathLen: uint32(len(p))}
	_, _, e := syscall.Syscall(syscall.SYS_IOCTL, uintptr(k.dev), lookupIoctl,
		uintptr(unsafe.Pointer(&req)))
	k.mu.Unlock()
	if e == syscall.ENOENT || e == syscall.ENOTDIR {
		return Found{}
	}
	return statFresh(p)
}

func statFresh(p string) Found {
	const (
		sysStatx          = 332
		atFdcwd           = -100
		atSymlinkNofollow = 0x100
		atStatxForceSync  = 0x2000
		statxType         = 0x1
	)
	path, err := syscall.BytePtrFromString(p)
	if err != nil {
		return Found{}
	}
	var buf [256]byte
	fdcwd := atFdcwd
	_, _, e := syscall.Syscall6(sysStatx, uintptr(fdcwd), uintptr(unsafe.Pointer(path)),
		atSymlinkNofollow|atStatxForceSync, statxType, uintptr(unsafe.Pointer(&buf[0])), 0)
	if e != 0 {
		return Found{}
	}
	mode := binary.LittleEndian.Uint16(buf[28:])
	return Found{Exists: true, Regular: mode&syscall.S_IFMT == syscall.S_IFREG}
}

func (k *kernelRaiser) Raise(p string, r Raise) error {
	target, name := p, ""
	if r.Entry {
		target, name = filepath.Dir(p), filepath.Base(p)
	}
	flags := oPath | syscall.O_NOFOLLOW | syscall.O_CLOEXEC
	if r.Entry {
		flags |= syscall.O_DIRECTORY
	}
	fd, err := syscall.Open(target, flags, 0)
	if err != nil {
		if err == syscall.ENOENT {
			return nil // gone meanwhile: the next batch says so
		}
		return err
	}
	defer syscall.Close(fd)
	req := raiseReq{fd: int32(fd), mask: r.Mask}
	k.mu.Lock()
	defer k.mu.Unlock()
	if name != "" {
		req.name, req.nameLen = k.text(name), uint32(len(name))
	}
	if _, _, e := syscall.Syscall(syscall.SYS_IOCTL, uintptr(k.dev), raiseIoctl,
		uintptr(unsafe.Pointer(&req))); e != 0 {
		return e
	}
	return nil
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
