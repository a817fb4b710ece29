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
real-time priority where the machine allows it: like the unit itself, it
is held up neither by a busy host nor by the test's own work. KolvPeer is
the test's side of it: what the test tells the unit goes through a shared
control record, what the unit received through a file of records, and
frames the test sends for the unit leave from the test's process."""

import mmap
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import simbus

WIRE = 16

CMD, REPLY, CONFIG, CONFIG_REPLY = 593, 594, 641, 642
WATCHDOG, SET_VALUES = 611, 353
SENSORS, DIFF_SENSORS, ERRORS = 112, 114, 128

# The control record: running, silent, misbehaviour (an index of
# MISBEHAVIOUR), the supply pressure in mbar, the delay of each command's
# reply in s.
CONTROL = struct.Struct("<BBBxid")
MISBEHAVIOUR = (None, "length", "unknown", "noecho")
# A frame received: the time it came (time.monotonic), id, length, data.
RECORD = struct.Struct("<dIB8s")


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

    def __init__(self, bus_dir, name, control, records):
        self.path = os.path.join(bus_dir, name)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.out = simbus.Sender(bus_dir, name)
        self.control = control
        self.records = records
        self.period = 0.050         # reporting interval, s
        self.version = (2, 15)
        self.ref = 1000                             # mbar
        self.sensors = [2500, 2600, 2700]          # mbar
        self.diff = [120, 130, 0]
        self.pilot = [4000, 4100, 4200]
        self.temps = (253, 301)                     # 1/10 degree C
        self.volts = (330, 1200, 2400)              # 1/100 V
        self.read_control()

    def read_control(self):
        running, silent, misbehave, self.supply, self.reply_delay = CONTROL.unpack_from(self.control)
        self.running, self.silent = bool(running), bool(silent)
        self.misbehave = MISBEHAVIOUR[misbehave] if misbehave < len(MISBEHAVIOUR) else None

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

    def run(self, parent):
        next_report = time.monotonic()
        while self.running and os.getppid() == parent:
            self.sock.settimeout(min(0.01, max(next_report - time.monotonic(), 0.0005)))
            try:
                buf = self.sock.recv(64)
            except socket.timeout:
                buf = None
            now = time.monotonic()
            self.read_control()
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


def serve(bus_dir, name, control_path, records_path, parent):
    """The unit's process: ends with its parent at the latest."""
    try:
        import ctypes
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)      # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    simbus.realtime_thread()
    with open(control_path, "r+b") as f:
        control = mmap.mmap(f.fileno(), CONTROL.size)
    records = os.open(records_path, os.O_WRONLY | os.O_APPEND)
    unit = Unit(bus_dir, name, control, records)
    try:
        unit.run(parent)
    finally:
        unit.close()
        os.close(records)


# ---------------------------------------------------------------- the test's side

def _told(name):
    """An attribute of KolvPeer that the unit follows from now on."""
    def get(self):
        return self._told[name]

    def put(self, value):
        self._told[name] = value
        t = self._told
        CONTROL.pack_into(self._control, 0, t["running"], t["silent"], MISBEHAVIOUR.index(t["misbehave"]),
                          t["supply"], t["reply_delay"])
    return property(get, put)


class KolvPeer:
    """The unit, started on the bus in bus_dir (its files next to it)."""

    silent = _told("silent")             # neither receives nor sends
    misbehave = _told("misbehave")       # one of MISBEHAVIOUR
    supply = _told("supply")             # supply pressure, mbar
    reply_delay = _told("reply_delay")   # s before each command's reply
    running = _told("running")

    def __init__(self, bus_dir, name="kolv"):
        os.makedirs(bus_dir, mode=0o700, exist_ok=True)
        self.dir = bus_dir
        self.name = "%s-%d.can" % (name, os.getpid())
        self.path = os.path.join(bus_dir, self.name)
        self._files = tempfile.mkdtemp(prefix="kolvpeer-", dir=os.path.dirname(os.path.abspath(bus_dir)))
        control_path = os.path.join(self._files, "control")
        records_path = os.path.join(self._files, "records")
        with open(control_path, "wb") as f:
            f.write(bytes(CONTROL.size))
        open(records_path, "wb").close()
        with open(control_path, "r+b") as f:
            self._control = mmap.mmap(f.fileno(), CONTROL.size)
        self._told = {"running": True, "silent": False, "misbehave": None, "supply": 7000, "reply_delay": 0.0}
        self.running = True
        self._records = open(records_path, "rb")
        self._read = 0               # bytes of the records file taken
        self.frames = []             # (monotonic time, id, data) received
        self.out = simbus.Sender(bus_dir, self.name)
        self.proc = subprocess.Popen([sys.executable, "-B", os.path.abspath(__file__), bus_dir, self.name,
                                      control_path, records_path, str(os.getpid())])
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
        self.running = False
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
        self._records.close()
        self._control.close()
        for f in os.listdir(self._files):
            os.unlink(os.path.join(self._files, f))
        os.rmdir(self._files)

    # ------------------------------------------------------------ records

    def _take(self):
        self._records.seek(self._read)
        data = self._records.read()
        whole = len(data) - len(data) % RECORD.size
        for i in range(0, whole, RECORD.size):
            t, can_id, n, raw = RECORD.unpack_from(data, i)
            self.frames.append((t, can_id, raw[:n]))
        self._read += whole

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
    serve(*sys.argv[1:5], int(sys.argv[5]))
