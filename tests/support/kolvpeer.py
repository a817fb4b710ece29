"""A simulated Kolv pressure-regulation unit on a simulated CAN bus
directory, for the integration scripts. Written from the unit's protocol
(not from the program's code), with its own frame encoder.

What it does, as the unit does:
  - answers commands on 593 (and 641) on id + 1, repeating the request's
    bytes and filling in its values: version, pilot pressures, temperatures,
    supply voltages, channel init status; the reset command (0x20 0x22) and
    the pressure-report request are not answered as commands, the latter is
    answered with the pressure report on 594 (0x20 0x25, reference,
    supply);
  - sends the pressure sensors (112) and differential sensors (114) every
    50 ms, and error reports (128) when told;
  - records every frame it receives (set values on 353, the watchdog on
    611) with the time it came.
It can be told to fall silent (no frame at all) and to come back, to
answer each command late (a busy unit), and to misbehave: frames of the wrong length, unknown codes, replies that do not
repeat the request."""

import os
import socket
import struct
import threading
import time

import simbus

WIRE = 16

CMD, REPLY, CONFIG, CONFIG_REPLY = 593, 594, 641, 642
WATCHDOG, SET_VALUES = 611, 353
SENSORS, DIFF_SENSORS, ERRORS = 112, 114, 128


def frame_bytes(can_id, data):
    """The 16-byte datagram of a frame: big-endian id, length, 3 zero bytes,
    8 data bytes."""
    data = bytes(data)
    assert len(data) <= 8
    return struct.pack(">IB3x", can_id, len(data)) + data + b"\0" * (8 - len(data))


def frame_of(buf):
    if len(buf) != WIRE or buf[4] > 8 or buf[5:8] != b"\0\0\0":
        return None
    return struct.unpack(">I", buf[:4])[0], bytes(buf[8:8 + buf[4]])


def le16(v):
    v &= 0xFFFF
    return [v & 0xFF, v >> 8]


def words(data):
    """The little-endian signed words of data."""
    return [struct.unpack("<h", data[i:i + 2])[0] for i in range(0, len(data) - 1, 2)]


class KolvPeer:
    def __init__(self, bus_dir, name="kolv"):
        os.makedirs(bus_dir, mode=0o700, exist_ok=True)
        self.dir = bus_dir
        self.name = "%s-%d.can" % (name, os.getpid())
        self.path = os.path.join(bus_dir, self.name)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.01)
        self.out = simbus.Sender(bus_dir, self.name)
        self.lock = threading.Lock()
        self.frames = []            # (monotonic time, id, data) received
        self.sent = []              # (monotonic time, id, data) sent
        self.silent = False
        self.reply_delay = 0.0      # seconds before each command's reply (a busy unit)
        self.misbehave = None       # None, "length", "unknown", "noecho"
        self.version = (2, 15)
        self.ref, self.supply = 1000, 7000          # mbar
        self.sensors = [2500, 2600, 2700]          # mbar
        self.diff = [120, 130, 0]
        self.pilot = [4000, 4100, 4200]
        self.temps = (253, 301)                     # 1/10 degree C
        self.volts = (330, 1200, 2400)              # 1/100 V
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    # ---------------------------------------------------------------- bus

    def send(self, can_id, data):
        self.out.send(frame_bytes(can_id, data))
        with self.lock:
            self.sent.append((time.monotonic(), can_id, bytes(data)))

    def close(self):
        self.running = False
        self.thread.join()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self.sock.close()
        self.out.close()

    # ---------------------------------------------------------- behaviour

    def _answer(self, can_id, data):
        """The unit's reply to a command frame, or None."""
        req = list(data)
        if can_id == CMD and req[:2] == [0x20, 0x22]:
            return None                                   # reset
        if can_id == CMD and req[:2] == [0x20, 0x25]:
            return REPLY, [0x20, 0x25] + le16(self.ref) + le16(self.supply)
        body = req + [0] * (8 - len(req))
        n = len(req)
        if can_id == CMD and req[:2] == [0x21, 0x00]:
            body[2:6] = le16(self.version[0]) + le16(self.version[1]); n = 6
        elif can_id == CMD and req[:2] == [0x20, 0x21]:
            body[2:8] = le16(self.pilot[0]) + le16(self.pilot[1]) + le16(self.pilot[2]); n = 8
        elif can_id == CMD and req[:2] == [0x10, 0x04]:
            body[2:6] = le16(self.temps[0]) + le16(self.temps[1]); n = 6
        elif can_id == CMD and req[:2] == [0x10, 0x09]:
            body[2:8] = le16(self.volts[0]) + le16(self.volts[1]) + le16(self.volts[2]); n = 8
        elif can_id == CMD and req[:2] == [0x10, 0x0A] and n >= 3:
            body[3] = 1; n = 4
        if self.misbehave == "noecho":
            body[1] ^= 0x40                               # not the request's bytes
        return can_id + 1, body[:max(n, len(req))]

    def _run(self):
        last_report = 0.0
        while self.running:
            try:
                buf = self.sock.recv(64)
            except socket.timeout:
                buf = None
            now = time.monotonic()
            if buf is not None:
                f = frame_of(buf)
                if f is not None:
                    with self.lock:
                        self.frames.append((now, f[0], f[1]))
                    if not self.silent and f[0] in (CMD, CONFIG):
                        a = self._answer(*f)
                        if a is not None:
                            if self.reply_delay > 0 and list(a[1][:2]) != [0x20, 0x25]:
                                time.sleep(self.reply_delay)
                            self.send(*a)
            if not self.silent and now - last_report >= 0.05:
                last_report = now
                self._report()

    def _report(self):
        if self.misbehave == "length":
            # Too short for what they carry: taken for nothing.
            self.send(SENSORS, le16(9999) + le16(9999))
            self.send(REPLY, [0x20, 0x25] + le16(9999))
            return
        if self.misbehave == "unknown":
            self.send(0x7F, [1, 2, 3, 4, 5, 6])
            self.send(REPLY, [0x55, 0x55, 1, 2, 3, 4])
            self.send(CONFIG_REPLY, [0x77, 0x77])
        self.send(SENSORS, le16(self.sensors[0]) + le16(self.sensors[1]) + le16(self.sensors[2]))
        self.send(DIFF_SENSORS, le16(self.diff[0]) + le16(self.diff[1]) + le16(self.diff[2]))

    def send_errors(self, unit_bits=0, channel_bytes=(0, 0, 0)):
        """An error report: 24 unit error bits and three channel bytes."""
        self.send(ERRORS, [0, 0, unit_bits & 255, (unit_bits >> 8) & 255, (unit_bits >> 16) & 255]
                  + list(channel_bytes))

    # ------------------------------------------------------------ records

    def mark(self):
        with self.lock:
            return len(self.frames)

    def received(self, start=0):
        with self.lock:
            return list(self.frames[start:])

    def wait_frame(self, pred, timeout, start=0):
        """The first frame after index start for which pred(id, data) holds,
        as (time, id, data); None after timeout seconds."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for f in self.received(start):
                if pred(f[1], f[2]):
                    return f
            time.sleep(0.01)
        return None
