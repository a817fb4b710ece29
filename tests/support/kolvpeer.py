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
  - sends the pressure sensors (112) and differential sensors (114) on
    its own clock at the reporting interval the node sets (641: 0x00 0x00
    period 0x00, in ms; 50 ms until then), and error reports (128) when
    told;
  - records every frame it receives (set values on 353, the watchdog on
    611) with the time it came.
It can be told to fall silent (no frame at all) and to come back, to
answer each command late (a busy unit), and to misbehave: frames of the
wrong length, unknown codes, replies that do not repeat the request.

The unit runs as a process of its own (this file run as a program), at a
real-time priority where the machine allows it, and touches no file while
it runs: like the unit itself, it is held up neither by a busy host, nor
by the test's own work, nor by a file system that writes back. KolvPeer is
the test's side of it: what the test tells the unit and what the unit
received go through pipes, and frames the test sends for the unit leave
from the test's process."""

import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import time

import simbus

WIRE = 16

CMD, REPLY, CONFIG, CONFIG_REPLY = 593, 594, 641, 642
WATCHDOG, SET_VALUES = 611, 353
SENSORS, DIFF_SENSORS, ERRORS = 112, 114, 128

# What the test tells the unit: a field of TOLD by its index, and its value.
TOLD = ("silent", "misbehave", "supply", "reply_delay")
TELL = struct.Struct("<Bd")
MISBEHAVIOUR = (None, "length", "unknown", "noecho")
# A frame received: the time it came (time.monotonic), id, length, data.
RECORD = struct.Struct("<dIB8s")
PIPE_SIZE = 1 << 20          # records of several minutes
F_SETPIPE_SZ = 1031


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


def error_report(unit_bits=0, channel_bytes=(0, 0, 0)):
    """The data of an error report: 24 unit error bits and three channel
    bytes."""
    return [0, 0, unit_bits & 255, (unit_bits >> 8) & 255, (unit_bits >> 16) & 255] + list(channel_bytes)


# ---------------------------------------------------------------- the unit

class Unit:
    """The unit's own process: its socket on the bus, its answers and
    reports."""

    def __init__(self, bus_dir, name, told, records):
        self.path = os.path.join(bus_dir, name)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.out = simbus.Sender(bus_dir, name)
        self.told = told
        self.records = records
        self.running = True
        self.silent, self.misbehave, self.supply, self.reply_delay = False, None, 7000, 0.0
        self.period = 0.050         # reporting interval, s
        self.version = (2, 15)
        self.ref = 1000                             # mbar
        self.sensors = [2500, 2600, 2700]          # mbar
        self.diff = [120, 130, 0]
        self.pilot = [4000, 4100, 4200]
        self.temps = (253, 301)                     # 1/10 degree C
        self.volts = (330, 1200, 2400)              # 1/100 V
        self.pending = b""

    def take_told(self):
        """What the test told meanwhile; the end of the pipe (the test has
        gone or closed it) ends the unit."""
        try:
            data = os.read(self.told, 4096)
        except BlockingIOError:
            return
        if not data:
            self.running = False
            return
        self.pending += data
        whole = len(self.pending) - len(self.pending) % TELL.size
        for i in range(0, whole, TELL.size):
            field, value = TELL.unpack_from(self.pending, i)
            name = TOLD[field]
            if name == "misbehave":
                value = MISBEHAVIOUR[int(value)]
            elif name == "silent":
                value = bool(value)
            elif name == "supply":
                value = int(value)
            setattr(self, name, value)
        self.pending = self.pending[whole:]

    def send(self, can_id, data):
        self.out.send(frame_bytes(can_id, data))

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

    def run(self):
        next_report = time.monotonic()
        while True:
            self.take_told()
            if not self.running:
                return
            self.sock.settimeout(min(0.01, max(next_report - time.monotonic(), 0.0005)))
            try:
                buf = self.sock.recv(64)
            except socket.timeout:
                buf = None
            now = time.monotonic()
            f = frame_of(buf) if buf is not None else None
            if f is not None:
                os.write(self.records, RECORD.pack(now, f[0], len(f[1]), f[1]))
                if not self.silent and f[0] == CONFIG and f[1][:2] == b"\0\0" and len(f[1]) >= 3 and f[1][2]:
                    self.period = f[1][2] / 1000.0
                if not self.silent and f[0] in (CMD, CONFIG):
                    a = self._answer(*f)
                    if a is not None:
                        if self.reply_delay > 0 and list(a[1][:2]) != [0x20, 0x25]:
                            time.sleep(self.reply_delay)
                        self.send(*a)
            if now >= next_report:
                if not self.silent:
                    self._report()
                next_report += self.period
                if next_report <= now:
                    next_report = now + self.period

    def close(self):
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self.sock.close()
        self.out.close()


def serve(bus_dir, name, told, records):
    """The unit's process: ends when the test closes its pipe, and with the
    test's process at the latest."""
    try:
        import ctypes
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)      # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    simbus.realtime_thread()
    os.set_blocking(told, False)
    unit = Unit(bus_dir, name, told, records)
    try:
        unit.run()
    finally:
        unit.close()


# ---------------------------------------------------------------- the test's side

def _told(name):
    """An attribute of KolvPeer that the unit follows from now on."""
    def get(self):
        return self._told[name]

    def put(self, value):
        self._told[name] = value
        code = MISBEHAVIOUR.index(value) if name == "misbehave" else value
        os.write(self._tell, TELL.pack(TOLD.index(name), float(code)))
    return property(get, put)


class KolvPeer:
    """The unit, started on the bus in bus_dir."""

    silent = _told("silent")             # neither receives nor sends
    misbehave = _told("misbehave")       # one of MISBEHAVIOUR
    supply = _told("supply")             # supply pressure, mbar
    reply_delay = _told("reply_delay")   # s before each command's reply

    def __init__(self, bus_dir, name="kolv"):
        os.makedirs(bus_dir, mode=0o700, exist_ok=True)
        self.dir = bus_dir
        self.name = "%s-%d.can" % (name, os.getpid())
        self.path = os.path.join(bus_dir, self.name)
        self._told = {"silent": False, "misbehave": None, "supply": 7000, "reply_delay": 0.0}
        told, self._tell = os.pipe()
        self._records, records = os.pipe()
        try:
            fcntl.fcntl(records, F_SETPIPE_SZ, PIPE_SIZE)
        except OSError:
            pass
        os.set_blocking(self._records, False)
        self._pending = b""
        self.frames = []             # (monotonic time, id, data) received
        self.out = simbus.Sender(bus_dir, self.name)
        self.proc = subprocess.Popen([sys.executable, "-B", os.path.abspath(__file__), bus_dir, self.name,
                                      str(told), str(records)], pass_fds=(told, records))
        os.close(told)
        os.close(records)
        end = time.monotonic() + 30
        while not os.path.exists(self.path):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise SystemExit("FAIL: the simulated unit did not start")
            time.sleep(0.01)

    def send(self, can_id, data):
        """A frame as from the unit."""
        self.out.send(frame_bytes(can_id, data))

    def send_errors(self, unit_bits=0, channel_bytes=(0, 0, 0)):
        """An error report: 24 unit error bits and three channel bytes."""
        self.send(ERRORS, error_report(unit_bits, channel_bytes))

    def close(self):
        os.close(self._tell)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self.out.close()
        os.close(self._records)

    # ------------------------------------------------------------ records

    def _take(self):
        while True:
            try:
                data = os.read(self._records, 1 << 16)
            except BlockingIOError:
                break
            if not data:
                break
            self._pending += data
        whole = len(self._pending) - len(self._pending) % RECORD.size
        for i in range(0, whole, RECORD.size):
            t, can_id, n, raw = RECORD.unpack_from(self._pending, i)
            self.frames.append((t, can_id, raw[:n]))
        self._pending = self._pending[whole:]

    def mark(self):
        self._take()
        return len(self.frames)

    def received(self, start=0):
        self._take()
        return list(self.frames[start:])

    def wait_frame(self, pred, timeout, start=0):
        """The first frame after index start for which pred(id, data) holds,
        as (time, id, data); None after timeout seconds."""
        end = time.monotonic() + timeout
        while True:
            for f in self.received(start):
                if pred(f[1], f[2]):
                    return f
            if time.monotonic() >= end:
                return None
            time.sleep(0.01)


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
