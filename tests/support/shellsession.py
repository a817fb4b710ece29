"""A telnet session of a node's shell for the integration scripts' Python
clients: each line's output and result code."""

import socket
import time

from qalclient import expect


class Shell:
    """A telnet session of the node's shell on port (127.0.0.1), waited for
    up to 20 s; each reply waits up to timeout seconds."""

    def __init__(self, port, timeout=10):
        deadline = time.time() + 20
        while True:
            try:
                self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
                break
            except OSError:
                expect(time.time() < deadline, "no telnet server")
                time.sleep(0.2)
        self.buf = b""
        self.until(b"\x1a")

    def until(self, end):
        while end not in self.buf:
            chunk = self.s.recv(65536)
            expect(chunk, "telnet session closed")
            self.buf += chunk
        i = self.buf.index(end) + len(end)
        got, self.buf = self.buf[:i], self.buf[i:]
        return got.decode(errors="replace")

    def line(self, text_):
        """(output, result code) of one shell line."""
        self.s.sendall(text_.encode() + b"\r\n")
        got = ""
        while True:
            got += self.until(b"\x1a")
            tail = got.rsplit("$", 1)
            if len(tail) == 2 and tail[1].split("\n")[0].strip().isdigit():
                return got, int(tail[1].split("\n")[0])
