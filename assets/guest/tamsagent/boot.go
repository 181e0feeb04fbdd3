package main

// The boot step (tamsagent boot), run by vinit before the engine starts: what the guest takes
// from the host once per boot. Each part is written under /run/tams, where the read-only root
// points:
//   /etc/localtime          -> /run/tams/localtime -> /usr/share/zoneinfo/ZONE (and /etc/timezone)
//   the engine's config     /run/tams/daemon.json: the guest's own keys, the user's docker.json
//                           merged in (keys the guest passes as flags stay the guest's)
//   the trust store         /etc/ssl/certs/ca-certificates.crt -> /run/tams/ca-certificates.crt:
//                           Debian's bundle and the host's extra certificate authorities
//   host-paths              the host folders the engine sees at their own paths
//   host/                   the user, the SSH keys and the git settings, for the machines
// A host that does not answer leaves the guest's defaults; the step never fails the boot.

import (
	"bytes"
	"crypto/x509"
	"encoding/json"
	"encoding/pem"
	"fmt"
	"os"
	"path/filepath"
	"regexp"
	"sort"
	"strings"
	"time"
)

const (
	runDir        = "/run/tams"
	zoneinfo      = "/usr/share/zoneinfo"
	daemonConfig  = runDir + "/daemon.json"
	caBundle      = runDir + "/ca-certificates.crt"
	debianBundle  = "/usr/share/tams/ca-certificates.crt"
	hostPathsFile = runDir + "/host-paths"
	hostDir       = runDir + "/host"
	maxConfig     = 1 << 20
	maxCerts      = 256
	maxCert       = 64 << 10
)

// The host folders the engine sees at the same paths (through /mnt/mac), besides the user's
// home: the homes, the temporary folder and the usual places of project and media files.
var sharedPaths = []string{"/home", "/tmp", "/srv", "/media"}

// Keys of the engine's configuration that the guest sets itself, as flags or for its read-only
// root: the engine refuses to start when a key is given both ways.
var guestKeys = map[string]bool{
	"hosts": true, "pidfile": true, "tls": true, "tlsverify": true, "data-root": true,
	"graph": true, "exec-root": true, "deprecated-key-path": true, "config-file": true,
}

func writeFileAtomic(path string, data []byte, mode os.FileMode) error {
	tmp := path + ".tmp"
	if err := os.WriteFile(tmp, data, mode); err != nil {
		return err
	}
	return os.Rename(tmp, path)
}

func symlinkAtomic(target, path string) error {
	tmp := path + ".tmp"
	os.Remove(tmp)
	if err := os.Symlink(target, tmp); err != nil {
		return err
	}
	return os.Rename(tmp, path)
}

var zoneRE = regexp.MustCompile(`^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*$`)

// zoneName takes the zone out of the host's answer: a zone name, or the target of the host's
// /etc/localtime link (a path that ends in zoneinfo/ and the zone).
func zoneName(reply string) (string, error) {
	z := strings.TrimSpace(reply)
	if i := strings.LastIndex(z, "zoneinfo/"); i >= 0 {
		z = z[i+len("zoneinfo/"):]
	}
	z = strings.TrimPrefix(z, "posix/")
	if !zoneRE.MatchString(z) || len(z) > 128 {
		return "", fmt.Errorf("not a zone name: %q", trunc(reply, 80))
	}
	st, err := os.Stat(filepath.Join(zoneinfo, z))
	if err != nil || !st.Mode().IsRegular() {
		return "", fmt.Errorf("unknown zone %s", z)
	}
	return z, nil
}

func setTimezone(reply string) error {
	z, err := zoneName(reply)
	if err != nil {
		return err
	}
	if err := symlinkAtomic(filepath.Join(zoneinfo, z), runDir+"/localtime"); err != nil {
		return err
	}
	if err := writeFileAtomic(runDir+"/timezone", []byte(z+"\n"), 0644); err != nil {
		return err
	}
	logf("time zone %s", z)
	return nil
}

// mergeDaemonConfig merges the user's docker.json (an object) into the guest's configuration.
func mergeDaemonConfig(base []byte, user string) ([]byte, []string, error) {
	var b map[string]json.RawMessage
	if err := json.Unmarshal(base, &b); err != nil || b == nil {
		b = map[string]json.RawMessage{}
	}
	var dropped []string
	if strings.TrimSpace(user) != "" {
		if len(user) > maxConfig {
			return nil, nil, fmt.Errorf("docker.json is larger than %d bytes", maxConfig)
		}
		var u map[string]json.RawMessage
		if err := json.Unmarshal([]byte(user), &u); err != nil {
			return nil, nil, fmt.Errorf("docker.json: %v", err)
		}
		if u == nil {
			return nil, nil, fmt.Errorf("docker.json: not an object")
		}
		for k, v := range u {
			if guestKeys[k] {
				dropped = append(dropped, k)
				continue
			}
			b[k] = v
		}
	}
	sort.Strings(dropped)
	out, err := json.MarshalIndent(b, "", "  ")
	return append(out, '\n'), dropped, err
}

// caBundleWith is Debian's bundle followed by every extra certificate that parses as one.
func caBundleWith(system []byte, extra []string) ([]byte, int) {
	var buf bytes.Buffer
	buf.Write(system)
	if len(system) > 0 && system[len(system)-1] != '\n' {
		buf.WriteByte('\n')
	}
	n := 0
	for i, text := range extra {
		if i >= maxCerts {
			logf("extra certificates: only the first %d are used", maxCerts)
			break
		}
		if len(text) > maxCert {
			logf("extra certificate %d: larger than %d bytes, left out", i, maxCert)
			continue
		}
		rest := []byte(text)
		for {
			var blk *pem.Block
			blk, rest = pem.Decode(rest)
			if blk == nil {
				break
			}
			if blk.Type != "CERTIFICATE" {
				continue
			}
			c, err := x509.ParseCertificate(blk.Bytes)
			if err != nil {
				logf("extra certificate %d: %v, left out", i, err)
				continue
			}
			fmt.Fprintf(&buf, "# %s\n", strings.Map(printable, c.Subject.String()))
			pem.Encode(&buf, &pem.Block{Type: "CERTIFICATE", Bytes: blk.Bytes})
			n++
		}
	}
	return buf.Bytes(), n
}

func printable(r rune) rune {
	if r < 0x20 || r == 0x7f {
		return -1
	}
	return r
}

// hostPaths: the shared folders and the user's home, where it is a place the guest's own
// system does not live.
func hostPaths(home string) []string {
	paths := append([]string{}, sharedPaths...)
	home = filepath.Clean(home)
	if !filepath.IsAbs(home) || strings.ContainsAny(home, " \t\n") {
		return paths
	}
	for _, p := range paths {
		if home == p || strings.HasPrefix(home, p+"/") {
			return paths
		}
	}
	top := strings.SplitN(strings.TrimPrefix(home, "/"), "/", 2)[0]
	switch top {
	case "", "bin", "boot", "dev", "etc", "lib", "lib64", "mnt", "opt", "proc", "run", "sbin",
		"sys", "usr", "var":
		return paths
	}
	return append(paths, home)
}

func boot(h *HC) {
	// The service answers host control before it starts the machine; a guest without it (booted
	// on its own) waits no longer than this.
	until := time.Now().Add(15 * time.Second)
	var tz string
	if err := h.CallRetry("GetTimezone", &None{}, &tz, until); err != nil {
		logf("time zone: %v", err)
	} else if err := setTimezone(tz); err != nil {
		logf("time zone: %v", err)
	}
	reachable := time.Now().Before(until) || tz != ""
	deadline := func() time.Time {
		if reachable {
			return time.Now().Add(10 * time.Second)
		}
		return time.Now()
	}

	base, _ := os.ReadFile(daemonConfig)
	var dmc DockerMachineConfig
	if err := h.CallRetry("GetDockerMachineConfig", &None{}, &dmc, deadline()); err != nil {
		logf("docker.json: %v", err)
	} else if merged, dropped, err := mergeDaemonConfig(base, dmc.DockerDaemonConfig); err != nil {
		logf("%v: the engine starts with the guest's configuration", err)
	} else {
		if len(dropped) > 0 {
			logf("docker.json: the guest sets %s itself; the file's values are left out",
				strings.Join(dropped, ", "))
		}
		if err := writeFileAtomic(daemonConfig, merged, 0644); err != nil {
			logf("engine configuration: %v", err)
		}
	}

	system, _ := os.ReadFile(debianBundle)
	var certs []string
	if err := h.CallRetry("GetExtraCaCertificates", &None{}, &certs, deadline()); err != nil {
		logf("extra certificates: %v", err)
	}
	bundle, n := caBundleWith(system, certs)
	if err := writeFileAtomic(caBundle, bundle, 0644); err != nil {
		logf("trust store: %v", err)
	} else if n > 0 {
		logf("trust store: %d extra certificates", n)
	}

	os.MkdirAll(hostDir, 0700)
	var u User
	if err := h.CallRetry("GetUser", &None{}, &u, deadline()); err != nil {
		logf("user: %v", err)
	} else if data, err := json.Marshal(u); err == nil {
		writeFileAtomic(hostDir+"/user.json", append(data, '\n'), 0600)
	}
	paths := hostPaths(u.HomeDir)
	writeFileAtomic(hostPathsFile, []byte(strings.Join(paths, "\n")+"\n"), 0644)
	var keys string
	if err := h.CallRetry("GetSSHAuthorizedKeys", &None{}, &keys, deadline()); err != nil {
		logf("ssh keys: %v", err)
	} else {
		writeFileAtomic(hostDir+"/authorized_keys", []byte(keys+"\n"), 0600)
	}
	git := map[string]string{}
	if err := h.CallRetry("GetGitConfig", &None{}, &git, deadline()); err != nil {
		// A user without ~/.gitconfig is the usual case, not a fault.
		git = map[string]string{}
	}
	if data, err := json.MarshalIndent(git, "", "  "); err == nil {
		writeFileAtomic(hostDir+"/gitconfig.json", append(data, '\n'), 0600)
	}
}

func trunc(s string, n int) string {
	if len(s) > n {
		return s[:n] + "..."
	}
	return s
}
