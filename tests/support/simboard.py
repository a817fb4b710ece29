"""The simulated board's control channel and register log, for integration
scripts: field-side inputs, faults and register checks of a running program.

As a command:  python3 simboard.py SOCKET LINE...   prints each reply line
and fails (exit 1) on a reply that starts with "error".
"""
import socket
import sys
import time


def control(path, *lines, timeout=5.0):
    """Sends each control line and returns the list of reply lines."""
    deadline = time.time() + timeout
    while True:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            break
        except OSError:
            s.close()
            if time.time() > deadline:
                raise
            time.sleep(0.05)
    replies = []
    with s:
        s.settimeout(timeout)
        f = s.makefile("rw", encoding="ascii", newline="\n")
        for line in lines:
            f.write(line + "\n")
            f.flush()
            replies.append(f.readline().rstrip("\n"))
    return replies


def reglog(path):
    """The register writes logged so far: (width bits, physical, value)."""
    writes = []
    try:
        with open(path, encoding="ascii") as f:
            for line in f:
                w, phys, value = line.split()
                writes.append((int(w[1:]), int(phys, 16), int(value, 16)))
    except FileNotFoundError:
        pass
    return writes


if __name__ == "__main__":
    ok = True
    for reply in control(sys.argv[1], *sys.argv[2:]):
        print(reply)
        ok = ok and not reply.startswith("error")
    sys.exit(0 if ok else 1)
