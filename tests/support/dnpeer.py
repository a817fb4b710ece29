"""A DeviceNet node of its own on the simulated CAN bus, for the integration
tests: it checks its MAC id, opens and closes explicit connections through
the unconnected port (groups 2 and 3) and allocates the predefined
master/slave explicit connection, sends requests and takes responses with
fragmentation both ways, and answers other nodes in the same roles (so that
two peers can talk to each other). As a slave it offers the choices of its
predefined set that slave_choices names (a module of its own adds the I/O
behind them through on_allocate, on_release and io_handlers), and it can
fall silent (silent: it neither receives nor sends). Everything it sends and receives can be
written to a capture file (pcap, link type 227), which read_pcap reads
back and tshark_fields decodes with tshark.

The simulated bus: a directory of Unix datagram sockets ("*.can"); a frame
goes to every other socket of the directory as 16 bytes: the identifier as
a 32-bit big-endian word, the length byte, three zero bytes and eight data
bytes; a receiver that does not read loses frames (simbus.py).

Threads: one reader thread per peer takes every frame, answers what a
server answers at once (duplicate MAC id checks, open and close requests,
fragment acknowledges) and hands requests that need a reply to a worker
thread (a fragmented reply waits for acknowledges that the reader takes).
Client calls run on the caller's thread and wait for what the reader saw.
"""

import collections
import os
import socket
import struct
import subprocess
import threading
import time

import simbus

WIRE_SIZE = 16

# Services
GET_ATTRIBUTE_SINGLE = 0x0E
SET_ATTRIBUTE_SINGLE = 0x10
FIND_NEXT_OBJECT_INSTANCE = 0x11
ALLOCATE = 0x4B
RELEASE = 0x4C
ERROR_RESPONSE = 0x94

# Allocation choice bits of the predefined master/slave set
CHOICE_EXPLICIT = 0x01

# Fragment types (bits 7-6 of the fragment byte)
FRAG_FIRST, FRAG_LAST, FRAG_ACK = 0, 2, 3

ACK_WAIT = 1.0          # how long a sender waits for an acknowledge
REPLY_WAIT = 2.0        # how long a client waits for a reply


class PeerError(Exception):
    """A protocol step that did not go as the peer expected."""


# ------------------------------------------------------------------ frames

def encode_frame(can_id, data):
    data = bytes(data)
    if len(data) > 8:
        raise ValueError("more than 8 data bytes")
    return struct.pack(">IB3x", can_id, len(data)) + data + bytes(8 - len(data))


def decode_frame(buf):
    """(id, data) of a 16-byte datagram, or None when it is not a frame."""
    if len(buf) != WIRE_SIZE:
        return None
    can_id, n = struct.unpack(">IB", buf[:5])
    if n > 8 or buf[5:8] != bytes(3):
        return None
    return can_id, bytes(buf[8:8 + n])


# ------------------------------------------------------------- identifiers

def group2(mac, msg):
    return 0x400 + mac * 8 + msg


def group3(msg, mac):
    return 0x600 + msg * 64 + mac


def unconnected_request(src):      # group 3 message 6
    return group3(6, src)


def unconnected_response(src):     # group 3 message 5
    return group3(5, src)


def group2_only_request(dst):      # group 2 message 6
    return group2(dst, 6)


def predefined_response(src):      # group 2 message 3
    return group2(src, 3)


def predefined_request(dst):       # group 2 message 4
    return group2(dst, 4)


def dup_mac_id(mac):               # group 2 message 7
    return group2(mac, 7)


# ------------------------------------------------------------ capture file

PCAP_LINK_SOCKETCAN = 227


class PcapWriter:
    """Appends frames to a capture file as the simulated bus writes it."""

    def __init__(self, path):
        self._f = open(path, "wb")
        self._lock = threading.Lock()
        self._f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, PCAP_LINK_SOCKETCAN))
        self._f.flush()

    def record(self, can_id, data):
        t = time.time()
        sec, usec = int(t), int((t - int(t)) * 1e6)
        with self._lock:
            self._f.write(struct.pack("<IIII", sec, usec, WIRE_SIZE, WIRE_SIZE) + encode_frame(can_id, data))
            self._f.flush()

    def close(self):
        with self._lock:
            self._f.close()


def read_pcap(path):
    """The frames of a capture file of link type 227: a list of
    (time, id, data)."""
    with open(path, "rb") as f:
        raw = f.read()
    if len(raw) < 24:
        raise PeerError("%s: no capture header" % path)
    magic, _, _, _, _, _, link = struct.unpack("<IHHiIII", raw[:24])
    if magic != 0xA1B2C3D4 or link != PCAP_LINK_SOCKETCAN:
        raise PeerError("%s: magic 0x%x link %d" % (path, magic, link))
    frames, pos = [], 24
    while pos + 16 <= len(raw):
        sec, usec, caplen, _ = struct.unpack("<IIII", raw[pos:pos + 16])
        frame = decode_frame(raw[pos + 16:pos + 16 + caplen])
        if frame is None:
            raise PeerError("%s: record at %d is no frame" % (path, pos))
        frames.append((sec + usec / 1e6, frame[0], frame[1]))
        pos += 16 + caplen
    if pos != len(raw):
        raise PeerError("%s: %d bytes left over" % (path, len(raw) - pos))
    return frames


# How tshark is told that CAN frames carry DeviceNet.
TSHARK_DECODE = ["-d", "can.subdissector,devicenet"]


def tshark(path, *args):
    """tshark's output for the capture file, decoded as DeviceNet."""
    r = subprocess.run(["tshark", "-n", "-r", path] + TSHARK_DECODE + list(args),
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise PeerError("tshark %s: %s" % (" ".join(args), r.stderr.strip()))
    return r.stdout


def tshark_fields(path, fields, display_filter=None):
    """One dict per packet (that passes the filter): field name -> text
    ("" when the packet does not have it; several values comma-separated)."""
    args = ["-T", "fields", "-E", "separator=\t", "-E", "occurrence=a", "-E", "aggregator=,"]
    for f in fields:
        args += ["-e", f]
    if display_filter:
        args += ["-Y", display_filter]
    rows = []
    for line in tshark(path, *args).splitlines():
        rows.append(dict(zip(fields, line.split("\t") + [""] * len(fields))))
    return rows


def check_capture(path, allowed_malformed=lambda can_id, data: False):
    """Checks that tshark decodes every frame of the capture as DeviceNet
    and finds none malformed except those allowed (a predicate on the
    frame's id and data). Returns tshark's rows of frame number, CAN id and
    protocols."""
    frames = read_pcap(path)
    rows = tshark_fields(path, ["frame.number", "can.id", "frame.protocols"])
    if len(rows) != len(frames):
        raise PeerError("tshark shows %d packets of %d" % (len(rows), len(frames)))
    for row, (_, can_id, data) in zip(rows, frames):
        if "devicenet" not in row["frame.protocols"].split(":"):
            raise PeerError("frame %s (id 0x%x %s) not decoded as DeviceNet: %s"
                            % (row["frame.number"], can_id, data.hex(), row["frame.protocols"]))
    for row in tshark_fields(path, ["frame.number"], "_ws.malformed"):
        _, can_id, data = frames[int(row["frame.number"]) - 1]
        if not allowed_malformed(can_id, data):
            raise PeerError("tshark: frame %s (id 0x%x %s) malformed"
                            % (row["frame.number"], can_id, data.hex()))
    return rows


# --------------------------------------------------------------------- bus

class Bus:
    """One port on a simulated bus directory."""

    _seq = 0

    def __init__(self, directory, name):
        os.makedirs(directory, mode=0o700, exist_ok=True)
        self.dir = directory
        Bus._seq += 1
        self.name = "%s-%d-%d.can" % (name, os.getpid(), Bus._seq)
        self.path = os.path.join(directory, self.name)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.05)
        self._out = simbus.Sender(directory, self.name)   # a full receiver loses frames

    def send(self, can_id, data):
        self._out.send(encode_frame(can_id, data))

    def receive(self):
        """(id, data) of the next frame, None after 50 ms without one."""
        while True:
            try:
                buf = self.sock.recv(64)
            except socket.timeout:
                return None
            frame = decode_frame(buf)
            if frame is not None:
                return frame

    def close(self):
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self.sock.close()
        self._out.close()


# ------------------------------------------------------------- connections

class Connection:
    """One end of an explicit messaging connection: produces on one id and
    consumes on another. `mac` is the other end's MAC id, which the header
    byte of each frame carries; `instance` the other end's connection
    instance (None when unknown)."""

    def __init__(self, peer, produced_id, consumed_id, mac, instance=None, server=False,
                 body_format=0, group=None):
        self.peer = peer
        self.produced_id = produced_id
        self.consumed_id = consumed_id
        self.mac = mac
        self.instance = instance
        self.server = server
        self.body_format = body_format
        self.group = group
        self.xid = 0                     # transaction bit of our frames
        self.rx_xid = 0                  # transaction bit of the last frame received
        self.rx = bytearray()            # message being reassembled
        self.rx_count = -1               # count of the last fragment taken
        self.messages = collections.deque()
        self.acks = collections.deque()  # (count, status) of acknowledges received
        self.acks_sent = []              # counts this end acknowledged
        self.ack_delay = 0               # seconds each acknowledge is held back
        self.fragments_received = []     # (fragment byte) of each fragmented frame received
        self.last_rx = time.monotonic()
        self.expected_packet_rate = 2500
        self.no_message_yet = True

    # -- receive side (reader thread)
    def take(self, data):
        self.last_rx = time.monotonic()
        if len(data) < 2:
            return
        header = data[0]
        if not header & 0x80:
            self._take_xid(header)
            self._complete(bytes(data[1:]))
            return
        ftype, count = data[1] >> 6, data[1] & 63
        if ftype == FRAG_ACK:
            if len(data) >= 3:
                self.acks.append((count, data[2]))
            return
        self.fragments_received.append(data[1])
        self._take_xid(header)
        if ftype == FRAG_FIRST:
            self.rx = bytearray(data[2:])
            self.rx_count = count
            if count == 0x3F:       # the whole message in one fragment
                self._ack(count)
                self._complete(bytes(self.rx))
                return
        elif count == (self.rx_count + 1) & 63:
            self.rx += data[2:]
            self.rx_count = count
        elif count == self.rx_count:
            self._ack(count)        # our acknowledge was lost: the sender repeats the fragment
            return
        else:
            return                  # out of sequence: not acknowledged
        self._ack(count)
        if ftype == FRAG_LAST:
            self._complete(bytes(self.rx))
            self.rx = bytearray()

    def _take_xid(self, header):
        # A server answers with the transaction bit of the request; a
        # client's bit is its own, which the response must echo.
        self.rx_xid = (header >> 6) & 1
        if self.server:
            self.xid = self.rx_xid

    def _ack(self, count):
        frame = [self._hdr(0x80), 0xC0 | count, 0]
        if self.ack_delay:
            threading.Timer(self.ack_delay, self.peer.send, (self.produced_id, frame)).start()
        else:
            self.peer.send(self.produced_id, frame)
        self.acks_sent.append(count)

    def _complete(self, message):
        if not message:
            return
        self.no_message_yet = False
        with self.peer.cond:
            self.messages.append((message, self.rx_xid))
            self.peer.cond.notify_all()
        if self.server:
            self.peer.post(lambda: self.peer.serve_explicit(self, message))

    def _hdr(self, bits):
        return bits | (self.xid << 6) | self.mac

    # -- send side (caller's thread)
    def send_message(self, message, force_fragments=False):
        """Sends a message: one frame up to 7 bytes, else fragments of 6
        bytes, each after the acknowledge of the one before."""
        message = bytes(message)
        if len(message) <= 7 and not force_fragments:
            self.peer.send(self.produced_id, [self._hdr(0)] + list(message))
            return
        chunks = [message[i:i + 6] for i in range(0, len(message), 6)] or [b""]
        for i, chunk in enumerate(chunks):
            count = i & 63
            if len(chunks) == 1:
                frag = 0x3F
            elif i == 0:
                frag = 0x00
            elif i == len(chunks) - 1:
                frag = 0x80 | count
            else:
                frag = 0x40 | count
            with self.peer.cond:
                self.acks.clear()
            self.peer.send(self.produced_id, [self._hdr(0x80), frag] + list(chunk))
            status = self.wait_ack(frag & 63)
            if status != 0:
                raise PeerError("fragment 0x%02x acknowledged with status %d" % (frag, status))

    def wait_ack(self, count, timeout=ACK_WAIT):
        def got():
            return next((s for c, s in self.acks if c == count), None)
        if not self.peer.wait(lambda: got() is not None, timeout):
            raise PeerError("no acknowledge of fragment %d from MAC %d" % (count, self.mac))
        return got()

    def request(self, service, cls, inst, data=b"", force_fragments=False, timeout=REPLY_WAIT):
        """Sends an explicit request (body format of the connection) and
        returns the response: the service byte with bit 7 set and the
        reply data, or 0x94 general additional."""
        body = bytes([service]) + encode_path(self.body_format, cls, inst) + bytes(data)
        with self.peer.cond:
            self.messages.clear()
        self.xid ^= 1                    # each request a new transaction
        self.send_message(body, force_fragments)
        if not self.peer.wait(lambda: len(self.messages) > 0, timeout):
            raise PeerError("no response from MAC %d to service 0x%02x" % (self.mac, service))
        with self.peer.cond:
            message, xid = self.messages.popleft()
        if xid != self.xid:
            raise PeerError("response %s with transaction bit %d to a request with %d"
                            % (message.hex(), xid, self.xid))
        return message

    def get_attribute(self, cls, inst, attr):
        """The attribute's value bytes; PeerError on an error response."""
        r = self.request(GET_ATTRIBUTE_SINGLE, cls, inst, [attr])
        if r[0] != GET_ATTRIBUTE_SINGLE | 0x80:
            raise PeerError("Get_Attribute_Single %d/%d/%d: %s" % (cls, inst, attr, r.hex()))
        return r[1:]


def encode_path(body_format, cls, inst):
    """Class and instance of an explicit request in the body format."""
    c16, i16 = body_format in (2, 3), body_format in (1, 2)
    return (struct.pack("<H", cls) if c16 else bytes([cls])) + \
           (struct.pack("<H", inst) if i16 else bytes([inst]))


def decode_path(body_format, body):
    """(class, instance, rest) of a request body after its service byte;
    None when too short."""
    c16, i16 = body_format in (2, 3), body_format in (1, 2)
    n = (2 if c16 else 1) + (2 if i16 else 1)
    if len(body) < n:
        return None
    cls = struct.unpack("<H", body[:2])[0] if c16 else body[0]
    p = 2 if c16 else 1
    inst = struct.unpack("<H", body[p:p + 2])[0] if i16 else body[p]
    return cls, inst, body[n:]


# -------------------------------------------------------------------- peer

class Peer:
    """A DeviceNet node on the simulated bus (see the module's text)."""

    def __init__(self, bus_dir, mac, vendor=0x1234, serial=0x00C0FFEE, pcap=None, name="dnpeer",
                 product_name=b"PEER", device_type=0, product_code=1, revision=(1, 0)):
        self.mac = mac
        self.vendor = vendor
        self.serial = serial
        self.identity = {1: struct.pack("<H", vendor), 2: struct.pack("<H", device_type),
                         3: struct.pack("<H", product_code), 4: bytes(revision),
                         5: struct.pack("<H", 0), 6: struct.pack("<I", serial),
                         7: bytes([len(product_name)]) + product_name, 8: bytes([3])}
        self.bus = Bus(bus_dir, "%s%d" % (name, mac))
        self.pcap = PcapWriter(pcap) if pcap else None
        self.cond = threading.Condition()
        self.log = []                    # (monotonic time, id, data, sent) of every frame
        self.online = False
        self.fault = False               # another node checked or holds our MAC id
        self.connections = {}            # consumed id -> Connection
        self.server_instances = {}       # instance -> Connection (our own, as a server)
        self.next_instance = 6
        self.allocated = 0               # choice bits of our predefined set
        self.master = 255
        # Choice bits of the predefined set this node offers (a slave with
        # I/O adds its polled and change-of-state bits); on_allocate and
        # on_release are told of each change of the set.
        self.slave_choices = CHOICE_EXPLICIT
        self.on_allocate = lambda choice: None
        self.on_release = lambda choice: None
        # I/O messages this node consumes: id -> handler(data), reader thread.
        self.io_handlers = {}
        # A silent node neither receives nor sends (unplugged).
        self.silent = False
        self.stop_flag = False
        self._jobs = collections.deque()
        self.reader = threading.Thread(target=self._read, name="dnpeer-read", daemon=True)
        self.worker = threading.Thread(target=self._work, name="dnpeer-work", daemon=True)
        self.reader.start()
        self.worker.start()

    # ------------------------------------------------------------ plumbing
    def send(self, can_id, data):
        # Noted before it goes out, so that no answer to it is noted first.
        data = bytes(data)
        if self.silent:
            return
        self._note(can_id, data, True)
        self.bus.send(can_id, data)

    def _note(self, can_id, data, sent):
        if self.pcap:
            self.pcap.record(can_id, data)
        with self.cond:
            self.log.append((time.monotonic(), can_id, data, sent))
            self.cond.notify_all()

    def wait(self, predicate, timeout):
        """Waits up to timeout seconds until predicate() (called under the
        peer's lock) holds; its last result."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                r = predicate()
                if r:
                    return r
                left = end - time.monotonic()
                if left <= 0:
                    return r
                self.cond.wait(left)

    def wait_frame(self, match, timeout=REPLY_WAIT, start=None):
        """The first frame received from log position start on (now when
        None) for which match(id, data) holds: (id, data), or None."""
        with self.cond:
            pos = len(self.log) if start is None else start

        def find():
            for _, can_id, data, sent in self.log[pos:]:
                if not sent and match(can_id, data):
                    return (can_id, data)
            return None
        return self.wait(find, timeout)

    def mark(self):
        with self.cond:
            return len(self.log)

    def frames(self, start=0, sent=None):
        with self.cond:
            return [(t, i, d, s) for t, i, d, s in self.log[start:] if sent is None or s == sent]

    def post(self, job):
        with self.cond:
            self._jobs.append(job)
            self.cond.notify_all()

    def _work(self):
        while True:
            with self.cond:
                while not self._jobs and not self.stop_flag:
                    self.cond.wait(0.1)
                if self.stop_flag:
                    return
                job = self._jobs.popleft()
            try:
                job()
            except PeerError:
                pass            # the other end went away; a client sees its own failure

    def close(self):
        self.stop_flag = True
        self.reader.join(2)
        with self.cond:
            self.cond.notify_all()
        self.worker.join(2)
        self.bus.close()
        if self.pcap:
            self.pcap.close()

    def _read(self):
        while not self.stop_flag:
            frame = self.bus.receive()
            if frame is None:
                self._watchdogs()
                continue
            can_id, data = frame
            if self.silent:
                continue
            self._note(can_id, data, False)
            self._dispatch(can_id, data)

    def _dispatch(self, can_id, data):
        if can_id == dup_mac_id(self.mac):
            self._dup_mac(data)
        elif 0x780 <= can_id <= 0x7BF:          # unconnected requests
            if len(data) >= 2 and data[0] & 0x3F == self.mac and not data[1] & 0x80 and self.online:
                self._ucmm(can_id & 63, data)
        elif can_id == group2_only_request(self.mac):
            if self.online:
                self._group2_only(data)
        conn = self.connections.get(can_id)
        if conn is not None:
            conn.take(data)
        handler = self.io_handlers.get(can_id)
        if handler is not None:
            handler(data)

    # ----------------------------------------------- duplicate MAC id check
    def dup_mac_message(self, response):
        return bytes([(0x80 if response else 0) | 1]) + struct.pack("<HI", self.vendor, self.serial)

    def _dup_mac(self, data):
        if len(data) == 7 and not data[0] & 0x80:
            if self.online:
                self.send(dup_mac_id(self.mac), self.dup_mac_message(True))
            else:
                self.fault = True
        else:
            self.fault = True

    def check_mac(self):
        """The duplicate MAC id check: two requests a second apart; on line
        (True) when nobody answered or checked the same MAC id within
        2 s."""
        self.fault = False
        for _ in range(2):
            self.send(dup_mac_id(self.mac), self.dup_mac_message(False))
            if self.wait(lambda: self.fault, 1.0):
                return False
        self.online = True
        return True

    # --------------------------------------------------------- client: UCMM
    def unconnected(self, mac, data, timeout=REPLY_WAIT):
        """Sends an unconnected request to mac and returns its response
        (the data of the frame 0x740 + mac), or None."""
        start = self.mark()
        self.send(unconnected_request(self.mac), bytes([mac]) + bytes(data))
        r = self.wait_frame(lambda i, d: i == unconnected_response(mac) and len(d) >= 2 and
                            d[0] & 0x3F == self.mac and d[1] & 0x80, timeout, start)
        return r[1] if r else None

    def probe(self, mac, timeout=0.5):
        """The unconnected probe (a truncated open request): the response
        of a present node, or None."""
        return self.unconnected(mac, [ALLOCATE], timeout)

    def open(self, mac, group=3, body_format=0, source_msg=None):
        """Opens an explicit connection to mac through its unconnected port
        (group 2 or 3). Returns the Connection; PeerError with the response
        when refused."""
        if group == 3:
            src = 4 if source_msg is None else source_msg
            select = 0x30 | src
        elif group == 2:
            src = None
            select = 0x10
        else:
            raise ValueError("group %d" % group)
        r = self.unconnected(mac, [ALLOCATE, body_format, select])
        if r is None:
            raise PeerError("no answer to the open request to MAC %d" % mac)
        if len(r) != 6 or r[1] != 0xCB:
            raise PeerError("open request to MAC %d refused: %s" % (mac, r.hex()))
        ids, inst = r[3], struct.unpack("<H", r[4:6])[0]
        if group == 3:
            consumed, produced = group3(ids & 0xF, mac), group3(src, self.mac)
        else:
            consumed, produced = group2(mac, ids & 0xF), group2(mac, ids >> 4)
        conn = Connection(self, produced, consumed, mac, inst, body_format=r[2] & 0xF, group=group)
        self.connections[consumed] = conn
        return conn

    def close_connection(self, mac, instance):
        """The close request for instance at mac: the response bytes
        after the header (0xCC, or 0x94 general additional)."""
        r = self.unconnected(mac, [RELEASE] + list(struct.pack("<H", instance)))
        if r is None:
            raise PeerError("no answer to the close request to MAC %d" % mac)
        return r[1:]

    def fall_silent(self):
        """Unplugged: the node neither receives nor sends."""
        self.silent = True

    def come_back(self):
        """Back on the bus as after a power cycle: nothing allocated, no
        connection, and the node's own state reset (_power_cycle)."""
        with self.cond:
            self.allocated = 0
            self.master = 255
            self.server_instances.clear()
            self.connections.clear()
            self.io_handlers.clear()
            self._power_cycle()
        self.silent = False

    def _power_cycle(self):
        """What a node of a kind of its own forgets at a power cycle (under
        self.cond)."""

    def forget(self, conn):
        self.connections.pop(conn.consumed_id, None)

    # ------------------------------------------ client: predefined master/slave set
    def allocate(self, mac, choice=CHOICE_EXPLICIT):
        """Allocates the predefined set of mac (this peer its master).
        Returns (response bytes after the header, Connection or None)."""
        start = self.mark()
        self.send(group2_only_request(mac), [self.mac, ALLOCATE, 3, 1, choice, self.mac])
        r = self.wait_frame(lambda i, d: i == predefined_response(mac) and len(d) >= 2, REPLY_WAIT, start)
        if r is None:
            raise PeerError("no answer to the allocate request to MAC %d" % mac)
        data = r[1]
        conn = None
        if len(data) == 3 and data[1] == ALLOCATE | 0x80 and choice & CHOICE_EXPLICIT:
            conn = Connection(self, predefined_request(mac), predefined_response(mac), mac,
                              1, body_format=data[2] & 0xF, group=2)
            self.connections[conn.consumed_id] = conn
        return data[1:], conn

    def release(self, mac, choice=CHOICE_EXPLICIT, conn=None):
        """Releases choice of mac's predefined set, over the explicit
        connection (when given) or as a group-2-only request."""
        if conn is not None:
            r = conn.request(RELEASE, 3, 1, [choice])
            self.forget(conn)
            return r
        start = self.mark()
        self.send(group2_only_request(mac), [self.mac, RELEASE, 3, 1, choice])
        r = self.wait_frame(lambda i, d: i == predefined_response(mac) and len(d) >= 2, REPLY_WAIT, start)
        if r is None:
            raise PeerError("no answer to the release request to MAC %d" % mac)
        return r[1][1:]

    # ---------------------------------------------------- server side
    def _ucmm(self, src, data):
        hdr = src | (data[0] & 0x40)
        service = data[1]
        if service == ALLOCATE:
            reply = self._open_indication(src, data)
        elif service == RELEASE:
            reply = self._close_indication(data)
        else:
            reply = [ERROR_RESPONSE, 0x08, 0xFF]
        self.send(unconnected_response(self.mac), [hdr] + reply)

    def _open_indication(self, src, data):
        if len(data) > 5:
            return [ERROR_RESPONSE, 0x15, 0xFF]
        if len(data) < 4:
            return [ERROR_RESPONSE, 0x13, 0xFF]
        bf = data[2] & 0xF
        bf = bf if bf < 4 else 0
        select, msg = data[3] >> 4, data[3] & 0xF
        if select == 1:
            used = {c.produced_id for c in self.server_instances.values()} | set(self.connections)
            free = [m for m in range(6) if group2(self.mac, m) not in used and m not in (3, 4)]
            if len(free) < 2:
                return [ERROR_RESPONSE, 0x02, 0x03]
            produced, consumed = group2(self.mac, free[0]), group2(self.mac, free[1])
            ids = free[1] << 4 | free[0]
        elif select == 3:
            if msg > 4:
                return [ERROR_RESPONSE, 0x20, 0x02 if msg in (5, 6) else 0x01]
            used = {c.produced_id for c in self.server_instances.values()}
            free = [m for m in range(4, -1, -1) if group3(m, self.mac) not in used]
            if not free:
                return [ERROR_RESPONSE, 0x02, 0x03]
            produced, consumed = group3(free[0], self.mac), group3(msg, src)
            ids = 0xF0 | free[0]
        else:
            return [ERROR_RESPONSE, 0x20, 0x01]
        inst = self.next_instance
        self.next_instance += 1
        conn = Connection(self, produced, consumed, src, inst, server=True, body_format=bf)
        self.server_instances[inst] = conn
        self.connections[consumed] = conn
        return [0xCB, bf, ids] + list(struct.pack("<H", inst))

    def _close_indication(self, data):
        if len(data) != 4:
            return [ERROR_RESPONSE, 0x15 if len(data) > 4 else 0x13, 0xFF]
        inst = struct.unpack("<H", data[2:4])[0]
        conn = self.server_instances.pop(inst, None)
        if conn is None:
            return [ERROR_RESPONSE, 0x16, 0xFF]
        self.connections.pop(conn.consumed_id, None)
        return [0xCC]

    def _group2_only(self, data):
        # data: master MAC (source), service, class, instance, choice [, master MAC]
        if len(data) < 5:
            return
        hdr = data[0] & 0x3F
        service = data[1]
        if service == ALLOCATE and len(data) == 6:
            choice = data[4]
            if not choice & CHOICE_EXPLICIT or choice & ~self.slave_choices:
                reply = [ERROR_RESPONSE, 0x02, 0x02]
            elif self.allocated:
                reply = [ERROR_RESPONSE, 0x0B, 0x02]
            else:
                self.allocated, self.master = choice, data[5]
                conn = Connection(self, predefined_response(self.mac), predefined_request(self.mac),
                                  data[5], 1, server=True)
                self.server_instances[1] = conn
                self.connections[conn.consumed_id] = conn
                self.on_allocate(choice)
                reply = [ALLOCATE | 0x80, 0]
        elif service == RELEASE and len(data) == 5:
            reply = self._release(data[4])
        else:
            reply = [ERROR_RESPONSE, 0x08, 0xFF]
        self.send(predefined_response(self.mac), [hdr] + reply)

    def _release(self, choice):
        if not self.allocated & choice:
            return [ERROR_RESPONSE, 0x0B, 0x02]
        self.allocated &= ~choice
        if choice & CHOICE_EXPLICIT:
            conn = self.server_instances.pop(1, None)
            if conn:
                self.connections.pop(conn.consumed_id, None)
        if not self.allocated:
            self.master = 255
        self.on_release(choice)
        return [RELEASE | 0x80]

    def _watchdogs(self):
        """Server connections silent for 4 x their expected packet rate
        (at least 10 s before their first message) are deleted."""
        now = time.monotonic()
        for inst, conn in list(self.server_instances.items()):
            limit = 4 * conn.expected_packet_rate / 1000.0
            if conn.no_message_yet:
                limit = max(limit, 10.0)
            if conn.expected_packet_rate and now - conn.last_rx > limit:
                self.server_instances.pop(inst, None)
                self.connections.pop(conn.consumed_id, None)

    def serve_explicit(self, conn, message):
        """Answers a request on one of our server connections (worker
        thread): identity attributes, connection attributes and the
        instance list of the connection class."""
        if message[0] & 0x80:
            return
        service = message[0]
        path = decode_path(conn.body_format, message[1:])
        if path is None:
            reply = [ERROR_RESPONSE, 0x13, 0xFF]
        else:
            reply = self._execute(conn, service, *path)
        conn.send_message(bytes(reply))

    def _execute(self, conn, service, cls, inst, data):
        ok = service | 0x80
        if service == GET_ATTRIBUTE_SINGLE and cls == 1 and inst == 1:
            if len(data) != 1:
                return [ERROR_RESPONSE, 0x13 if not data else 0x15, 0xFF]
            value = self.identity.get(data[0])
            return [ok] + list(value) if value is not None else [ERROR_RESPONSE, 0x14, 0xFF]
        if cls == 5 and inst in self.server_instances:
            target = self.server_instances[inst]
            if service == SET_ATTRIBUTE_SINGLE and data[:1] == b"\x09" and len(data) == 3:
                target.expected_packet_rate = struct.unpack("<H", data[1:3])[0]
                return [ok] + list(data[1:3])
            if service == GET_ATTRIBUTE_SINGLE and data == b"\x09":
                return [ok] + list(struct.pack("<H", target.expected_packet_rate))
        if service == FIND_NEXT_OBJECT_INSTANCE and cls == 5 and len(data) == 1:
            after = [i for i in sorted(self.server_instances) if i > inst][:data[0]]
            return [ok, len(after)] + [b for i in after for b in struct.pack("<H", i)]
        if service == RELEASE and cls == 3 and inst == 1 and len(data) == 1:
            return self._release(data[0])
        return [ERROR_RESPONSE, 0x16 if cls not in (1, 3, 5) else 0x08, 0xFF]
