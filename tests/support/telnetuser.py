#!/usr/bin/env python3
"""A person at a terminal running a program (the stock telnet client).

Usage: telnetuser.py TRANSCRIPT STEP... -- PROGRAM [ARG...]

Starts PROGRAM on a pseudo-terminal of its own, as a terminal window would,
and takes the STEPs in order; everything the program shows goes to the file
TRANSCRIPT as it comes. Steps (TEXT with Python escapes, e.g. \\r, \\x03):
  type:TEXT     types TEXT one key at a time, 50 ms apart (Ctrl-C is \\x03)
  expect:TEXT   waits up to 20 s for TEXT after the place of the last match
  re:PATTERN    the same for a regular expression over bytes (its own
                escapes)
  pause:S       lets S seconds pass, showing what comes
  await:PATH    waits up to 60 s, showing what comes, for the file PATH to
                exist (a cue from the test that drives the node)
  ended         waits up to 20 s for the program to end
Exits 0 when every step held, 1 (with the step on standard error) when one
did not; the program is then ended.
"""
import os
import pty
import re
import select
import signal
import sys
import time


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def main():
    if "--" not in sys.argv or sys.argv.index("--") < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cut = sys.argv.index("--")
    transcript = sys.argv[1]
    steps = sys.argv[2:cut]
    argv = sys.argv[cut + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        os.execvp(argv[0], argv)
    seen = bytearray()
    mark = 0
    ended = False
    out = open(transcript, "wb")

    def pump(seconds):
        nonlocal ended
        end = time.monotonic() + seconds
        while not ended:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if not data:
                ended = True
                return
            seen.extend(data)
            out.write(data)
            out.flush()

    def wait(find):
        nonlocal mark
        end = time.monotonic() + 20
        while True:
            at = find(bytes(seen[mark:]))
            if at is not None:
                mark += at
                return True
            if ended or time.monotonic() > end:
                return False
            pump(0.05)

    ok = True
    for step in steps:
        kind, _, arg = step.partition(":")
        if kind == "type":
            for key in unescape(arg):
                os.write(fd, bytes([key]))
                pump(0.05)
        elif kind == "expect":
            text = unescape(arg)
            ok = wait(lambda b: b.find(text) + len(text) if text in b else None)
        elif kind == "re":
            pattern = re.compile(arg.encode("latin-1"))
            ok = wait(lambda b: (lambda m: m.end() if m else None)(pattern.search(b)))
        elif kind == "pause":
            pump(float(arg))
        elif kind == "await":
            end = time.monotonic() + 60
            while not os.path.exists(arg) and time.monotonic() < end:
                pump(0.1)
            ok = os.path.exists(arg)
        elif kind == "ended":
            end = time.monotonic() + 20
            while not ended and time.monotonic() < end:
                pump(0.1)
            ok = ended
        else:
            print("telnetuser: unknown step %r" % step, file=sys.stderr)
            ok = False
        if not ok:
            print("telnetuser: step %r did not hold" % step, file=sys.stderr)
            break
    out.close()
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
