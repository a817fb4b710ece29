"""A servo drive on the drive link of the simulated CAN bus, for the
integration tests: it answers parameter reads and writes (replies on
base + 4 that repeat the parameter), sends its cyclic telegrams (the codes
chosen in its parameters 8, 9 and 10) every telegram period (parameter 11),
takes position commands on base + 3, answers a node search on its
duplicate-MAC id with four bytes, and moves to a new MAC id when told.
base = 0x400 + 8 x MAC id. It can fall silent, come back, and send frames
that are wrong on purpose, answer each request late (reply_delay seconds), and
flood the link with stray replies.

The simulated bus: a directory of Unix datagram sockets ("*.can"); a frame
goes to every other socket as 16 bytes: the identifier (32-bit big-endian),
the length, three zero bytes, eight data bytes.

Threads: a reader thread answers requests, a sender thread sends the
telegrams; the test calls the rest on its own thread.
"""

import os
import socket
import struct
import threading
import time

import simbus

POSITION, SPEED, TORQUE, RAW_SPEED, SPEED2 = 0x28, 0x29, 0x2A, 0x2E, 0x2F


def frame(can_id, data):
    data = bytes(data)
    assert len(data) <= 8
    return struct.pack(">I", can_id) + bytes([len(data), 0, 0, 0]) + data + bytes(8 - len(data))


def unframe(buf):
    if len(buf) != 16:
        return None
    can_id = struct.unpack(">I", buf[:4])[0]
    n = min(buf[4], 8)
    return can_id, bytes(buf[8:8 + n])


def le(value, size):
    return (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")


class Port:
    _n = 0

    def __init__(self, directory):
        os.makedirs(directory, mode=0o700, exist_ok=True)
        Port._n += 1
        self.dir = directory
        self.name = "idrv-%d-%d.can" % (os.getpid(), Port._n)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(os.path.join(directory, self.name))
        self.sock.settimeout(0.05)
        self.out = simbus.Sender(directory, self.name)

    def send(self, can_id, data):
        self.out.send(frame(can_id, data))

    def recv(self):
        try:
            return unframe(self.sock.recv(64))
        except socket.timeout:
            return None

    def close(self):
        try:
            os.unlink(os.path.join(self.dir, self.name))
        except FileNotFoundError:
            pass
        self.sock.close()
        self.out.close()


# Parameters the drive knows at start: number -> (value, size in bytes).
DEFAULTS = {
    2: (23, 2), 3: (320, 2), 5: (0, 1), 8: (0, 1), 9: (0, 1), 10: (0, 1), 11: (0, 2),
    17: (0, 1), 20: (0, 2), 22: (0, 1), 30: (0, 2), 31: (2, 1), 37: (0, 2), 38: (0, 2),
    72: (1, 1), 143: (0, 2), 147: (0, 2), 148: (0, 2), 149: (0, 1), 153: (0, 2),
    160: (412, 2), 161: (2300, 2), 204: (900, 2), 211: (300, 2), 212: (250, 2),
    213: (1000, 2),
}


class Drive:
    def __init__(self, bus_dir, mac, search_words=(23, 320)):
        self.port = Port(bus_dir)
        self.mac = mac
        self.params = dict(DEFAULTS)
        self.params[5] = (mac, 1)
        self.search_words = search_words
        self.counter = 0            # 32-bit position counter
        self.speed = 0              # rpm in speed telegrams
        self.raw_speed = 0          # raw value of telegram 0x2E
        self.torque = 0             # raw torque
        self.silent = False
        self.reply_delay = 0.0      # seconds each reply waits
        self.requests = []          # (id, data) of every request frame taken
        self.positions = []         # data of every position command
        self.telegrams_sent = 0
        self.lock = threading.Lock()
        self.running = True
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.sender = threading.Thread(target=self._send, daemon=True)
        self.reader.start()
        self.sender.start()

    def base(self, mac=None):
        return 0x400 + 8 * (self.mac if mac is None else mac)

    def param(self, n):
        with self.lock:
            return self.params.get(n, (None, 0))[0]

    def set_param(self, n, value, size=None):
        with self.lock:
            size = size or self.params.get(n, (0, 2))[1]
            self.params[n] = (value, size)

    def writes(self, n):
        """Values written to parameter n, in order."""
        with self.lock:
            return [v for (i, d) in self.requests if d[:1] == b"\x02" and len(d) >= 3 and d[1] == n
                    for v in [int.from_bytes(d[2:], "little")]]

    def _read(self):
        while self.running:
            f = self.port.recv()
            if f is None or self.silent:
                continue
            can_id, data = f
            base = self.base()
            if can_id == base + 5:
                self._request(data)
            elif can_id == base + 3:
                with self.lock:
                    self.positions.append(data)
            elif can_id == base + 7 and len(data) != 4:
                # A node search: the drive answers with two words.
                a, b = self.search_words
                self.port.send(base + 7, le(a, 2) + le(b, 2))

    def _request(self, data):
        with self.lock:
            self.requests.append((self.base() + 5, data))
        if len(data) < 2:
            return
        if self.reply_delay > 0:
            time.sleep(self.reply_delay)
        op, n = data[0], data[1]
        if op == 1 and len(data) == 2:
            with self.lock:
                entry = self.params.get(n)
            if entry is None:
                return          # unknown parameter: no reply
            value, size = entry
            self.port.send(self.base() + 4, bytes([1, n]) + le(value, size))
        elif op == 2 and len(data) in (3, 4, 6):
            value = int.from_bytes(data[2:], "little")
            with self.lock:
                self.params[n] = (value, len(data) - 2)
            self.port.send(self.base() + 4, bytes([2, n]) + data[2:])
            if n == 5:
                self.mac = value & 63

    def _telegram(self, code):
        if code == POSITION:
            return le(self.counter, 4)
        if code in (SPEED, SPEED2):
            return le(self.speed, 2)
        if code == RAW_SPEED:
            return le(self.raw_speed, 2)
        if code == TORQUE:
            return le(self.torque, 2)
        return le(0, 2)

    def _send(self):
        while self.running:
            period = self.param(11) or 0
            if period <= 0 or self.silent:
                time.sleep(0.01)
                continue
            t0 = time.monotonic()
            for slot in (8, 9, 10):
                code = self.param(slot)
                if code:
                    self.port.send(self.base() + 1, bytes([0, code]) + self._telegram(code))
                    self.telegrams_sent += 1
            time.sleep(max(0.0, period / 1000.0 - (time.monotonic() - t0)))

    def advance(self, counts):
        with self.lock:
            self.counter = (self.counter + counts) & 0xFFFFFFFF

    def send_raw(self, offset, data):
        """A frame on base + offset, as it stands (wrong on purpose)."""
        self.port.send(self.base() + offset, bytes(data))

    def flood(self, seconds, gap=0.001):
        """Stray replies (parameters nobody asked for) and telegrams of
        unknown codes, one every gap seconds, for seconds."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.port.send(self.base() + 4, bytes([1, 99, 1, 2]))
            self.port.send(self.base() + 1, bytes([0, 0x77, 0, 0]))
            time.sleep(gap)

    def close(self):
        self.running = False
        self.reader.join()
        self.sender.join()
        self.port.close()
