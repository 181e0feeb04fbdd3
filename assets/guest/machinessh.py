"""The machine manager's SSH server: shells and commands in Linux machines for the command-line
tool, on TCP 2222 in the guest (machinemgr.py starts it) or on a unix socket for tests.

    python3 machinessh.py --unix PATH [--record FILE] [--host-key FILE]
    python3 machinessh.py [--address ADDR] [--port 2222] [--record FILE] [--host-key FILE]
    python3 machinessh.py --authorized-keys FILE [--address ADDR] [--port 2223] ...

What the tool relies on, and this server does:
- "none" authentication; the user name is USER@MACHINE, where "[default]" is the machine's
  default user (the user this server runs as) and "default" the default machine. Where the
  session runs comes from the machine manager (the guest itself for the Docker machine, else
  the machine's container); a named user other than the server's own is taken when the server
  runs as root and the user exists.
- "env" requests; __TAMS_CMETA, a JSON object, says how to run the command: with RawCommand an
  "exec" command is a JSON array of strings run as it is, otherwise it goes to the user's shell
  with -c; a "shell" request starts the user's login shell. A client that sends no __TAMS_CMETA
  (OpenSSH's ssh) gets a command that is a JSON array of strings run as that list. Pwd is the
  working directory (the user's home when empty or not a directory).
- A "pty-req" gives the program a real pseudo-terminal with the requested size and terminal modes;
  "window-change" resizes it. "signal" requests go to the program's process group.
- The end: "exit-status", or "exit-signal" with the name of the signal that ended the program.
  A client that goes away hangs the program's process group up (SIGHUP).

With --authorized-keys the server is the public one (TCP 2223, behind the host's loopback port
32222, for OpenSSH's ssh, scp and sftp through the host's "tams" alias): only public-key
authentication with a key of FILE (the user's keys, read again at every login, so a changed file
counts at once; a missing one lets nobody in); the login is MACHINE or USER@MACHINE, "default"
naming the default machine and its default user; the "sftp" subsystem runs OpenSSH's sftp-server
as that user (scp speaks SFTP too).

With --record, every session appends JSON lines to FILE: "start" (user, machine, command, argv,
cwd, env, meta, term, size, modes), "signal", "winch", "eof" and "exit".
"""

import argparse
import asyncio
import fcntl
import json
import os
import pty
import pwd
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import warnings

# Debian 12's asyncssh imports ciphers that its cryptography marks as deprecated.
warnings.filterwarnings("ignore", module="asyncssh")
warnings.filterwarnings("ignore", message=".*deprecated.*")
import asyncssh  # noqa: E402
from asyncssh.constants import MSG_KEX_LAST  # noqa: E402

META_ENV = "__TAMS_CMETA"
DEFAULT_USER = "[default]"
DEFAULT_MACHINE = "default"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
# An authorized-keys file larger than this is not read (it is the user's, through the host).
MAX_AUTHORIZED_KEYS = 1 << 20
READ_SIZE = 65536
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# After the program exits, how long output of its children may still arrive on the terminal.
OUTPUT_GRACE = 1.0

# RFC 4254 terminal-mode opcodes (42: RFC 8160) and where each lands in a Linux termios.
CC_MODES = {1: "VINTR", 2: "VQUIT", 3: "VERASE", 4: "VKILL", 5: "VEOF", 6: "VEOL", 7: "VEOL2",
            8: "VSTART", 9: "VSTOP", 10: "VSUSP", 12: "VREPRINT", 13: "VWERASE", 14: "VLNEXT",
            18: "VDISCARD"}
FLAG_MODES = {
    30: (0, "IGNPAR"), 31: (0, "PARMRK"), 32: (0, "INPCK"), 33: (0, "ISTRIP"), 34: (0, "INLCR"),
    35: (0, "IGNCR"), 36: (0, "ICRNL"), 38: (0, "IXON"), 39: (0, "IXANY"), 40: (0, "IXOFF"),
    41: (0, "IMAXBEL"), 42: (0, "IUTF8"),
    50: (3, "ISIG"), 51: (3, "ICANON"), 53: (3, "ECHO"), 54: (3, "ECHOE"), 55: (3, "ECHOK"),
    56: (3, "ECHONL"), 57: (3, "NOFLSH"), 58: (3, "TOSTOP"), 59: (3, "IEXTEN"), 60: (3, "ECHOCTL"),
    61: (3, "ECHOKE"), 62: (3, "PENDIN"),
    70: (1, "OPOST"), 72: (1, "ONLCR"), 73: (1, "OCRNL"), 74: (1, "ONOCR"), 75: (1, "ONLRET"),
    92: (2, "PARENB"), 93: (2, "PARODD"),
}
SPEEDS = {int(n[1:]): getattr(termios, n) for n in dir(termios)
          if n.startswith("B") and n[1:].isdigit()}


def apply_modes(attrs, modes):
    """Applies RFC 4254 modes to a termios list (iflag, oflag, cflag, lflag, ispeed, ospeed, cc),
    in ascending opcode order: CS7 sets or clears its bit, CS8 both size bits."""
    for op in sorted(modes):
        v = modes[op]
        if op in CC_MODES:
            attrs[6][getattr(termios, CC_MODES[op])] = bytes([v & 0xFF])
        elif op in FLAG_MODES:
            word, name = FLAG_MODES[op]
            bit = getattr(termios, name, 0)
            attrs[word] = attrs[word] | bit if v else attrs[word] & ~bit
        elif op == 90:
            attrs[2] = attrs[2] | termios.CS7 if v else attrs[2] & ~termios.CS7
        elif op == 91:
            attrs[2] = attrs[2] | termios.CS8 if v else attrs[2] & ~termios.CS8
        elif op in (128, 129) and v in SPEEDS:
            attrs[4 if op == 128 else 5] = SPEEDS[v]
    return attrs


def json_argv(command):
    """The argument list of a command that is a JSON array of strings, else None."""
    try:
        v = json.loads(command) if command else None
    except ValueError:
        return None
    if isinstance(v, list) and v and all(isinstance(a, str) for a in v):
        return v
    return None


def set_winsize(fd, cols, rows, xpix=0, ypix=0):
    try:
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, xpix, ypix))
    except OSError:
        pass


class Recorder:
    def __init__(self, path):
        self.path = path
        self.count = 0

    def new_session(self):
        self.count += 1
        return self.count

    def write(self, session, event, **fields):
        if not self.path:
            return
        fields.update(session=session, event=event)
        with open(self.path, "a") as f:
            f.write(json.dumps(fields, sort_keys=True) + "\n")


def public_login(login):
    """(user, machine) of a public login: MACHINE or USER@MACHINE (the machine's default user)."""
    user, sep, machine = login.rpartition("@")
    if not sep:
        return DEFAULT_USER, login or DEFAULT_MACHINE
    return user or DEFAULT_USER, machine or DEFAULT_MACHINE


def read_authorized_keys(path):
    """The keys of an authorized-keys file; none when it is missing, too large or unreadable."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_AUTHORIZED_KEYS + 1)
        if len(data) > MAX_AUTHORIZED_KEYS:
            raise ValueError("too large")
        lines = [ln for ln in data.decode("utf-8", "replace").splitlines()
                 if ln.strip() and not ln.lstrip().startswith("#")]
        # A line asyncssh cannot read would refuse the whole file: each is taken on its own.
        good = []
        for ln in lines:
            try:
                asyncssh.import_authorized_keys(ln + "\n")
                good.append(ln)
            except (ValueError, asyncssh.KeyImportError):
                pass
        return asyncssh.import_authorized_keys("".join(ln + "\n" for ln in good)) if good else None
    except (OSError, ValueError, asyncssh.KeyImportError):
        return None


class Server(asyncssh.SSHServer):
    def __init__(self, recorder, authorized_keys=None, targets=None):
        self.recorder = recorder
        self.authorized_keys = authorized_keys
        self.targets = targets
        self.conn = None

    def connection_made(self, conn):
        self.conn = conn

    def begin_auth(self, username):
        if not self.authorized_keys:
            return False  # "none": the socket (or the guest's link) is the only way in
        # asyncssh checks the key and applies its options (from=, command=, no-pty, ...).
        self.conn.set_authorized_keys(read_authorized_keys(self.authorized_keys))
        return True

    def password_auth_supported(self):
        return False

    def kbdint_auth_supported(self):
        return False

    def session_requested(self):
        return Session(self.recorder, public=bool(self.authorized_keys), targets=self.targets)


class Session(asyncssh.SSHServerSession):
    def __init__(self, recorder, public=False, targets=None):
        self.rec = recorder
        self.public = public
        # targets(user, machine): awaitable giving where the session runs (None: here, in the
        # guest), or raising LookupError with the reason it cannot.
        self.targets = targets
        self.subsystem = None
        self.id = recorder.new_session()
        self.chan = None
        self.command = None
        self.pty = None  # (term, (cols, rows, xpix, ypix), modes)
        self.proc = None
        self.master = None
        self.stdin_fd = None
        self.out_fds = {}  # fd -> datatype (None: stdout, EXTENDED_DATA_STDERR)
        self.in_buf = b""
        self.in_eof = False
        self.writing_paused = False
        self.outputs_done = None

    # --- requests ---

    def connection_made(self, chan):
        self.chan = chan

    def pty_requested(self, term_type, term_size, term_modes):
        self.pty = (term_type, term_size, dict(term_modes))
        return True

    def shell_requested(self):
        return True

    def exec_requested(self, command):
        self.command = command
        return True

    def subsystem_requested(self, subsystem):
        if self.public and subsystem == "sftp" and os.access(SFTP_SERVER, os.X_OK):
            self.subsystem = subsystem
            return True
        return False

    def terminal_size_changed(self, width, height, pixwidth, pixheight):
        self.rec.write(self.id, "winch", size=[width, height, pixwidth, pixheight])
        if self.master is not None:
            set_winsize(self.master, width, height, pixwidth, pixheight)

    def signal_received(self, name):
        self.rec.write(self.id, "signal", name=name)
        sig = getattr(signal, "SIG" + name, None)
        if self.proc is not None and self.proc.returncode is None and sig is not None:
            try:
                os.killpg(self.proc.pid, sig)
            except OSError:
                pass

    def break_received(self, msec):
        return False

    def session_started(self):
        asyncio.ensure_future(self.run())

    # --- the program ---

    def user_and_machine(self):
        login = self.chan.get_extra_info("username") or ""
        if self.public:
            return public_login(login)
        user, _, machine = login.rpartition("@")
        if not user:
            user, machine = login, ""
        return user, machine

    async def run(self):
        env_in = dict(self.chan.get_environment())
        raw_meta = env_in.pop(META_ENV, None)
        try:
            meta = json.loads(raw_meta) if raw_meta is not None else {}
            if not isinstance(meta, dict):
                raise ValueError("not an object")
        except ValueError as e:
            return self.fail("bad %s: %s" % (META_ENV, e))
        user, machine = self.user_and_machine()
        target = None
        if self.targets is not None:
            try:
                target = await self.targets(user, machine)
            except LookupError as e:
                return self.fail(str(e.args[0] if e.args else e))
            except Exception as e:  # never a session left open without an answer
                return self.fail("cannot reach machine %s: %s" % (machine, e))
        if target is not None:
            a = target.account
            account = pwd.struct_passwd((a["name"], "x", a["uid"], a["gid"], "", a["home"],
                                         a["shell"]))
        else:
            try:
                account = (pwd.getpwuid(os.getuid()) if user == DEFAULT_USER
                           else pwd.getpwnam(user))
            except KeyError:
                return self.fail("unknown user %s" % user)
            if account.pw_uid != os.getuid() and os.getuid() != 0:
                return self.fail("cannot run as %s" % user)
        shell = account.pw_shell or "/bin/sh"
        listed = json_argv(self.command)
        if self.subsystem == "sftp":
            argv = [SFTP_SERVER]
        elif self.command is None:
            argv = [shell, "-l"]
        elif meta.get("RawCommand") or (raw_meta is None and listed):
            if not listed:
                return self.fail("a raw command must be a JSON array of strings")
            argv = listed
        else:
            argv = [shell, "-c", self.command]
        cwd = meta.get("Pwd") or ""
        if target is not None:
            cwd = target.cwd(cwd)
            try:
                argv = target.argv(argv, cwd)
            except Exception as e:  # the machine ended meanwhile
                return self.fail(str(e))
        elif not (isinstance(cwd, str) and os.path.isdir(cwd)):
            cwd = account.pw_dir if os.path.isdir(account.pw_dir) else "/"
        env = {"HOME": account.pw_dir, "USER": account.pw_name, "LOGNAME": account.pw_name,
               "SHELL": shell, "PATH": PATH}
        env.update(env_in)
        if self.pty:
            env["TERM"] = self.pty[0] or "dumb"
        term, size, modes = self.pty if self.pty else (None, None, None)
        self.rec.write(self.id, "start", user=user, machine=machine, command=self.command,
                       argv=argv, cwd=cwd, env=env_in, meta=meta, raw_meta=raw_meta, term=term,
                       size=list(size) if size else None,
                       modes={str(k): v for k, v in sorted(modes.items())} if modes else None)

        def become():
            # In a machine, setpriv there becomes the user (nsenter needs the guest's root).
            if target is None and account.pw_uid != os.getuid():
                os.initgroups(account.pw_name, account.pw_gid)
                os.setgid(account.pw_gid)
                os.setuid(account.pw_uid)
            if self.pty:
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        loop = asyncio.get_running_loop()
        if self.pty:
            self.master, slave = pty.openpty()
            attrs = termios.tcgetattr(slave)
            termios.tcsetattr(slave, termios.TCSANOW, apply_modes(attrs, self.pty[2]))
            cols, rows, xpix, ypix = self.pty[1]
            set_winsize(slave, cols or 80, rows or 24, xpix, ypix)
            child_fds = (slave, slave, slave)
            self.stdin_fd = self.master
            self.out_fds = {self.master: None}
        else:
            in_r, in_w = os.pipe()
            out_r, out_w = os.pipe()
            err_r, err_w = os.pipe()
            child_fds = (in_r, out_w, err_w)
            self.stdin_fd = in_w
            self.out_fds = {out_r: None, err_r: asyncssh.EXTENDED_DATA_STDERR}
        try:
            self.proc = await asyncio.create_subprocess_exec(
                *argv, stdin=child_fds[0], stdout=child_fds[1], stderr=child_fds[2], env=env,
                cwd=cwd if target is None else "/", start_new_session=True,
                preexec_fn=become if self.pty or (target is None and
                                                  account.pw_uid != os.getuid()) else None)
        except OSError as e:
            for fd in set(child_fds):
                os.close(fd)
            return self.fail("%s: %s" % (argv[0], e.strerror), 127)
        for fd in set(child_fds):
            os.close(fd)
        os.set_blocking(self.stdin_fd, False)
        self.outputs_done = loop.create_future()
        for fd in self.out_fds:
            os.set_blocking(fd, False)
            loop.add_reader(fd, self.on_output, fd)
        self.flush_input()
        code = await self.proc.wait()
        try:
            await asyncio.wait_for(asyncio.shield(self.outputs_done), OUTPUT_GRACE)
        except asyncio.TimeoutError:
            pass  # children of the program still hold the terminal
        self.close_outputs()
        self.rec.write(self.id, "exit", status=code)
        if code < 0:
            try:
                name = signal.Signals(-code).name[3:]
            except ValueError:
                name = str(-code)
            self.chan.exit_with_signal(name)
        else:
            self.chan.exit(code)

    def fail(self, message, status=1):
        self.rec.write(self.id, "exit", status=status, error=message)
        self.chan.write_stderr((message + "\r\n").encode())
        self.chan.exit(status)

    def on_output(self, fd):
        try:
            data = os.read(fd, READ_SIZE)
        except BlockingIOError:
            return
        except OSError:  # EIO: the terminal's last user is gone
            data = b""
        if not data:
            self.close_output(fd)
            return
        self.chan.write(data, self.out_fds[fd])

    def close_output(self, fd):
        loop = asyncio.get_running_loop()
        loop.remove_reader(fd)
        del self.out_fds[fd]
        if fd != self.master:
            os.close(fd)
        if not self.out_fds and self.outputs_done and not self.outputs_done.done():
            self.outputs_done.set_result(None)

    def close_outputs(self):
        for fd in list(self.out_fds):
            self.close_output(fd)
        if self.stdin_fd is not None and self.stdin_fd != self.master:
            os.close(self.stdin_fd)
        self.stdin_fd = None
        if self.master is not None:
            os.close(self.master)
            self.master = None

    # Flow control: the channel pauses the program's output while the client is behind, and the
    # program's input while it is not reading.
    def pause_writing(self):
        loop = asyncio.get_running_loop()
        for fd in self.out_fds:
            loop.remove_reader(fd)

    def resume_writing(self):
        loop = asyncio.get_running_loop()
        for fd in self.out_fds:
            loop.add_reader(fd, self.on_output, fd)

    def data_received(self, data, datatype):
        self.in_buf += data
        self.flush_input()

    def eof_received(self):
        self.rec.write(self.id, "eof")
        self.in_eof = True
        self.flush_input()
        return True  # keep the channel open for the output

    def flush_input(self):
        if self.stdin_fd is None or self.proc is None:
            return
        loop = asyncio.get_running_loop()
        while self.in_buf:
            try:
                n = os.write(self.stdin_fd, self.in_buf)
            except BlockingIOError:
                loop.add_writer(self.stdin_fd, self.on_input_ready)
                self.chan.pause_reading()
                return
            except OSError:  # the program stopped reading
                self.in_buf = b""
                break
            self.in_buf = self.in_buf[n:]
        loop.remove_writer(self.stdin_fd)
        self.chan.resume_reading()
        if self.in_eof and self.stdin_fd != self.master:
            os.close(self.stdin_fd)
            self.stdin_fd = None

    def on_input_ready(self):
        self.flush_input()

    def connection_lost(self, exc):
        if self.proc is not None and self.proc.returncode is None:
            try:
                os.killpg(self.proc.pid, signal.SIGHUP)
            except OSError:
                pass


def _hold_packets_during_key_exchange():
    """Keeps channel traffic out of a key re-exchange.

    Between its KEXINIT and its NEWKEYS a side may send only transport messages (RFC 4253,
    section 7.1). Debian 12's asyncssh (2.10) starts a re-exchange after 1 GiB from inside the
    send of a data packet and goes on sending channel data, which a strict client refuses
    (libssh: "Packet filter: rejected packet (type 94)"), so a long output broke at 1 GiB. Here a
    packet above the transport range waits in asyncssh's own deferred list, which the connection
    sends on once its NEWKEYS is out, in the order the packets came."""
    conn_cls = asyncssh.connection.SSHConnection
    send = conn_cls.send_packet
    needed = ("_auth_complete", "_kex_complete", "_rekey_bytes_sent", "_rekey_bytes",
              "_rekey_seconds", "_rekey_time", "_deferred_packets", "_send_kexinit")

    def send_packet(self, pkttype, *args, handler=None):
        if pkttype > MSG_KEX_LAST and all(hasattr(self, n) for n in needed) and \
                self._auth_complete:
            if self._kex_complete and (
                    self._rekey_bytes_sent >= self._rekey_bytes or
                    (self._rekey_seconds and time.monotonic() >= self._rekey_time)):
                # The re-exchange this packet would have started inside the send.
                self._send_kexinit()
                self._kexinit_sent = True
            if not self._kex_complete:
                self._deferred_packets.append((pkttype, args))
                return
        send(self, pkttype, *args, handler=handler)

    conn_cls.send_packet = send_packet


_hold_packets_during_key_exchange()


def load_host_key(path):
    if path:
        try:
            return asyncssh.read_private_key(path)
        except (OSError, asyncssh.KeyImportError):
            pass
    key = asyncssh.generate_private_key("ssh-ed25519")
    if path:
        try:
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            tmp = path + ".tmp"
            key.write_private_key(tmp)
            os.chmod(tmp, 0o600)
            os.replace(tmp, path)
        except OSError:
            pass  # a host key of this run only
    return key


MAX_KEY_FILE = 64 * 1024


def import_key_text(data):
    """An OpenSSH private key; one that asyncssh refuses (libssh writes the format in a way it
    does not take) is first rewritten by OpenSSH's ssh-keygen, in a private copy."""
    try:
        return asyncssh.import_private_key(data)
    except asyncssh.KeyImportError:
        pass
    fd, tmp = tempfile.mkstemp(prefix="hostkey.", dir=os.environ.get("TMPDIR", "/run/tams"))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        subprocess.run(["ssh-keygen", "-q", "-p", "-P", "", "-N", "", "-f", tmp],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30, check=True)
        with open(tmp, "rb") as f:
            return asyncssh.import_private_key(f.read(MAX_KEY_FILE))
    finally:
        os.unlink(tmp)


async def read_shared_host_key(path, wait):
    """The host key that the service made for this server, read (never written) where the
    host's files show it; None when it is not readable within WAIT seconds."""
    loop = asyncio.get_running_loop()
    until = loop.time() + wait
    while True:
        try:
            with open(path, "rb") as f:
                data = f.read(MAX_KEY_FILE + 1)
            if len(data) <= MAX_KEY_FILE:
                return import_key_text(data)
        except (OSError, asyncssh.KeyImportError, subprocess.SubprocessError):
            pass
        if loop.time() >= until:
            return None
        await asyncio.sleep(1)


def server_options(host_key, record, authorized_keys=None, targets=None):
    recorder = Recorder(record)
    key = host_key if isinstance(host_key, asyncssh.SSHKey) else load_host_key(host_key)
    return dict(server_factory=lambda: Server(recorder, authorized_keys, targets),
                server_host_keys=[key],
                encoding=None, allow_pty=True,
                x11_forwarding=False, agent_forwarding=False, line_editor=False,
                login_timeout=60, keepalive_interval=30)


async def start_tcp(address, port, host_key=None, record=None, authorized_keys=None,
                    targets=None):
    return await asyncssh.create_server(
        host=address, port=port, **server_options(host_key, record, authorized_keys, targets))


class _UnixTransport:
    """A unix-socket transport as asyncssh's connection expects a TCP one: no socket options to
    set, and an address pair."""

    def __init__(self, transport):
        self._t = transport

    def get_extra_info(self, name, default=None):
        if name == "socket":
            return None
        if name in ("sockname", "peername"):
            return ("unix", 0)
        return self._t.get_extra_info(name, default)

    def __getattr__(self, name):
        return getattr(self._t, name)


class _UnixConnection(asyncssh.connection.SSHServerConnection):
    def connection_made(self, transport):
        super().connection_made(_UnixTransport(transport))


async def start_unix(path, host_key=None, record=None):
    """Listens on a unix socket (asyncssh listens only on TCP itself)."""
    loop = asyncio.get_running_loop()
    options = asyncssh.SSHServerConnectionOptions(**server_options(host_key, record))
    if os.path.exists(path):
        os.unlink(path)
    return await loop.create_unix_server(
        lambda: _UnixConnection(loop, options, None, None), path)


async def main():
    # A server started in the background of a shell inherits SIGINT and SIGQUIT ignored, and so
    # would every program it runs: Ctrl-C on a machine's terminal must interrupt them.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)
    ap = argparse.ArgumentParser()
    ap.add_argument("--unix", help="listen on this unix socket instead of TCP")
    ap.add_argument("--address", default=None)
    ap.add_argument("--port", type=int, default=None)
    ap.add_argument("--host-key", default=None)
    ap.add_argument("--record", default=None)
    ap.add_argument("--authorized-keys", default=None)
    args = ap.parse_args()
    if args.port is None:
        args.port = 2223 if args.authorized_keys else 2222
    if args.unix:
        await start_unix(args.unix, args.host_key, args.record)
        where = args.unix
    else:
        await start_tcp(args.address, args.port, args.host_key, args.record, args.authorized_keys)
        where = "%s:%d" % (args.address or "*", args.port)
    print("machinessh: listening on %s" % where, flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
