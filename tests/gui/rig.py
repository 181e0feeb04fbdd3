"""The desktop application's test rig: a private session bus, a user outside `sudo` with a
temporary home whose login PATH holds ~/bin (so the service's host setup has nothing to ask;
Rig(login_bin=False) leaves the home without a ~/.profile, and the login PATH without ~/bin), a
temporary bundle of copies laid out as an installation, and the guest's machine-manager
stand-in on the test service's double guest. Every GUI test builds on it:

    from rig import Rig, session_bus
    session_bus()                       # re-runs the program under dbus-run-session once
    with Rig(build_dir, source_dir) as rig:
        pid = rig.spawn_daemon()        # the bundle's `vodu spawn-daemon`, as the application
        rig.call("StartSetup")          # JSON-RPC on the service's vmcontrol.sock

The bundle holds copies, not links (the installation is found from the running executable with
links resolved, so a link would lead back into the build tree): `tamsider` when it is built,
the test service as `vodu`, the command-line tool as `bin/tamsctl` and `bin/tams`, and an
`xbin/` whose tools record their arguments and DOCKER_HOST (one JSON object per line in
rig.xbin_log) before running Debian's own, except `docker-compose`, which only records.

The service is started with TAMS_TEST_GUEST_DIR (the double guest's ports), TAMS_TEST_UI_EVENTS,
TAMS_TEST_NO_FIXED_TCP_FORWARDS=1 and, when given, TAMS_TEST_K8S_KUBECONFIG; TAMS_TEST_SHOW_APP
stays unset, so the test service opens no application itself. start_engine() runs the private
Docker engine of tests/dockerd (rig_dockerd) in a network namespace of its own with a bridge,
iptables and IPv6, its socket linked as the double guest's port-2375.sock behind the service's
docker.sock forward; report_engine() then relays the engine's lists to the application as the
guest's Docker reporter does (EngineReporter). The machine manager records
every request body (rig.record holds one JSON string per line) and posts its machine list as
UI events through the double's $TAMS_TEST_GUEST_DIR/hcontrol-ui.sock.
"""

import grp
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77


def read_text(path):
    """The text of a log file, or "" while it does not exist yet."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def time_scale():
    """The factor of TAMS_TEST_TIME_SCALE (as the C++ tests read it): 1 when unset or not a
    positive number. A slow or loaded host stretches the rig's waits without editing a test."""
    try:
        v = float(os.environ.get("TAMS_TEST_TIME_SCALE", ""))
    except ValueError:
        return 1.0
    return v if v > 0 and v != float("inf") else 1.0


def scaled(limit):
    """`limit` seconds multiplied by time_scale()."""
    return limit * time_scale()


def wait_until(pred, limit=20.0, step=0.05):
    """pred()'s first true value, polled every `step` for up to scaled(limit) seconds."""
    end = time.monotonic() + scaled(limit)
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def session_bus():
    """Runs this program again under its own session bus (dbus-run-session), once."""
    if os.environ.get("TAMS_GUI_RIG_BUS") == "1":
        return
    tool = shutil.which("dbus-run-session")
    if tool is None:
        print("SKIP: dbus-run-session not installed (dbus-daemon)")
        sys.exit(SKIP)
    env = dict(os.environ, TAMS_GUI_RIG_BUS="1")
    os.execve(tool, [tool, "--", sys.executable] + sys.argv, env)


def in_sudo_group():
    try:
        gid = grp.getgrnam("sudo").gr_gid
    except KeyError:
        return False
    return gid in os.getgroups() or os.getgid() == gid


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self.timeout)
        s.connect(self.path)
        self.sock = s


RECORDING_TOOL = """#!/bin/sh
# Records its arguments and DOCKER_HOST, then runs the real tool (when there is one).
/usr/bin/python3 -c 'import json, os, sys
with open(sys.argv[1], "a") as f:
    f.write(json.dumps({"tool": sys.argv[2], "args": sys.argv[3:],
                        "DOCKER_HOST": os.environ.get("DOCKER_HOST")}) + "\\n")' \\
  "%(log)s" "%(name)s" "$@"
%(tail)s
"""


class Probe:
    """app_state_probe on the rig's bundle and environment: commands on its standard input, its
    JSON lines (state, error, lists, log lines, ends of commands) collected by a reader thread.
    The pids it watches join the rig's, so the rig stops them."""

    def __init__(self, rig):
        self.rig = rig
        self.lines = []
        self._cv = threading.Condition()
        self._err = open(os.path.join(rig.root, "probe-%d.err" % len(rig.probes)), "w")
        self.proc = subprocess.Popen(
            [os.path.join(rig.build, "bin", "app_state_probe"), "--bundle", rig.bundle],
            env=rig.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._err,
            text=True, bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if self.wait(lambda j: j.get("ready"), 20) is None:
            raise RuntimeError("probe did not start: %s" % self.lines)

    def _read(self):
        for line in self.proc.stdout:
            try:
                j = json.loads(line)
            except ValueError:
                continue
            log = j.get("log") or ""
            if log.startswith("Watching pid "):
                self.rig.pids.append(int(log.split()[-1]))
            with self._cv:
                self.lines.append(j)
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def mark(self):
        """An index into lines: wait(..., since=mark) looks only at later lines."""
        with self._cv:
            return len(self.lines)

    def wait(self, pred, limit=30, since=0):
        """The first line from `since` on for which pred holds, waiting up to `limit` seconds;
        None when none came. The limit is scaled (scaled())."""
        end = time.monotonic() + scaled(limit)
        with self._cv:
            while True:
                for j in self.lines[since:]:
                    if pred(j):
                        return j
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    return None
                self._cv.wait(min(left, 0.5))

    def key(self, name):
        """Every value of `name` so far, in order."""
        with self._cv:
            return [j[name] for j in self.lines if name in j]

    def done(self, command, since=0, limit=60):
        return self.wait(lambda j: j.get("done") == command, limit, since)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(10)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except (BrokenPipeError, OSError):
                pass
        self._err.close()


class EngineReporter:
    """The guest's Docker reporter for the rig's engine: the engine's containers, volumes,
    images and disk use as one UI event on the double's hcontrol-ui.sock, posted whenever they
    changed, whenever a new service took the socket, and again after each
    InternalGuiReportStarted the machine manager recorded (an application that has just
    started has no lists yet). It polls every `period` seconds until close()."""

    def __init__(self, rig, period=0.3):
        self.rig = rig
        self.period = period
        self.posts = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _get(self, path):
        c = UnixHTTPConnection(self.rig.engine_socket, timeout=30)
        try:
            c.request("GET", path)
            r = c.getresponse()
            body = r.read()
            if r.status != 200:
                raise OSError("%s: %d" % (path, r.status))
            return json.loads(body)
        finally:
            c.close()

    def lists(self):
        df = self._get("/system/df")
        return {"currentContainers": self._get("/containers/json?all=1"),
                "currentVolumes": self._get("/volumes").get("Volumes") or [],
                "currentImages": self._get("/images/json"),
                "currentSystemDf": {"LayersSize": df.get("LayersSize", 0),
                                    "Images": df.get("Images"), "Volumes": df.get("Volumes")},
                "exited": None}

    def _asks(self):
        # Each recorded line is a request body as the machine manager received it.
        return sum(1 for b in self.rig.recorded_bodies()
                   if '"InternalGuiReportStarted"' in str(b))

    def _run(self):
        sock = os.path.join(self.rig.guest_dir, "hcontrol-ui.sock")
        last = None
        while not self._stop.wait(self.period):
            try:
                st = os.stat(sock)
                now = (self.lists(), (st.st_dev, st.st_ino), self._asks())
            except (OSError, ValueError, http.client.HTTPException):
                continue
            if now == last:
                continue
            doc = {"vodu": None, "rada": None, "docker": now[0], "k8s": None}
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(10)
                s.connect(sock)
                s.sendall(json.dumps(doc).encode() + b"\n")
                s.close()
            except OSError:
                continue
            last = now
            self.posts += 1

    def close(self):
        self._stop.set()
        self._thread.join(30)


class FakeCluster:
    """The fake API server of vodu/vnet/services/hcontrol/k8s (k8s_fake_cluster) on 127.0.0.1:
    `kubeconfig` is the file the guest would send (Rig(kubeconfig=...) hands it to the test
    service), stats() its control port's record of lists, watches and requests. `ok` is False
    (and `skip_reason` set) when it cannot run here."""

    def __init__(self, build_dir):
        self.dir = tempfile.mkdtemp(prefix="tgui-k8s-", dir="/tmp")
        self.kubeconfig = os.path.join(self.dir, "guest-kubeconfig")
        self.proc = subprocess.Popen(
            [os.path.join(os.path.abspath(build_dir), "bin", "k8s_fake_cluster"), self.kubeconfig],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        info = {}
        for line in self.proc.stdout:
            key, _, value = line.strip().partition("=")
            info[key] = value
            if key in ("kubeconfig", "SKIP"):
                break
        self.ok = "kubeconfig" in info
        self.skip_reason = info.get("SKIP", "fake API server did not start")
        self.control = int(info["control"]) if self.ok else 0

    def stats(self):
        c = http.client.HTTPConnection("127.0.0.1", self.control, timeout=10)
        try:
            c.request("GET", "/stats")
            return json.loads(c.getresponse().read())
        finally:
            c.close()

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()  # it stops its server and ends
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


# What a test's desktop takes from the host's shared data (the MIME database, icon themes, fonts,
# D-Bus service files, GSettings schemas, X11 data), each linked into a folder of its own, so that
# the host's applications (a browser installed as the default handler of https: among them) stay out.
SHARED_DATA = ("mime", "icons", "pixmaps", "themes", "fonts", "dbus-1", "glib-2.0", "X11")
BROWSER_ENTRY = "tams-test-browser.desktop"
BROWSER_SCHEMES = ("x-scheme-handler/http", "x-scheme-handler/https")
RECORDING_BROWSER = '#!/bin/sh\nprintf "%%s\\n" "$*" >> %s\n'


class PrivateDesktop:
    """Private XDG folders for a test's desktop under `root`: XDG_DATA_HOME (root/xdg-data, its
    applications/ holding the recording browser's entry), XDG_CONFIG_HOME (`config_home`, its
    mimeapps.list naming that entry the default for http: and https:) and XDG_DATA_DIRS (only the
    SHARED_DATA of the host). The recorder (root/browser, also BROWSER) appends each URL it is
    handed as a line of root/browser.log, whichever way xdg-open reaches it.

        desk = PrivateDesktop(root, os.path.join(home, ".config"))
        env.update(desk.env)
        desk.register("dev.tamsider.app.desktop", text, ["x-scheme-handler/tamsider"])
        desk.opened()                     # the URLs the browser was handed
    """

    def __init__(self, root, config_home):
        self.data = os.path.join(root, "xdg-data")
        self.shared = os.path.join(root, "xdg-shared")
        self.config = config_home
        self.browser = os.path.join(root, "browser")
        self.browser_log = os.path.join(root, "browser.log")
        for d in (os.path.join(self.data, "applications"), self.shared, self.config):
            os.makedirs(d, exist_ok=True)
        self.share(*SHARED_DATA)
        with open(self.browser, "w") as f:
            f.write(RECORDING_BROWSER % self.browser_log)
        os.chmod(self.browser, 0o755)
        self.defaults = {}
        self.register(BROWSER_ENTRY, "[Desktop Entry]\nType=Application\nName=Recording browser\n"
                      "Exec=%s %%u\nMimeType=%s;\n" % (self.browser, ";".join(BROWSER_SCHEMES)),
                      BROWSER_SCHEMES)
        self.env = {"XDG_DATA_HOME": self.data, "XDG_CONFIG_HOME": self.config,
                    "XDG_DATA_DIRS": self.shared, "BROWSER": self.browser}

    def share(self, *names):
        """More of the host's shared data in XDG_DATA_DIRS (a panel's plugins, say)."""
        for name in names:
            src = os.path.join("/usr/share", name)
            dst = os.path.join(self.shared, name)
            if os.path.isdir(src) and not os.path.lexists(dst):
                os.symlink(src, dst)

    def register(self, entry, text, types):
        """Installs the desktop entry `entry` and makes it the default handler of `types`."""
        with open(os.path.join(self.data, "applications", entry), "w") as f:
            f.write(text)
        for t in types:
            self.defaults[t] = entry
        # Read where xdg-mime looks first; `xdg-mime default` would edit the same file.
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for t, e in sorted(self.defaults.items()):
                f.write("%s=%s\n" % (t, e))

    def opened(self):
        """The URLs handed to the browser so far, one per call."""
        try:
            with open(self.browser_log) as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []


def without_desktop_session(env):
    """`env` without the variables by which xdg-open picks a desktop's own opener."""
    return {k: v for k, v in env.items()
            if k not in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "XDG_SESSION_DESKTOP",
                         "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                         "MATE_DESKTOP_SESSION_ID", "LXQT_SESSION_CONFIG")}


class Rig:
    def __init__(self, build_dir, source_dir, kubeconfig=None, extra_env=None, login_bin=True):
        if in_sudo_group():
            raise RuntimeError("the rig's user must not be in the sudo group")
        self.build = os.path.abspath(build_dir)
        self.source = os.path.abspath(source_dir)
        # Short paths: the service's unix sockets live under the home.
        self.root = tempfile.mkdtemp(prefix="tgui-", dir="/tmp")
        self.home = os.path.join(self.root, "h")
        self.bundle = os.path.join(self.root, "b")
        self.guest_dir = os.path.join(self.root, "g")
        self.record = os.path.join(self.root, "record.jsonl")
        self.ui_events = os.path.join(self.root, "ui-events.jsonl")
        self.xbin_log = os.path.join(self.root, "xbin.jsonl")
        for d in (self.home, os.path.join(self.home, "bin"), os.path.join(self.root, "tmp"),
                  self.guest_dir, os.path.join(self.root, "gstate")):
            os.makedirs(d)
        self.run_dir = os.path.join(self.home, ".tamsider", "run")
        self.log_dir = os.path.join(self.home, ".tamsider", "log")
        self.mm = None
        self.engine = None
        self.engine_socket = None
        self.busybox_tar = None
        self.reporter = None
        self.pids = []
        self.probes = []
        if login_bin:
            self._make_home()
        self._make_bundle()
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("TAMS_") or k == "TAMS_GUI_RIG_BUS"}
        self.env.update({
            "HOME": self.home,
            "TMPDIR": os.path.join(self.root, "tmp"),
            "SHELL": "/bin/bash",
            "TAMS_TEST_GUEST_DIR": self.guest_dir,
            "TAMS_TEST_UI_EVENTS": self.ui_events,
            "TAMS_TEST_NO_FIXED_TCP_FORWARDS": "1",
            "PATH": "/usr/local/bin:/usr/bin:/bin",
        })
        # Private desktop folders: the host's default handlers never see the test's URLs.
        self.desktop = PrivateDesktop(self.root, os.path.join(self.home, ".config"))
        self.browser_log = self.desktop.browser_log
        self.env = without_desktop_session(self.env)
        self.env.update(self.desktop.env)
        if kubeconfig:
            self.env["TAMS_TEST_K8S_KUBECONFIG"] = kubeconfig
        if extra_env:
            self.env.update(extra_env)

    # --- set-up

    def register_app(self):
        """The bundle's application as the desktop's handler of tamsider: URLs (the packaged
        desktop entry, pointing at the bundle)."""
        with open(os.path.join(self.source, "packaging", "dev.tamsider.app.desktop")) as f:
            entry = f.read().replace("/opt/tamsider/bin/tamsider",
                                     os.path.join(self.bundle, "tamsider"))
        self.desktop.register("dev.tamsider.app.desktop", entry, ["x-scheme-handler/tamsider"])

    def _make_home(self):
        # A bash login whose PATH holds ~/bin: the tool links need no profile change.
        with open(os.path.join(self.home, ".profile"), "w") as f:
            f.write('PATH="$HOME/bin:$PATH"\n')

    def login_path(self):
        out = subprocess.run(["/bin/bash", "-l", "-c", 'printf %s "$PATH"'],
                             env={"HOME": self.home, "PATH": "/usr/bin:/bin", "USER": "rig"},
                             capture_output=True, text=True, timeout=20)
        return out.stdout.split(":")

    def _copy(self, src, dst):
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)

    def _make_bundle(self):
        b = self.bundle
        app = os.path.join(self.build, "bin", "tamsider")
        if os.path.exists(app):
            self._copy(app, os.path.join(b, "tamsider"))
        self._copy(os.path.join(self.build, "tests", "bin", "vodu_testd"), os.path.join(b, "vodu"))
        tamsctl = os.path.join(self.build, "bin", "tamsctl")
        self._copy(tamsctl, os.path.join(b, "bin", "tamsctl"))
        self._copy(tamsctl, os.path.join(b, "bin", "tams"))
        helper = os.path.join(self.build, "bin", "Tamsider Helper (UI)")
        if os.path.exists(helper):
            self._copy(helper, os.path.join(b, "Tamsider Helper (UI)"))
        xbin = os.path.join(b, "xbin")
        os.makedirs(xbin)
        for name in ("docker", "docker-compose", "kubectl"):
            real = shutil.which(name, path="/usr/bin:/bin")
            # Debian's docker-compose 1.29 cannot act on a project by name: it only records.
            tail = 'exec %s "$@"' % real if real and name != "docker-compose" else "exit 0"
            path = os.path.join(xbin, name)
            with open(path, "w") as f:
                f.write(RECORDING_TOOL % {"log": self.xbin_log, "name": name, "tail": tail})
            os.chmod(path, 0o755)

    def start_guest(self):
        """The machine-manager stand-in on the double guest's port 8000."""
        if self.mm is not None:
            return
        sock = os.path.join(self.guest_dir, "port-8000.sock")
        self._mm_log = open(os.path.join(self.root, "mm.log"), "w")
        self.mm = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(self.source, "assets", "guest", "machinemgr.py"),
             "--rpc-socket", sock, "--ssh-port", "0", "--simulated-engine",
             "--state", os.path.join(self.root, "gstate"), "--record", self.record,
             "--ui-socket", os.path.join(self.guest_dir, "hcontrol-ui.sock")],
            env=dict(self.env, TAMS_CONSOLE=os.path.join(self.root, "guest-console.log")),
            stdout=subprocess.DEVNULL, stderr=self._mm_log)
        if not wait_until(lambda: os.path.exists(sock), 20):
            raise RuntimeError("machine manager did not start")

    def start_engine(self):
        """tests/dockerd's engine in a network namespace of its own (bridge, iptables, IPv6),
        its socket linked as the double guest's port 2375. False when it cannot run here."""
        if self.engine is not None:
            return True
        self.engine = subprocess.Popen(
            [os.path.join(self.build, "tests", "bin", "rig_dockerd")], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        info = {}
        for line in self.engine.stdout:
            key, _, value = line.strip().partition("=")
            info[key] = value
            if key == "busybox" or key.startswith("SKIP"):
                break
        if "socket" not in info:
            self.engine.wait(30)
            self.engine = None
            self.skip_reason = " ".join(info) or "engine did not start"
            return False
        self.engine_socket = info["socket"]
        self.busybox_tar = info.get("busybox") or None
        os.symlink(self.engine_socket, os.path.join(self.guest_dir, "port-2375.sock"))
        return True

    def report_engine(self):
        """Relays the engine's lists as the guest's Docker reporter does (EngineReporter)."""
        if self.reporter is None:
            self.reporter = EngineReporter(self)
        return self.reporter

    # --- the service

    def spawn_daemon(self):
        """`vodu spawn-daemon` of the bundle, as the application starts the service: its pid."""
        out = subprocess.run([os.path.join(self.bundle, "vodu"), "spawn-daemon"], env=self.env,
                             capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise RuntimeError("spawn-daemon: %d %s" % (out.returncode, out.stdout + out.stderr))
        pid = int(out.stdout.strip())
        self.pids.append(pid)
        return pid

    def tamsctl(self, *args, timeout=60):
        # The tool finds the service through TAMS_VODU_EXE, as in the command-line tests.
        return subprocess.run([os.path.join(self.bundle, "bin", "tamsctl")] + list(args),
                              env=dict(self.env, TAMS_VODU_EXE=os.path.join(self.bundle, "vodu")), capture_output=True, text=True, timeout=timeout)

    def call(self, method, params=None, sock="vmcontrol.sock", timeout=30):
        """One JSON-RPC call; returns the decoded answer object."""
        req = {"jsonrpc": "2.0", "id": 1, "method": method}
        if params is not None:
            req["params"] = params
        c = UnixHTTPConnection(os.path.join(self.run_dir, sock), timeout)
        try:
            c.request("POST", "/", json.dumps(req), {"Content-Type": "application/json"})
            r = c.getresponse()
            return json.loads(r.read() or b"null")
        finally:
            c.close()

    def wait_control(self, limit=30):
        path = os.path.join(self.run_dir, "vmcontrol.sock")

        def up():
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                s.close()
                return True
            except OSError:
                return False
        return wait_until(up, limit)

    def ui_event_lines(self):
        try:
            with open(self.ui_events) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def recorded_bodies(self):
        try:
            with open(self.record) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def log_text(self):
        try:
            with open(os.path.join(self.log_dir, "vodu.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start_probe(self):
        """The view model run headless on the real pieces (app_state_probe): a Probe."""
        p = Probe(self)
        self.probes.append(p)
        return p

    # --- tear-down

    def alive(self, pid):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().split(")")[-1].split()[0] != "Z"
        except OSError:
            return False

    def services(self):
        """The ids of every service process run from this rig's bundle, whether or not the test
        collected them (a service that the application spawned and a test left behind)."""
        own = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % name)
            except OSError:
                continue
            if exe.startswith(self.root + "/") and os.path.basename(exe) == "vodu":
                own.append(int(name))
        return own

    def close(self):
        if self.reporter is not None:
            self.reporter.close()
            self.reporter = None
        for p in self.probes:
            p.close()
        self.pids = sorted(set(self.pids) | set(self.services()))
        if any(self.alive(p) for p in self.pids):
            try:
                self.tamsctl("stop", timeout=30)
            except subprocess.TimeoutExpired:
                pass
        for pid in self.pids:
            if not wait_until(lambda: not self.alive(pid), 10):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.mm is not None:
            self.mm.terminate()
            try:
                self.mm.wait(10)
            except subprocess.TimeoutExpired:
                self.mm.kill()
                self.mm.wait()
            self.mm = None
            self._mm_log.close()
        if self.engine is not None:
            self.engine.stdin.close()  # it stops its engine and ends
            try:
                self.engine.wait(40)
            except subprocess.TimeoutExpired:
                self.engine.terminate()
                self.engine.wait(30)
            self.engine.stdout.close()
            self.engine = None
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
