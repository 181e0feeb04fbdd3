"""The real `tamsider` and its service as an unprivileged member of `sudo`, against the real
privileged helper as root: the service's host setup asks for admin links, the application's
admin step installs, updates and asks the helper, and what the user sees of it.

Everything runs in private mount and network namespaces of the test's own (the script re-runs
itself under `unshare` when it is not in one): tmpfs over /usr/local/bin, /run, /opt and
/etc/systemd/system, an /etc/passwd with the test user bound over the real one, and recorders
bound over /usr/bin/systemctl (`is-enabled` answers whether the helper is installed) and
/usr/bin/pkexec (exits with the status the test asks for; for 0 the test installs the helper as
the real installer would). The test's build is copied root-owned to /opt/tamsider/bin as an
installation (the service is the test service on the rig's double guest, with the guest's
machine-manager stand-in); the helper beside `tamsider` is the build's signed helper, and the
one installed under /opt/tamsider/libexec is the same file, so the update step finds it equal.
The installed helper listens under `systemd-socket-activate --seqpacket`, started again after
each idle exit as systemd's socket unit would. The user's processes (the session bus, Xvfb,
openbox, the stand-in, the application and the service it starts) run through
`setpriv --reuid --regid --groups=<sudo>`.

Launches, in order: the prompt dismissed (126) twice in two launches (the count 1, then 2 and
`setup.use_admin` off in the service's configuration, no alert either time); denied (127):
"Failed to do setup"; approved (0): the helper installed, the links made, the count 0; a
directory at /usr/local/bin/tamsctl, which the helper never replaces: "Failed to do setup"
with the helper's refusal, the directory left.

    admin_setup_test.py BUILD_DIR SOURCE_DIR
"""

import grp
import json
import os
import pwd
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from livewin import stop_process
from rig import PrivateDesktop, read_text, wait_until

SKIP = 77
BUILD = SOURCE = None
HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = ("Xvfb", "openbox", "xdotool", "xprop", "import", "setpriv", "dbus-run-session",
         "systemd-socket-activate", "unshare", "ip")
INSTALL = "/opt/tamsider"
BUNDLE = INSTALL + "/bin"
INSTALLED_HELPER = INSTALL + "/libexec/tamsider-privhelper"
SOCK = "/run/tamsider/privhelper.sock"
PKEXEC_CALL = "pkexec %s/tamsider-privhelper install" % BUNDLE


def pkexec_calls(calls):
    """The installs asked of pkexec: the helper's install with the prompt's reason after it."""
    return sum(1 for c in calls
               if c.startswith(PKEXEC_CALL + " ") and len(c) > len(PKEXEC_CALL) + 1)
IS_ENABLED_CALL = "systemctl is-enabled --quiet tamsider-privhelper.socket"
SETUP_FAILED = "Failed to do setup"


def free_uid():
    for uid in range(64200, 64300):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            try:
                grp.getgrgid(uid)
            except KeyError:
                return uid
    raise RuntimeError("no free uid")


class HelperUnit:
    """The helper's socket unit as systemd runs it: while the helper is installed (the
    recorder's `enabled` file), systemd-socket-activate listens on its socket and runs the
    installed helper at the first connection; after the helper's idle exit it listens again.
    Also the installer behind the pkexec recorder: a request file in `req` makes it install the
    bundled helper, serve it and answer."""

    def __init__(self, work, gid):
        self.work = work
        self.gid = gid
        self.enabled = os.path.join(work, "enabled")
        self.req = os.path.join(work, "req")
        self.log = open(os.path.join(work, "helper.log"), "a")
        self.proc = None
        self.installs = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def install(self):
        os.makedirs(os.path.dirname(INSTALLED_HELPER), exist_ok=True)
        tmp = INSTALLED_HELPER + ".new"
        shutil.copyfile(os.path.join(BUNDLE, "tamsider-privhelper"), tmp)
        os.chmod(tmp, 0o755)
        os.rename(tmp, INSTALLED_HELPER)
        open(self.enabled, "w").close()
        self._serve()

    def _serve(self):
        if self.proc is not None and self.proc.poll() is None:
            return
        try:
            os.unlink(SOCK)
        except FileNotFoundError:
            pass
        self.proc = subprocess.Popen(
            ["systemd-socket-activate", "--seqpacket", "-l", SOCK, INSTALLED_HELPER],
            stdout=self.log, stderr=self.log)
        wait_until(lambda: os.path.exists(SOCK), 10)
        # The socket unit's owner and mode, with the user's own group for the unit's group.
        os.chown(SOCK, 0, self.gid)
        os.chmod(SOCK, 0o660)

    def _run(self):
        while not self._stop.wait(0.02):
            ask = os.path.join(self.req, "install")
            if os.path.exists(ask):
                os.unlink(ask)
                self.installs += 1
                self.install()
                open(os.path.join(self.req, "installed"), "w").close()
            if os.path.exists(self.enabled):
                self._serve()

    def close(self):
        self._stop.set()
        self._thread.join(10)
        if self.proc is not None:
            stop_process(self.proc)
        self.log.close()


class AdminSetupTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.shots = os.path.join(BUILD, "screenshots")
        os.makedirs(self.shots, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="tadm-", dir="/tmp")
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.uid = free_uid()
        self.sudo = grp.getgrnam("sudo").gr_gid
        for d in ("/usr/local/bin", "/run", "/opt", "/etc/systemd/system"):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", d], check=True)
        os.makedirs("/run/tamsider")
        self.home = os.path.join(self.work, "h")
        with open("/etc/passwd") as f:
            passwd = f.read()
        pw = os.path.join(self.work, "passwd")
        with open(pw, "w") as f:
            f.write(passwd.rstrip("\n") + "\ntamsu:x:%d:%d:Tamsider test:%s:/bin/bash\n"
                    % (self.uid, self.uid, self.home))
        os.chmod(pw, 0o644)
        subprocess.run(["mount", "--bind", pw, "/etc/passwd"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        self.make_bundle()
        self.make_recorders()
        self.make_user()
        self.unit = HelperUnit(self.work, self.uid)
        self.addCleanup(self.unit.close)
        self.addCleanup(self.kill_user_processes)
        self.start_display()
        self.start_guest()

    # --- set-up

    def make_bundle(self):
        def copy(src, rel):
            dst = os.path.join(BUNDLE, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copyfile(src, dst)
            os.chmod(dst, 0o755 if not dst.endswith(".sig") else 0o644)
        b = os.path.join(BUILD, "bin")
        copy(os.path.join(b, "tamsider"), "tamsider")
        copy(os.path.join(BUILD, "tests", "bin", "vodu_testd"), "vodu")
        copy(os.path.join(b, "tamsider-privhelper"), "tamsider-privhelper")
        copy(os.path.join(b, "tamsider-privhelper.sig"), "tamsider-privhelper.sig")
        copy(os.path.join(b, "tamsctl"), "bin/tamsctl")
        copy(os.path.join(b, "tamsctl"), "bin/tams")
        if os.path.exists(os.path.join(b, "Tamsider Helper (UI)")):
            copy(os.path.join(b, "Tamsider Helper (UI)"), "Tamsider Helper (UI)")

    def make_recorders(self):
        w = self.work
        self.calls = os.path.join(w, "calls")
        open(self.calls, "w").close()
        os.chmod(self.calls, 0o666)
        self.status_file = os.path.join(w, "pkexec-status")
        req = os.path.join(w, "req")
        os.makedirs(req)
        os.chown(req, self.uid, self.uid)
        scripts = {
            "systemctl": '#!/bin/sh\necho "systemctl $*" >> %s\n[ "$1" = is-enabled ] || exit 0\n'
                         '[ -e %s/enabled ]\n' % (self.calls, w),
            # For 0 the root side installs the helper; the recorder waits for it, as pkexec
            # returns once the installer has.
            "pkexec": '#!/bin/sh\necho "pkexec $*" >> %s\nst=$(cat %s)\nif [ "$st" = 0 ]; then\n'
                      '  touch %s/install\n  for i in $(seq 200); do [ -e %s/installed ] && break;'
                      ' sleep 0.05; done\n  rm -f %s/installed\nfi\nexit $st\n'
                      % (self.calls, self.status_file, req, req, req),
        }
        for name, text in scripts.items():
            path = os.path.join(w, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
            subprocess.run(["mount", "--bind", path, "/usr/bin/" + name], check=True)

    def make_user(self):
        w = self.work
        self.guest_dir = os.path.join(w, "g")
        for d in (self.home, os.path.join(self.home, ".config", "dev.tamsider.app"),
                  os.path.join(w, "tmp"), os.path.join(w, "xdg"), self.guest_dir,
                  os.path.join(w, "gstate")):
            os.makedirs(d)
        os.chmod(os.path.join(w, "xdg"), 0o700)
        self.prefs = os.path.join(self.home, ".config", "dev.tamsider.app", "settings.json")
        with open(self.prefs, "w") as f:
            json.dump({"onboardingCompleted": True, "root_selectedTab": "cli"}, f)
        # Private desktop folders: the host's default handlers never see the test's URLs.
        desktop = PrivateDesktop(os.path.join(w, "desk"), os.path.join(self.home, ".config"))
        for d in (self.home, os.path.join(w, "tmp"), os.path.join(w, "xdg"), self.guest_dir,
                  os.path.join(w, "gstate"), os.path.join(w, "desk")):
            subprocess.run(["chown", "-R", "%d:%d" % (self.uid, self.uid), d], check=True)
        self.env = {
            "HOME": self.home, "USER": "tamsu", "LOGNAME": "tamsu", "SHELL": "/bin/bash",
            "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8",
            "TMPDIR": os.path.join(w, "tmp"), "XDG_RUNTIME_DIR": os.path.join(w, "xdg"),
            **desktop.env,
            "TAMS_TEST_GUEST_DIR": self.guest_dir,
            "TAMS_TEST_UI_EVENTS": os.path.join(w, "tmp", "ui-events.jsonl"),
            "TAMS_TEST_NO_FIXED_TCP_FORWARDS": "1",
        }
        self.gui_log = os.path.join(self.home, ".tamsider", "log", "gui.log")
        self.vmconfig = os.path.join(self.home, ".tamsider", "vmconfig.json")

    def as_user(self, argv):
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.uid,
                "--groups=%d" % self.sudo, "--"] + argv

    def user_popen(self, argv, out=None, **kw):
        return subprocess.Popen(self.as_user(argv), env=self.env, stdin=subprocess.DEVNULL,
                                stdout=out or subprocess.DEVNULL, stderr=out or subprocess.DEVNULL,
                                **kw)

    def start_display(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            self.as_user(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                          "-nolisten", "tcp"]), env=self.env, pass_fds=(w,),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            ready, _, _ = select.select([f], [], [], 30)
            number = f.readline().strip() if ready else ""
        self.assertTrue(number.isdigit(), "Xvfb did not start")
        self.env["DISPLAY"] = ":" + number
        self.addCleanup(stop_process, self.xvfb)
        self.wm = self.user_popen(["openbox"])
        self.addCleanup(stop_process, self.wm)

        def wm_ready():
            out = subprocess.run(self.as_user(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]),
                                 env=self.env, capture_output=True, text=True, timeout=10)
            return "window id" in out.stdout
        self.assertTrue(wait_until(wm_ready, 20, 0.1), "openbox did not take the screen")

    def start_guest(self):
        sock = os.path.join(self.guest_dir, "port-8000.sock")
        self.mm_log = open(os.path.join(self.work, "mm.log"), "w")
        self.addCleanup(self.mm_log.close)
        self.mm = self.user_popen(
            ["/usr/bin/python3", os.path.join(SOURCE, "assets", "guest", "machinemgr.py"),
             "--rpc-socket", sock, "--ssh-port", "0", "--simulated-engine",
             "--state", os.path.join(self.work, "gstate"),
             "--record", os.path.join(self.work, "tmp", "record.jsonl"),
             "--ui-socket", os.path.join(self.guest_dir, "hcontrol-ui.sock")],
            out=self.mm_log)
        self.addCleanup(stop_process, self.mm)
        self.assertTrue(wait_until(lambda: os.path.exists(sock), 20), "no machine manager")

    def user_pids(self):
        out = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if os.stat("/proc/" + name).st_uid == self.uid:
                    out.append(int(name))
            except OSError:
                continue
        return out

    def kill_user_processes(self):
        # Every process of the test's own user is one this test started (or theirs).
        for _ in range(3):
            pids = self.user_pids()
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
            time.sleep(0.2)

    # --- what the test looks at

    def read_calls(self):
        with open(self.calls) as f:
            return [line.rstrip("\n") for line in f]

    def dismiss_count(self):
        try:
            with open(self.prefs) as f:
                return json.load(f).get("admin_dismissCount", 0)
        except (OSError, ValueError):
            return None

    def use_admin(self):
        """setup.use_admin as the service's configuration file holds it (absent: true)."""
        try:
            with open(self.vmconfig) as f:
                return json.load(f).get("setup.use_admin", True)
        except FileNotFoundError:
            return True
        except ValueError:
            return None

    def log(self):
        return read_text(self.gui_log)

    def helper_log(self):
        with open(os.path.join(self.work, "helper.log"), errors="replace") as f:
            return f.read()[-3000:]

    def windows(self, title):
        out = subprocess.run(self.as_user(["xdotool", "search", "--onlyvisible", "--name",
                                           "^%s$" % title]),
                             env=self.env, capture_output=True, text=True, timeout=10)
        return out.stdout.split()

    def key(self, title, *keys):
        wid = wait_until(lambda: self.windows(title), 20)
        self.assertTrue(wid, "no window %r" % title)
        subprocess.run(self.as_user(["xdotool", "windowactivate", "--sync", wid[0], "key",
                                     "--delay", "80"] + list(keys)),
                       env=self.env, check=True, timeout=30)

    def shot(self, name):
        path = os.path.join(self.shots, name)
        subprocess.run(self.as_user(["import", "-window", "root", os.path.join(self.work, "tmp",
                                                                               name)]),
                       env=self.env, check=True, timeout=30)
        shutil.copyfile(os.path.join(self.work, "tmp", name), path)
        self.assertGreater(os.path.getsize(path), 1000)

    def services(self):
        out = []
        for pid in self.user_pids():
            try:
                if os.readlink("/proc/%d/exe" % pid) == BUNDLE + "/vodu":
                    out.append(pid)
            except OSError:
                continue
        return out

    # --- one launch

    def launch(self, n, pkexec_status):
        with open(self.status_file, "w") as f:
            f.write("%d\n" % pkexec_status)
        if os.path.exists(self.gui_log):
            os.remove(self.gui_log)  # the launch's own lines only
        self.calls_before = len(self.read_calls())
        self.app_out = os.path.join(self.work, "app-%d.out" % n)
        out = open(self.app_out, "w")
        self.addCleanup(out.close)
        p = self.user_popen(["dbus-run-session", "--", BUNDLE + "/tamsider"], out=out)
        self.addCleanup(stop_process, p)
        wait_until(lambda: "state: running" in self.log() or p.poll() is not None, 90)
        if "state: running" not in self.log():
            with open(self.app_out, errors="replace") as f:
                self.fail("launch %d: not running: %s\n%s" % (n, self.log()[-3000:],
                                                                f.read()[-3000:]))
        return p

    def new_calls(self):
        return self.read_calls()[self.calls_before:]

    def quit(self, p):
        for wid in self.windows(SETUP_FAILED):
            subprocess.run(self.as_user(["xdotool", "windowactivate", "--sync", wid, "key",
                                         "Return"]), env=self.env, timeout=30)
        self.assertTrue(wait_until(lambda: not self.windows(SETUP_FAILED), 10))
        self.key("Tamsider", "ctrl+q")
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            self.fail("still running after Ctrl+Q: %s" % self.log()[-3000:])
        # The quit stopped the service: the next launch's service sets up again.
        self.assertTrue(wait_until(lambda: not self.services(), 30), self.services())

    def no_setup_alert(self):
        # The admin step's end is in the log before any alert it would raise.
        time.sleep(1.0)
        self.assertEqual(self.windows(SETUP_FAILED), [], self.log()[-3000:])

    def setup_alert(self, n):
        got = wait_until(lambda: self.windows(SETUP_FAILED), 60, 0.2)
        self.assertTrue(got, "launch %d: no %r window: %s" % (n, SETUP_FAILED, self.log()[-3000:]))

    # --- the test

    def test_admin_links_as_sudo_member(self):
        self.assertEqual(os.listdir("/usr/local/bin"), [])

        # 1. Not installed; the prompt dismissed: counted, nothing shown, nothing linked.
        p = self.launch(1, 126)
        self.assertTrue(wait_until(lambda: self.dismiss_count() == 1, 60),
                        (self.dismiss_count(), self.new_calls(), self.log()[-3000:]))
        calls = self.new_calls()
        self.assertEqual(pkexec_calls(calls), 1, calls)
        self.assertIn(IS_ENABLED_CALL, calls)
        self.assertIn("installing privhelper", self.log())
        self.no_setup_alert()
        self.assertIs(self.use_admin(), True)
        self.assertEqual(os.listdir("/usr/local/bin"), [])
        self.quit(p)

        # 2. Dismissed in a second launch: the count 2 turns setup.use_admin off.
        p = self.launch(2, 126)
        self.assertTrue(wait_until(lambda: self.dismiss_count() == 2, 60),
                        (self.dismiss_count(), self.new_calls(), self.log()[-3000:]))
        self.assertTrue(wait_until(lambda: self.use_admin() is False, 30),
                        (self.use_admin(), self.log()[-3000:]))
        self.assertEqual(pkexec_calls(self.new_calls()), 1, self.new_calls())
        self.no_setup_alert()
        self.quit(p)

        # 3. Asked again (the setting back on, as the settings' admin switch does); denied.
        with open(self.vmconfig) as f:
            cfg = json.load(f)
        cfg["setup.use_admin"] = True
        with open(self.vmconfig, "w") as f:
            json.dump(cfg, f)
        p = self.launch(3, 127)
        self.setup_alert(3)
        self.assertEqual(pkexec_calls(self.new_calls()), 1, self.new_calls())
        self.assertEqual(self.dismiss_count(), 2)  # a denial is no dismissal
        self.assertIn('setupError(cause: "install privhelper: not authorized")', self.log())
        self.assertEqual(os.listdir("/usr/local/bin"), [])
        self.shot("admin-setup-denied.png")
        self.quit(p)

        # 4. Approved: installed through pkexec, the links made, the count back to 0.
        p = self.launch(4, 0)
        want = {"tamsctl": BUNDLE + "/bin/tamsctl", "tams": BUNDLE + "/bin/tams"}

        def links():
            got = {}
            for name in want:
                try:
                    got[name] = os.readlink("/usr/local/bin/" + name)
                except OSError:
                    pass
            return got == want
        self.assertTrue(wait_until(links, 60),
                        (os.listdir("/usr/local/bin"), self.log()[-3000:], self.helper_log()))
        self.assertEqual(self.unit.installs, 1)
        self.assertEqual(os.readlink("/run/docker.sock"),
                         os.path.join(self.home, ".tamsider", "run", "docker.sock"))
        self.assertTrue(wait_until(lambda: self.dismiss_count() == 0, 20), self.dismiss_count())
        self.assertEqual(pkexec_calls(self.new_calls()), 1, self.new_calls())
        self.no_setup_alert()
        self.quit(p)

        # 5. Installed, the same helper in the bundle; a directory where a link would go.
        os.unlink("/usr/local/bin/tamsctl")
        os.mkdir("/usr/local/bin/tamsctl")
        p = self.launch(5, 126)
        self.setup_alert(5)
        self.assertIn('setupError(cause: "pathNotAllowed")', self.log())
        self.assertTrue(os.path.isdir("/usr/local/bin/tamsctl"), "the directory was replaced")
        self.assertEqual(pkexec_calls(self.new_calls()), 0, self.new_calls())
        self.assertNotIn("updated privhelper", self.log())
        self.assertEqual(self.unit.installs, 1)
        self.shot("admin-setup-failed.png")
        self.quit(p)


def main():
    global BUILD, SOURCE
    if os.geteuid() != 0:
        print("SKIP: needs root")
        sys.exit(SKIP)
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        sys.exit(SKIP)
    if not (os.path.exists("/usr/bin/pkexec") and os.path.exists("/usr/bin/systemctl")):
        print("SKIP: no pkexec or systemctl to stand in for")
        sys.exit(SKIP)
    try:
        grp.getgrnam("sudo")
    except KeyError:
        print("SKIP: no sudo group")
        sys.exit(SKIP)
    BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if not os.path.exists(os.path.join(BUILD, "bin", "tamsider")):
        print("SKIP: tamsider not built (no Qt)")
        sys.exit(SKIP)
    # Everything below changes mounts: only in namespaces of our own. The first run notes its
    # mount namespace and runs again under unshare; the second checks it is in another one.
    outer = os.environ.get("TAMS_ADMIN_TEST_OUTER_NS")
    if not outer:
        os.execvpe("unshare", ["unshare", "-m", "-n", "--propagation", "private",
                               sys.executable] + sys.argv,
                   dict(os.environ, TAMS_ADMIN_TEST_OUTER_NS=os.readlink("/proc/self/ns/mnt")))
    if os.readlink("/proc/self/ns/mnt") == outer:
        print("FAIL: not in a private mount namespace")
        sys.exit(1)
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
