"""An UltraDrive servo drive on DeviceNet, on the simulated CAN bus, for the
integration tests: a DeviceNet slave (dnpeer.Peer) with Identity vendor 1,
device type 115, a Parameter Object (class 0x0F, instance = parameter
number, attribute 1; instance 1 the drive's name, 2 its version text) and
the predefined master/slave set with polled I/O and change of state.

Its I/O data, as the master and the drive agree on it:
- the poll command (group 2 message 5, 8 bytes): byte 1 the control byte
  (bit 7 motor on), byte 2 the feedback code wanted (bits 0-3), bit 7 of
  byte 2 set when bytes 3-7 carry a command (code, 32-bit value
  little-endian);
- the poll response (group 1 message 15, 5 bytes): bit 7 of byte 0 the
  acknowledge (set from a poll that carried a command until a poll without one follows it), bits 0-3 the
  feedback code, then its value (32 bits little-endian): 1 the position in
  counts, 3 the torque, 4 and 5 the low and high half of the error word;
- the status (group 1 message 13, 4 bytes, while change of state is
  allocated): byte 2 bit 7 motor on, byte 3 bit 1 fault, byte 3 bit 6 brake
  released; sent on every change.

The drive can fall silent (it neither receives nor sends) and come back as
after a power cycle (its set released). Faults on request: poll responses
of another length; poll responses held back and sent two at a time (as a
bus that delivers late does: the master reads an answer only after it has
sent the next poll). It can answer each explicit request late
(reply_delay seconds) and flood the bus with stray status and feedback
frames.
"""

import struct
import threading
import time

import dnpeer as dn

CHOICE_POLLED = 0x02
CHOICE_COS = 0x10
CHOICE_ACK_SUPPRESSION = 0x40
CONNECTION_CLASS = 5
POLL_INSTANCE = 2
COS_INSTANCE = 4
PARAM_CLASS = 0x0F

VENDOR = 1
DEVICE_TYPE = 115


# ------------------------------------------------------------ frame encoder

def poll_command_id(mac):
    return 0x400 | (mac << 3) | 5


def poll_response_id(mac):
    return (15 << 6) | mac


def cos_id(mac):
    return (13 << 6) | mac


def encode_feedback(ack, code, value):
    return bytes([(0x80 if ack else 0) | (code & 0x0F)]) + struct.pack("<I", value & 0xFFFFFFFF)


def decode_poll(data):
    """(control, feedback code, command or None) of a poll command; command
    = (code, value signed)."""
    data = bytes(data)
    if len(data) != 8:
        return None
    cmd = (data[3], struct.unpack("<i", data[4:8])[0]) if data[2] & 0x80 else None
    return data[1], data[2] & 0x0F, cmd


def encode_status(motor_on, fault, brake_released):
    return bytes([0, 0, 0x80 if motor_on else 0, (0x02 if fault else 0) | (0x40 if brake_released else 0)])


class UltraDrive(dn.Peer):
    def __init__(self, bus_dir, mac, pcap=None, vendor=VENDOR, device_type=DEVICE_TYPE, name=b"UDSIM",
                 version=b"2.3.4"):
        super().__init__(bus_dir, mac, vendor=vendor, product_name=b"UltraDrive", product_code=7,
                         device_type=device_type, revision=(1, 1), pcap=pcap, name="udrv")
        # Parameter number -> raw bytes of attribute 1.
        self.params = {1: bytes([len(name)]) + name, 2: bytes([len(version)]) + version,
                       223: struct.pack("<H", 2000),      # x 4: 8000 counts a revolution
                       196: struct.pack("<H", 200),       # torque scale 524288 / 200
                       218: struct.pack("<H", 26214), 217: struct.pack("<H", 13107),
                       134: struct.pack("<H", 1), 131: struct.pack("<H", 325),
                       147: struct.pack("<h", -5 * 128), 148: struct.pack("<h", 35 * 128)}
        self.param_writes = []           # (parameter, raw bytes) in order
        self.position = 0                # counts
        self.torque = 0
        self.errors = 0                  # 64-bit error word
        self.fault = False
        self.brake_released = False
        self.motor_on_reported = None    # None: follows the control byte
        self.control = 0
        self.ack = False
        self.ack_due = False             # a command taken and not yet acknowledged and seen
        self.withhold_ack = False        # the drive is slow to acknowledge
        self.commands = []               # (monotonic time, code, value) of each command taken
        self.polls = []                  # (monotonic time, raw) of each poll command
        self.bad_length = None
        self.answer_in_pairs = False
        self.reply_delay = 0.0           # seconds each explicit reply waits
        self._held = None                # an answer held back (answer_in_pairs)
        self.rates = {POLL_INSTANCE: 0, COS_INSTANCE: 0}
        self._last_status = None
        self._lock = threading.Lock()
        self.slave_choices = dn.CHOICE_EXPLICIT | CHOICE_POLLED | CHOICE_COS | CHOICE_ACK_SUPPRESSION
        self.on_allocate = self._allocated
        self.on_release = self._released

    # -- predefined set
    def _allocated(self, choice):
        if choice & CHOICE_POLLED:
            self.io_handlers[poll_command_id(self.mac)] = self._poll
        if choice & CHOICE_COS:
            self._last_status = None

    def _released(self, choice):
        if choice & CHOICE_POLLED:
            self.io_handlers.pop(poll_command_id(self.mac), None)

    def status(self):
        on = (self.control & 0x80) != 0 if self.motor_on_reported is None else self.motor_on_reported
        return encode_status(on, self.fault, self.brake_released)

    def send_status(self, force=False):
        s = self.status()
        if self.allocated & CHOICE_COS and (force or s != self._last_status):
            self._last_status = s
            self.send(cos_id(self.mac), s)

    def _poll(self, data):
        decoded = decode_poll(data)
        with self.cond:
            self.polls.append((time.monotonic(), bytes(data)))
            if decoded is not None:
                self.control, code, cmd = decoded
                if cmd is not None:
                    self.commands.append((time.monotonic(), cmd[0], cmd[1]))
                    self.ack_due = True
                elif self.ack:
                    # The master saw the acknowledge and took the command bit back.
                    self.ack_due = False
                self.ack = self.ack_due and not self.withhold_ack
            self.cond.notify_all()
        if decoded is None:
            return
        value = {1: self.position, 3: self.torque, 4: self.errors & 0xFFFFFFFF,
                 5: self.errors >> 32}.get(code, 0)
        reply = encode_feedback(self.ack, code, value)
        if self.bad_length is not None:
            reply = (reply + bytes(8))[:self.bad_length]
        held, self._held = self._held, None
        if held is not None:
            self.send(poll_response_id(self.mac), held)
        if self.answer_in_pairs and held is None:
            self._held = reply
        else:
            self.send(poll_response_id(self.mac), reply)
        self.send_status()

    # -- the test's side
    def wait_commands(self, predicate, timeout=10):
        return self.wait(lambda: predicate(list(self.commands)), timeout)

    def _power_cycle(self):
        self.control = 0
        self.ack = False
        self.ack_due = False

    def flood(self, seconds, gap=0.001):
        """Status frames and feedback frames of a wrong length, one of each
        every gap seconds, for seconds."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.send(cos_id(self.mac), self.status())
            self.send(poll_response_id(self.mac), bytes(3))
            time.sleep(gap)

    # -- explicit requests
    def serve_explicit(self, conn, message):
        if self.reply_delay > 0 and message and not message[0] & 0x80:
            time.sleep(self.reply_delay)
        super().serve_explicit(conn, message)

    def _execute(self, conn, service, cls, inst, data):
        ok = service | 0x80
        get = service == dn.GET_ATTRIBUTE_SINGLE and len(data) == 1
        if cls == PARAM_CLASS:
            if get and data[0] == 1:
                raw = self.params.get(inst)
                return [ok] + list(raw) if raw is not None else [dn.ERROR_RESPONSE, 0x16, 0xFF]
            if service == dn.SET_ATTRIBUTE_SINGLE and data[:1] == b"\x01" and len(data) in (2, 3, 5):
                self.params[inst] = bytes(data[1:])
                with self.cond:
                    self.param_writes.append((inst, bytes(data[1:])))
                    self.cond.notify_all()
                return [ok]
            return [dn.ERROR_RESPONSE, 0x14, 0xFF]
        if cls == CONNECTION_CLASS and inst in (POLL_INSTANCE, COS_INSTANCE):
            sizes = {POLL_INSTANCE: (5, 8), COS_INSTANCE: (4, 0)}[inst]
            if get and data[0] == 7:
                return [ok] + list(struct.pack("<H", sizes[0]))
            if get and data[0] == 8:
                return [ok] + list(struct.pack("<H", sizes[1]))
            if get and data[0] == 9:
                return [ok] + list(struct.pack("<H", self.rates[inst]))
            if service == dn.SET_ATTRIBUTE_SINGLE and data[:1] == b"\x09" and len(data) == 3:
                self.rates[inst] = struct.unpack("<H", data[1:3])[0]
                return [ok] + list(data[1:3])
            return [dn.ERROR_RESPONSE, 0x14, 0xFF]
        if cls == 3 and inst == 1:
            if get and data[0] == 2:
                return [ok, self.allocated, self.master]
            if service == dn.ALLOCATE and len(data) == 2:
                choice = data[0]
                if choice & ~self.slave_choices:
                    return [dn.ERROR_RESPONSE, 0x02, 0x02]
                if choice & self.allocated & ~(dn.CHOICE_EXPLICIT | CHOICE_ACK_SUPPRESSION):
                    return [dn.ERROR_RESPONSE, 0x0B, 0x02]
                self.allocated |= choice
                self._allocated(choice)
                return [ok, 0]
        return super()._execute(conn, service, cls, inst, data)
