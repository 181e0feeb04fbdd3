"""Two reproducible pseudo-random byte streams for the session tests.

    streams.py emit OUT ERR   # OUT bytes on standard output and ERR on standard error,
                              # written in alternating pieces of 1 byte to 64 KiB
    streams.py out SIZE       # the first SIZE bytes of the output stream alone, on stdout
    streams.py err SIZE       # the same of the error stream

A stream's bytes do not depend on how it is cut into pieces, so the digest of `out SIZE` (or
`err SIZE`) is what a session that ran `emit` must have delivered on that stream.
"""

import os
import random
import struct
import sys

SEEDS = {"out": 1, "err": 2}
BLOCK = 1 << 20


class Stream:
    def __init__(self, name, size):
        # Blocks of 1 MiB of one pseudo-random block, each headed by its number: cheap to make at
        # a GiB, and a lost, repeated or reordered piece still changes the digest.
        self.base = random.Random(SEEDS[name]).randbytes(BLOCK)
        self.blocks = 0
        self.left = size
        self.buf = b""
        self.pos = 0

    def take(self, n):
        n = min(n, self.left)
        while len(self.buf) - self.pos < n:
            self.buf = self.buf[self.pos:] + struct.pack("<Q", self.blocks) + self.base[8:]
            self.blocks += 1
            self.pos = 0
        piece = memoryview(self.buf)[self.pos:self.pos + n]
        self.pos += n
        self.left -= n
        return piece


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def main():
    if sys.argv[1] == "emit":
        streams = [(1, Stream("out", int(sys.argv[2]))), (2, Stream("err", int(sys.argv[3])))]
        cuts = random.Random(3)
        while any(s.left for _, s in streams):
            for fd, s in streams:
                if s.left:
                    write_all(fd, s.take(cuts.randint(1, 65536)))
    else:
        s = Stream(sys.argv[1], int(sys.argv[2]))
        while s.left:
            write_all(1, s.take(BLOCK))


if __name__ == "__main__":
    main()
