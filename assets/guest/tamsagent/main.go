// tamsagent: the guest's client of the service's host control.
//
//	tamsagent boot                        once per boot, before the engine starts (boot.go)
//	tamsagent run [--address 198.19.248.2] for the guest's life: follows the engine (docker.go),
//	                                      applies the host's file changes (fsevents.go) and
//	                                      relays the machine manager's UI events
//	tamsagent nfs-ready                   the NFS export is up: tells the service, which mounts
//	                                      it on the host (OnNfsReady), and says what came of it
//
// The machine manager reaches host control through this program: the unix socket
// /run/tams/hc.sock (root only) takes
//
//	POST /ui-event   body: a whole UI event document, posted to the application
//	POST /report     the application has started: the docker lists go out again
package main

import (
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"time"
)

const localSocket = runDir + "/hc.sock"

var console *os.File

func logf(format string, args ...any) {
	line := fmt.Sprintf(format, args...)
	fmt.Fprintf(os.Stderr, "%s %s\n", time.Now().UTC().Format("15:04:05.000"), line)
	if console != nil {
		fmt.Fprintf(console, "tams-guest: agent: %s\n", line)
	}
}

func serveLocal(hc *HC, d *Docker) error {
	os.Remove(localSocket)
	ln, err := net.Listen("unix", localSocket)
	if err != nil {
		return err
	}
	os.Chmod(localSocket, 0600)
	mux := http.NewServeMux()
	mux.HandleFunc("/ui-event", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != "POST" {
			http.Error(w, "POST only", http.StatusMethodNotAllowed)
			return
		}
		body, err := io.ReadAll(io.LimitReader(r.Body, 4<<20))
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
		s := string(body)
		if err := hc.Call("OnUIEvent", &s, &None{}, 30*time.Second); err != nil {
			http.Error(w, err.Error(), http.StatusBadGateway)
			return
		}
		w.WriteHeader(http.StatusNoContent)
	})
	mux.HandleFunc("/report", func(w http.ResponseWriter, r *http.Request) {
		d.ReportNow()
		w.WriteHeader(http.StatusNoContent)
	})
	srv := &http.Server{Handler: mux, ReadHeaderTimeout: 10 * time.Second}
	return srv.Serve(ln)
}

func main() {
	if c, err := os.OpenFile("/dev/console", os.O_WRONLY, 0); err == nil &&
		os.Getenv("TAMS_CONSOLE") != "none" {
		console = c
	}
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: tamsagent boot | run [--address ADDR]")
		os.Exit(2)
	}
	hc := NewHC(hcAddr)
	switch os.Args[1] {
	case "boot":
		boot(hc)
	case "nfs-ready":
		os.Exit(nfsReady(hc))
	case "run":
		fs := flag.NewFlagSet("run", flag.ExitOnError)
		addr := fs.String("address", "198.19.248.2", "the guest's link address (file events)")
		fs.Parse(os.Args[2:])
		d := NewDocker(hc, NewEngine(engineSocket))
		go func() {
			r, err := OpenRaiser()
			if err != nil {
				logf("file events: %v; containers see no changes of the host's files", err)
			}
			a := NewApplier(r)
			for {
				if err := ServeFileEvents(*addr, a); err != nil {
					logf("file events on %s:%d: %v", *addr, fseventsPort, err)
				}
				time.Sleep(time.Second)
			}
		}()
		go func() {
			if err := serveLocal(hc, d); err != nil {
				logf("%s: %v", localSocket, err)
			}
		}()
		d.Run()
	default:
		fmt.Fprintln(os.Stderr, "usage: tamsagent boot | run [--address ADDR] | nfs-ready")
		os.Exit(2)
	}
}

// nfsReady calls OnNfsReady until the service answers (the mount itself may take a while under
// emulation, so each call waits up to a minute). The answer is the service's: an error (no
// privilege to mount, no forward, a failed mount) is said once and not asked again.
func nfsReady(hc *HC) int {
	until := time.Now().Add(3 * time.Minute)
	for {
		err := hc.Call("OnNfsReady", &None{}, &None{}, time.Minute)
		if err == nil {
			logf("NFS: the host mounted the guest's files")
			return 0
		}
		if !errors.Is(err, errUnreachable) || time.Now().After(until) {
			logf("NFS: the host did not mount the guest's files: %v", err)
			return 1
		}
		time.Sleep(time.Second)
	}
}
