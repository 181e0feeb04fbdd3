"""The real tamsctl (also as `tams`) at a terminal and in scripts, against the real service entry
linked with its test doubles (vodu_testd) and the guest's machine-manager stand-in on the double
guest's port 8000. The terminal is a tmux pane: keys are sent to it, the screen is read back, and
everything the tool wrote is recorded through pipe-pane (spinner frames a later redraw erased).

    cli_terminal_test.py TAMSCTL VODU_TESTD MACHINEMGR_PY
"""

import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

TAMSCTL = VODU_TESTD = MACHINEMGR = None


def wait_until(pred, limit=20.0, step=0.05):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def lock_holder(path):
    """The process id holding a write lock on `path`, 0 when none."""
    try:
        fd = os.open(path, os.O_RDWR)
    except OSError:
        return 0
    try:
        req = struct.pack("@hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        res = fcntl.fcntl(fd, fcntl.F_GETLK, req)
        ltype, _, _, _, pid = struct.unpack("@hhqqi", res)
        return 0 if ltype == fcntl.F_UNLCK else pid
    finally:
        os.close(fd)


class Rig:
    """A home directory with its own service, machine manager and tmux server."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="tcli-")
        for d in ("g", "bin", "tmp", "state"):
            os.makedirs(os.path.join(self.home, d))
        self.bin = os.path.join(self.home, "bin")
        # The service executable is a copy, so a test may give it a new modification time.
        self.vodu = os.path.join(self.bin, "vodu")
        shutil.copy2(VODU_TESTD, self.vodu)
        for name in ("tams", "tamsctl", "uname"):
            os.symlink(TAMSCTL, os.path.join(self.bin, name))
        self.env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "TMUX")}
        self.env.update({
            "HOME": self.home,
            "TMPDIR": os.path.join(self.home, "tmp"),
            "TAMS_TEST_GUEST_DIR": os.path.join(self.home, "g"),
            "TAMS_TEST_UI_EVENTS": os.path.join(self.home, "ui-events"),
            "TAMS_VODU_EXE": self.vodu,
            "TAMS_TEST_NO_FIXED_TCP_FORWARDS": "1",
            "PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "TERM": "xterm-256color",
            "HISTFILE": "/dev/null",
        })
        self.run_dir = os.path.join(self.home, ".tamsider", "run")
        self.mm = None
        self.tmux_sock = os.path.join(self.home, "tmux.sock")
        self.rec = os.path.join(self.home, "pane.rec")
        self.tmux("new-session", "-d", "-x", "120", "-y", "40", "-s", "t", "-c", self.home,
                  "bash --norc --noprofile")
        self.tmux("pipe-pane", "-t", "t", "cat >> " + self.rec)
        self.sh("PS1='$ '; clear")

    # --- processes

    def start_mm(self):
        if self.mm is None:
            self.mm = subprocess.Popen(
                ["/usr/bin/python3", MACHINEMGR, "--rpc-socket",
                 os.path.join(self.home, "g", "port-8000.sock"), "--ssh-port", "0",
                 "--state", os.path.join(self.home, "state"), "--simulated-engine"],
                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: os.path.exists(os.path.join(self.home, "g", "port-8000.sock")))

    def stop_mm(self):
        if self.mm is not None:
            self.mm.terminate()
            self.mm.wait()
            self.mm = None
            try:
                os.unlink(os.path.join(self.home, "g", "port-8000.sock"))
            except FileNotFoundError:
                pass

    def service_pid(self):
        return lock_holder(os.path.join(self.home, "tmp", "tamsider-vodu.lock"))

    def stop_service(self):
        self.cli(["tamsctl", "stop"])
        wait_until(lambda: self.service_pid() == 0, 10)
        pid = self.service_pid()
        if pid > 0:
            os.kill(pid, signal.SIGKILL)

    def close(self):
        self.stop_service()
        self.stop_mm()
        subprocess.run(["tmux", "-S", self.tmux_sock, "kill-server"], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.home, ignore_errors=True)

    def cli(self, argv, stdin=b""):
        """Runs the tool outside the terminal: (status, stdout, stderr)."""
        p = subprocess.run([os.path.join(self.bin, argv[0])] + argv[1:], input=stdin,
                           capture_output=True, env=self.env, cwd=self.home, timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    # --- the terminal

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.tmux_sock] + list(args), env=self.env,
                              capture_output=True, check=True).stdout.decode()

    def screen(self, escapes=False):
        return self.tmux("capture-pane", "-p", "-t", "t", *(["-e"] if escapes else []))

    def recorded(self):
        with open(self.rec, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def sh(self, line):
        self.tmux("send-keys", "-t", "t", "-l", line)
        self.tmux("send-keys", "-t", "t", "Enter")

    def run(self, line, limit=40):
        """Types `line` at the shell, waits for it to end, returns (status, screen)."""
        self.tmux("send-keys", "-t", "t", "clear", "Enter")
        wait_until(lambda: self.screen().strip() == "$", 5)
        self.sh(line + "; echo STATUS=$?")
        text = wait_until(lambda: re.search(r"STATUS=(\d+)", self.screen()), limit)
        assert text, "no status after %r: %s" % (line, self.screen())
        return int(text.group(1)), self.screen()

    def wait_screen(self, needle, limit=20):
        return wait_until(lambda: needle in self.screen(), limit)


class TerminalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = Rig()
        cls.rig.start_mm()

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def setUp(self):
        self.rig.start_mm()

    def test_list_header_on_a_terminal_and_none_in_a_file(self):
        r = self.rig
        self.assertEqual(r.cli(["tams", "create", "debian"])[0], 0)
        r.stop_service()  # the next command starts it again, behind its spinner
        status, screen = r.run("tams list > list.txt")
        self.assertEqual(status, 0, screen)
        with open(os.path.join(r.home, "list.txt")) as f:
            text = f.read()
        self.assertRegex(text, r"(?m)^debian +running +debian +trixie +amd64$")
        self.assertNotIn("NAME", text)
        self.assertNotIn("\x1b", text)
        for frame in "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏":
            self.assertNotIn(frame, text)
        status, screen = r.run("tams list")
        self.assertEqual(status, 0)
        self.assertRegex(screen, r"\$ tams list; echo STATUS=\$\?\nNAME +STATE +DISTRO +VERSION "
                                 r"+ARCH\n---- +----- +------ +------- +----\n")
        self.assertRegex(screen, r"(?m)^debian +running +debian +trixie +amd64$")

    def test_delete_confirmation(self):
        r = self.rig
        for name in ("keep", "gone"):
            self.assertEqual(r.cli(["tams", "create", "debian", name])[0], 0)
        r.tmux("send-keys", "-t", "t", "clear", "Enter")
        r.sh("tams delete keep; echo STATUS=$?")
        self.assertTrue(r.wait_screen("Continue [y/N]?"), r.screen())
        r.tmux("send-keys", "-t", "t", "Enter")
        self.assertTrue(r.wait_screen("STATUS="), r.screen())
        screen = r.screen()
        self.assertIn("  keep\n", screen)
        self.assertIn("Aborted\nSTATUS=1", screen)
        r.tmux("send-keys", "-t", "t", "clear", "Enter")
        r.sh("tams delete gone; echo STATUS=$?")
        self.assertTrue(r.wait_screen("Continue [y/N]?"))
        red = r.screen(escapes=True)
        self.assertRegex(red, r"\x1b\[31mWARNING: This will PERMANENTLY DELETE ALL DATA in the "
                              r"following machines:")
        r.tmux("send-keys", "-t", "t", "-l", "YES")
        r.tmux("send-keys", "-t", "t", "Enter")
        self.assertTrue(r.wait_screen("STATUS=0"), r.screen())
        status, names, _ = r.cli(["tams", "list", "-q"])
        self.assertIn("keep\n", names)
        self.assertNotIn("gone", names)

    def test_ctrl_c_while_starting(self):
        r = self.rig
        r.stop_mm()  # the machine manager never answers: "Starting machine" lasts
        r.stop_service()
        r.tmux("send-keys", "-t", "t", "clear", "Enter")
        mark = len(r.recorded())
        r.sh("tams list")
        self.assertTrue(r.wait_screen("Starting machine"), r.screen())
        time.sleep(0.3)
        r.tmux("send-keys", "-t", "t", "C-c")
        # The shell abandons a command list whose command died of SIGINT: ask it afterwards.
        self.assertTrue(wait_until(lambda: r.screen().rstrip().endswith("$")), r.screen())
        r.sh("echo STATUS=$?")
        self.assertTrue(r.wait_screen("STATUS="), r.screen())
        screen = r.screen(escapes=True)
        self.assertIn("STATUS=130", screen)
        self.assertRegex(screen, r"\x1b\[31mCanceled")
        self.assertNotIn("Starting machine", r.screen())  # the spinner line is gone
        frames = r.recorded()[mark:]
        self.assertIn("⠋", frames)
        self.assertIn("\x1b[?25h", frames)  # the cursor is shown again

    def test_error_colours(self):
        r = self.rig
        status, _ = r.run("tams rename nothing x")
        self.assertEqual(status, 1)
        self.assertRegex(r.screen(escapes=True), r"\x1b\[31m\[-32098\] machine not found: nothing")
        for line in ("NO_COLOR=1 tams rename nothing x", "tams rename nothing x > out.txt",
                     "TERM=dumb tams rename nothing x"):
            status, _ = r.run(line)
            self.assertEqual(status, 1)
            screen = r.screen(escapes=True)
            self.assertIn("machine not found: nothing", screen)
            self.assertNotIn("\x1b[31m", screen, line)

    def test_stale_service_is_replaced(self):
        r = self.rig
        self.assertEqual(r.cli(["tams", "list"])[0], 0)
        old_pid = r.service_pid()
        self.assertGreater(old_pid, 0)
        with open(os.path.join(r.run_dir, "vodu.version")) as f:
            old_id = f.read()
        t = os.stat(r.vodu).st_mtime + 60
        os.utime(r.vodu, (t, t))
        new_id = str(int(t / 5 + 0.5))
        self.assertNotEqual(new_id, old_id)
        mark = len(r.recorded())
        status, _ = r.run("tams list")
        self.assertEqual(status, 0)
        self.assertIn("Updating machine", r.recorded()[mark:])
        with open(os.path.join(r.run_dir, "vodu.version")) as f:
            self.assertEqual(f.read(), new_id)
        self.assertNotEqual(r.service_pid(), old_pid)
        # Current now: no second replacement.
        mark = len(r.recorded())
        self.assertEqual(r.run("tams list")[0], 0)
        self.assertNotIn("Updating machine", r.recorded()[mark:])

    def test_update_notice(self):
        r = self.rig
        self.assertEqual(r.cli(["tams", "list"])[0], 0)
        marker = os.path.join(r.run_dir, ".update-pending")
        open(marker, "w").close()
        try:
            status, screen = r.run("tams list")
            self.assertEqual(status, 0)
            lines = [x for x in screen.splitlines() if "│" in x or "╭" in x or "╰" in x]
            self.assertEqual(len(lines), 8, screen)
            for line in lines:
                self.assertEqual(len(line.rstrip()), 4 + 1 + 55 + 1, line)
            self.assertIn("Tamsider update available!", screen)
            self.assertIn('Run "tams update" to update.', screen)
            # Standard error redirected: no notice.
            status, _ = r.run("tams list 2> err.txt")
            with open(os.path.join(r.home, "err.txt")) as f:
                self.assertEqual(f.read(), "")
        finally:
            os.unlink(marker)

    def test_status_codes(self):
        r = self.rig
        r.stop_service()
        self.assertEqual(r.cli(["tams", "status"])[:2], (1, "Stopped\n"))
        self.assertEqual(r.service_pid(), 0, "status must not start the service")
        self.assertEqual(r.cli(["tams", "start"])[0], 0)
        self.assertEqual(r.cli(["tams", "status"])[:2], (0, "Running\n"))
        r.stop_mm()
        self.assertEqual(r.cli(["tams", "status"])[:2], (2, "Starting\n"))


class CommandLineTest(unittest.TestCase):
    """Output and status of the tool for the entry's edge cases, outside a terminal."""

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig()
        cls.rig.start_mm()

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def test_entry_table(self):
        run_usage = "Usage:\n  tams run [flags] -- [COMMAND] [ARGS]..."
        cases = [
            # argv, status, stdout contains, stderr contains
            (["tamsctl"], 0, "Available Commands:", ""),
            (["tams", "-h"], 0, "can be used in 3 ways", ""),
            (["tams", "--help"], 0, "can be used in 3 ways", ""),
            (["tams", "-help"], 0, "can be used in 3 ways", ""),
            (["tams", "help", "me"], 0, "can be used in 3 ways", ""),
            (["tamsctl", "help", "list"], 0, "List machines and their respective status.", ""),
            (["tams", "--foo"], 1, "", "Error: unknown flag --foo\n" + run_usage),
            (["tams", "-m"], 1, "", "Error: missing value for flag -m\n" + run_usage),
            (["tamsctl", "info"], 1, "",
             "Error: accepts 1 arg(s), received 0\nUsage:\n  tams info [ID/NAME] [flags]"),
            (["tamsctl", "frob"], 1, "",
             "Error: unknown command \"frob\" for \"tams\"\nRun 'tams --help' for usage.\n"),
            (["tams", "completion", "zsh"], 0, "#compdef tams", ""),
            (["tamsctl", "run", "--help"], 0, "Run a command on Linux.", ""),
            (["tams", "create", "foo"], 1, "", "Error: invalid distro: foo\n"),
            (["tams", "create", "-a", "arm64", "ubuntu"], 1, "",
             "Error: invalid architecture: arm64\n"),
            (["tams", "delete"], 1, "", "Error: no machines specified\n"),
            (["tams", "config", "set", "foo", "1"], 1, "", "Unknown configuration key: foo\n"),
            (["tams", "config", "set", "cpu", "0"], 1, "", "CPU limit must be at least 1\n"),
            (["tams", "config", "set", "rosetta", "yes"], 1, "",
             'strconv.ParseBool: parsing "yes": invalid syntax\n'),
            (["tams", "config", "set", "docker.set_context", "false"], 0, "", ""),
            (["tams", "config", "set", "memory_mib", "1048576"], 0, "",
             'Restart Tamsider with "tams stop" to apply changes.\n'),
            (["tams", "config", "show"], 0, "memory_mib: 1048576\n", ""),
            (["tams", "reset"], 1, "", "Are you sure you want to continue [y/N]? EOF\n"),
            (["tams", "version"], 0, "Version: ", ""),
            (["tams", "rename", "nothing", "x"], 1, "", "machine not found: nothing"),
        ]
        for argv, status, out, err in cases:
            with self.subTest(argv=argv):
                got_status, got_out, got_err = self.rig.cli(argv)
                self.assertEqual(got_status, status, (got_out, got_err))
                self.assertIn(out, got_out)
                self.assertIn(err, got_err)
                # Output to a file: no colour codes, also on standard error.
                self.assertNotIn("\x1b", got_out + got_err)

    def test_reset(self):
        r = self.rig
        # Running: the service erases its data and exits; the cut-off reply is success.
        self.assertEqual(r.cli(["tams", "start"])[0], 0)
        self.assertEqual(r.cli(["tams", "reset", "-y"])[0], 0)
        self.assertTrue(wait_until(lambda: r.service_pid() == 0, 10))
        # Stopped: only the service's own images go; anything else in the folder stays.
        data = os.path.join(r.home, ".tamsider", "data")
        os.makedirs(data, exist_ok=True)
        for name in ("data.img", "swap.img", "notes.txt"):
            with open(os.path.join(data, name), "w") as f:
                f.write(name)
        status, _, err = r.cli(["tams", "reset"], stdin=b"y\n")
        self.assertEqual(status, 0, err)
        self.assertIn("Are you sure you want to continue [y/N]? ", err)
        self.assertEqual(sorted(os.listdir(data)), ["notes.txt"])
        self.assertEqual(r.service_pid(), 0)
        for answer, err_text in ((b"no\n", "Aborted\n"), (b"\n", "unexpected newline\n"),
                                 (b"y y\n", "expected newline\n")):
            with open(os.path.join(data, "data.img"), "w") as f:
                f.write("x")
            status, _, err = r.cli(["tams", "reset"], stdin=answer)
            self.assertEqual((status, err.endswith(err_text)), (1, True), err)
            self.assertIn("data.img", os.listdir(data))

    def test_config_docker(self):
        r = self.rig
        cfg = os.path.join(r.home, ".tamsider", "config", "docker.json")
        editor = os.path.join(r.home, "editor.sh")
        with open(editor, "w") as f:
            f.write('#!/bin/sh\necho "$@" > "%s/editor.args"\n'
                    'if [ "$1" = change ]; then echo \'{"debug": true}\' > "$2"; fi\n' % r.home)
        os.chmod(editor, 0o755)
        try:
            os.unlink(cfg)
        except FileNotFoundError:
            pass
        r.env["EDITOR"] = editor + " keep"
        try:
            status, _, err = r.cli(["tams", "config", "docker"])
            self.assertEqual(status, 1)
            self.assertIn("docker.json", err)  # nothing to edit yet
            os.makedirs(os.path.dirname(cfg), exist_ok=True)
            with open(cfg, "w") as f:
                f.write("{}\n")
            self.assertEqual(r.cli(["tams", "config", "docker"])[0], 0)
            with open(os.path.join(r.home, "editor.args")) as f:
                self.assertEqual(f.read(), "keep %s\n" % cfg)
            r.env["EDITOR"] = editor + " change"
            self.assertEqual(r.cli(["tams", "start"])[0], 0)
            self.assertEqual(r.cli(["tams", "config", "docker"])[0], 0)
            with open(cfg) as f:
                self.assertEqual(f.read(), '{"debug": true}\n')
            r.env["EDITOR"] = "false"
            self.assertEqual(r.cli(["tams", "config", "docker"])[0], 1)
        finally:
            del r.env["EDITOR"]

    def test_machine_commands(self):
        r = self.rig
        self.assertEqual(r.cli(["tams", "create", "debian:bookworm", "dev"])[0], 0)
        self.assertEqual(r.cli(["tams", "create", "debian:", "empty"])[0], 0)
        # What this build does not make is refused before the machine manager is asked.
        self.assertEqual(r.cli(["tams", "create", "arch:current", "nope"]),
                         (1, "", "not available in this build: archlinux:current (the guest "
                          "makes debian:bookworm, debian:trixie)\n"))
        _, out, _ = r.cli(["tams", "list", "-f", "json"])
        self.assertIn('"name": "dev"', out)
        self.assertNotIn('"name": "nope"', out)
        self.assertIn('"version": "bookworm"', out)
        self.assertRegex(out, r'"name": "empty",\n    "image": \{\n      "distro": "debian",\n'
                              r'      "version": ""')
        self.assertEqual(r.cli(["tams", "list", "-q", "-f", "json"])[1], "dev\nempty\n")
        self.assertEqual(r.cli(["tams", "stop", "dev"])[0], 0)
        self.assertEqual(r.cli(["tams", "list", "-r", "-q"])[1], "empty\n")
        _, out, _ = r.cli(["tams", "info", "dev"])
        self.assertIn("Name: dev\nState: stopped\n\nDistro: debian\nVersion: bookworm\n", out)
        self.assertEqual(r.cli(["tams", "info", "docker"])[1].endswith("\nMachine is built-in.\n"),
                         True)
        self.assertEqual(r.cli(["tams", "default", "dev", "-u", "root"])[0], 0)
        self.assertEqual(r.cli(["tams", "default"])[1], "root@dev\n")
        self.assertEqual(r.cli(["tams", "default", "empty"])[0], 0)
        self.assertEqual(r.cli(["tams", "default"])[1], "empty\n")
        self.assertEqual(r.cli(["tams", "rename", "empty", "full"])[0], 0)
        status, out, _ = r.cli(["tams", "logs", "--all", "full"])
        self.assertEqual(status, 0)
        self.assertIn("Runtime:\n", out)
        self.assertIn("renamed from empty to full", out)
        self.assertIn("\n\n\n\nConsole:\n", out)
        self.assertEqual(r.cli(["tams", "delete", "-f", "--all"])[0], 0)
        self.assertEqual(r.cli(["tams", "list", "-f", "json"])[1], "[]\n")
        # With no machine at all, a session prints how to make one.
        status, _, err = r.cli(["tams", "ls"])
        self.assertEqual(status, 1)
        self.assertIn("To create a Linux machine:\n    tams create debian\n", err)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    TAMSCTL, VODU_TESTD, MACHINEMGR = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    if shutil.which("tmux") is None:
        print("SKIP: tmux is not installed")
        sys.exit(77)
    unittest.main()
