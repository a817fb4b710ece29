#!/usr/bin/env python3
"""Clients that send the telnet password at once, as they connect.

Usage: telnetahead.py raw COUNT PORT PASSWORD
       telnetahead.py stock COUNT PORT PASSWORD TAP [ARG...]

raw: COUNT connections to 127.0.0.1:PORT, each sending PASSWORD and CR LF
in the same instant as it connects, before anything has come from the node.

stock: COUNT sessions of the stock telnet client ("telnet TAP ARG..."),
started on a pseudo-terminal of its own as a terminal window would start it,
with PASSWORD and Enter typed as soon as the client says it is connected.
TAP (an address of loopback) and PORT are where a relay listens that passes
the client's bytes to the node on 127.0.0.1:PORT and records what the node
sends, so that the node's bytes are told from the client's own local echo.

Each connection waits for the shell's prompt after the banner (the login
worked), then ends the session. One line per connection: its number,
"echoed" or "clean", and the bytes that came before "Password: " (hex).
Exits 0 when every login worked and no byte of the password came back from
the node; 1 otherwise.
"""
import os
import pty
import select
import signal
import socket
import sys
import threading
import time

PROMPT = b"63>\x1a"
QUESTION = b"Password: "


def before_question(got):
    at = got.find(QUESTION)
    return (got[:at] if at >= 0 else got).hex(" ")


def read_until(sock, got, text, seconds):
    end = time.monotonic() + seconds
    while text not in got:
        left = end - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            continue
        data = sock.recv(4096)
        if not data:
            return False
        got.extend(data)
    return True


def raw_client(port, password):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.connect(("127.0.0.1", port))
    sock.sendall(password + b"\r\n")
    got = bytearray()
    ok = read_until(sock, got, PROMPT, 20)
    sock.close()
    return ok, bytes(got)


class Tap:
    """One client at a time: passes bytes both ways, records the node's."""

    def __init__(self, address, port):
        self.port = port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(4)
        self.got = bytearray()
        self.lock = threading.Lock()

    def node_bytes(self):
        with self.lock:
            return bytes(self.got)

    def serve_one(self):
        """Runs one client's relay on a thread of its own."""
        with self.lock:
            self.got = bytearray()
        client, _ = self.listener.accept()
        node = socket.create_connection(("127.0.0.1", self.port))
        for s in (client, node):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while True:
                ready, _, _ = select.select([client, node], [], [], 30)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(4096)
                    if not data:
                        return
                    if s is node:
                        with self.lock:
                            self.got.extend(data)
                        client.sendall(data)
                    else:
                        node.sendall(data)
        except OSError:
            return
        finally:
            client.close()
            node.close()


def stock_client(tap, password, argv):
    relay = threading.Thread(target=tap.serve_one, daemon=True)
    relay.start()
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        os.execvp(argv[0], argv)
    screen = bytearray()
    typed = False
    ok = False
    end = time.monotonic() + 20
    while time.monotonic() < end:
        if not typed and b"Escape character is" in screen:
            os.write(fd, password + b"\r")
            typed = True
        if PROMPT in tap.node_bytes():
            ok = True
            break
        ready, _, _ = select.select([fd], [], [], 0.02)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            screen.extend(data)
    if ok:
        os.write(fd, b"\x04")   # Ctrl-D ends the session
        end = time.monotonic() + 5
        while time.monotonic() < end:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    if not os.read(fd, 4096):
                        break
                except OSError:
                    break
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    os.close(fd)
    relay.join(5)
    return ok, tap.node_bytes()


def main():
    args = sys.argv[1:]
    if len(args) < 4 or args[0] not in ("raw", "stock") or (args[0] == "stock" and len(args) < 5):
        print(__doc__, file=sys.stderr)
        return 2
    mode, count, port, password = args[0], int(args[1]), int(args[2]), args[3].encode()
    tap = Tap(args[4], port) if mode == "stock" else None
    failed = 0
    for i in range(1, count + 1):
        if mode == "raw":
            ok, got = raw_client(port, password)
        else:
            ok, got = stock_client(tap, password, ["telnet", args[4]] + args[5:])
        echoed = password in got
        print("%2d %s %s| %s" % (i, "echoed" if echoed else "clean ",
                                 "" if ok else "no login ", before_question(got)))
        if echoed or not ok:
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
