"""A socket activator that keeps its listening socket across helper restarts, as systemd does:
it binds a SOCK_SEQPACKET socket, and each time a connection waits and no helper runs, starts
the helper with the socket as fd 3 and LISTEN_PID/LISTEN_FDS set.

    activate.py <socket> <stderr-log> <helper>
"""
import os
import select
import socket
import sys
import time

path, log, helper = sys.argv[1:4]
try:
    os.unlink(path)
except FileNotFoundError:
    pass
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(path)
os.chmod(path, 0o666)
s.listen(64)
out = open(log, "a", buffering=1)
while True:
    select.select([s], [], [])
    pid = os.fork()
    if pid == 0:
        os.dup2(s.fileno(), 3)
        os.set_inheritable(3, True)
        r, w = os.pipe()
        env = dict(os.environ, LISTEN_PID=str(os.getpid()), LISTEN_FDS="1")
        # Each line of the helper gets a time stamp, for the idle-exit check.
        if os.fork() == 0:
            os.close(w)
            with os.fdopen(r) as lines:
                for line in lines:
                    out.write("%.3f %s" % (time.time(), line))
            os._exit(0)
        os.close(r)
        os.dup2(w, 2)
        os.close(w)
        os.execve(helper, [helper], env)
    os.waitpid(pid, 0)
