"""A remote I/O node on the simulated CAN bus, for the integration tests: a
DeviceNet slave (dnpeer.Peer) that offers its predefined master/slave set
with polled I/O and change of state, answers the Identity attributes with a
chosen vendor id, product code and product name, the point-class counts
(the highest instance of classes 8 to 11, or for vendor 40 the attributes 7
to 10 of class 100 instance 1), the sizes of its poll and change-of-state
connections, and takes the expected packet rates its master sets.

Its I/O data (at most 8 bytes each way: no I/O fragmentation): a poll
command (group 2 message 5) of the consumed size carries the node's
outputs and is answered at once with its inputs (group 1 message 15); a
change of the inputs goes out as a change-of-state message (group 1 message
13) with the last cos_size bytes of the inputs while change of state is
allocated (acknowledges suppressed). The node can fall silent (it neither
receives nor sends) and come back as after a power cycle (its set
released). Faults on request: the next poll responses of another length;
every frame it sends held back reply_delay seconds (a late node); a flood of
stray frames (flood).

A node of product code 3 made with serop=True has no predefined change of
state: its master may instead create a dynamic Connection instance (Create
on class 5), set its attributes, and apply them; the node then produces the
last cos_size bytes of its inputs on change of state with the id it gave
(group 1 message 12), taking the path its poll connection produces from
(attribute 14 of instance 2). A node made with nofac=True does the same and
says so in attribute 100 of that object (1), which its master reads first;
it opens explicit connections on its unconnected port only.
"""

import struct
import time

import dnpeer as dn

CHOICE_POLLED = 0x02
CHOICE_COS = 0x10
CHOICE_ACK_SUPPRESSION = 0x40

CONNECTION_CLASS = 5
POLL_INSTANCE = 2
COS_INSTANCE = 4
ATTR_PRODUCED_SIZE = 7
ATTR_CONSUMED_SIZE = 8
ATTR_PACKET_RATE = 9
ATTR_PRODUCED_PATH = 14
RESET = 0x05
CREATE = 0x08
DELETE = 0x09
APPLY_ATTRIBUTES = 0x0D
# The path the poll connection produces from: the input assembly.
POLL_SOURCE = bytes([0x20, 0x04, 0x24, 0x65, 0x30, 0x03])


# ------------------------------------------------------------ frame encoder

def poll_command_id(mac):
    """The master's poll command to mac: group 2 message 5."""
    return 0x400 | (mac << 3) | 5


def poll_response_id(mac):
    """The poll response of mac: group 1 message 15."""
    return (15 << 6) | mac


def cos_id(mac):
    """The change-of-state message of mac: group 1 message 13."""
    return (13 << 6) | mac


def dynamic_cos_id(mac):
    """A dynamic change-of-state production of mac: group 1 message 12."""
    return (12 << 6) | mac


def encode_io(data):
    """An I/O message of up to 8 bytes is the frame's data as it stands."""
    data = bytes(data)
    if len(data) > 8:
        raise ValueError("I/O message of %d bytes needs fragmentation" % len(data))
    return data


class ZovNode(dn.Peer):
    def __init__(self, bus_dir, mac, vendor, product_code, product_name, input_size, output_size,
                 cos_size=None, points=None, pcap=None, revision=(2, 3), serop=False, nofac=False):
        """points: {class: highest instance} of the point classes 8 (digital
        inputs) to 11 (analog outputs); for vendor 40 {attribute: value} of
        class 100 instance 1 (7 analog outputs x 16, 8 analog inputs x 16,
        9 digital outputs, 10 digital inputs)."""
        super().__init__(bus_dir, mac, vendor=vendor, product_name=product_name, product_code=product_code,
                         device_type=7, revision=revision, pcap=pcap, name="zov")
        self.input_size, self.output_size = input_size, output_size
        self.cos_size = input_size if cos_size is None else cos_size
        self.points = dict(points or {})
        self.inputs = bytearray(input_size)
        self.outputs = bytearray(output_size)
        self.rates = {POLL_INSTANCE: 0, COS_INSTANCE: 0}
        self.polls = []                  # (monotonic time, data) of each poll command
        self.bad_length = None           # poll responses of this many bytes instead
        self.reply_delay = 0.0           # seconds each frame it sends is held back
        self.slave_choices = dn.CHOICE_EXPLICIT | CHOICE_POLLED | CHOICE_COS | CHOICE_ACK_SUPPRESSION
        self.on_allocate = self._allocated
        self.on_release = self._released
        self.serop = serop or nofac
        self.nofac = nofac
        self.requests = []               # (service, class, instance, data) of each explicit request
        self.dynamic = {}                # instance -> {attribute: bytes}, "applied": bool
        self.next_dynamic = 10
        if self.serop:
            self.slave_choices &= ~(CHOICE_COS | CHOICE_ACK_SUPPRESSION)

    def dynamic_cos_up(self):
        """True while an applied dynamic instance produces change of state."""
        return any(d.get("applied") for d in self.dynamic.values())

    # -- predefined set
    def _allocated(self, choice):
        if choice & CHOICE_POLLED:
            self.io_handlers[poll_command_id(self.mac)] = self._poll

    def _released(self, choice):
        if choice & CHOICE_POLLED:
            self.io_handlers.pop(poll_command_id(self.mac), None)

    def _poll(self, data):
        with self.cond:
            self.polls.append((time.monotonic(), bytes(data)))
            if len(data) == self.output_size:
                self.outputs[:] = data
            self.cond.notify_all()
        reply = bytes(self.inputs)
        if self.bad_length is not None:
            reply = (reply + bytes(8))[:self.bad_length]
        self.send(poll_response_id(self.mac), encode_io(reply))

    def send(self, can_id, data):
        if self.reply_delay > 0 and not self.silent:
            time.sleep(self.reply_delay)
        super().send(can_id, data)

    def flood(self, seconds, gap=0.001):
        """Stray frames, silent or not, one every gap seconds for seconds:
        explicit responses nobody asked for, change-of-state and poll
        responses of the wrong length."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.bus.send(dn.predefined_response(self.mac), bytes([0x06, 0x8E, 1, 2]))
            self.bus.send(dn.unconnected_response(self.mac), bytes([0x06, 0xCB, 0, 0]))
            self.bus.send(cos_id(self.mac), bytes([1, 2, 3]))
            self.bus.send(poll_response_id(self.mac), bytes([1]))
            time.sleep(gap)

    # -- the node's side
    def set_inputs(self, data):
        """New inputs: sent as change of state while it is allocated."""
        self.inputs[:] = bytes(data)
        if self.allocated & CHOICE_COS and self.cos_size:
            self.send(cos_id(self.mac), encode_io(self.inputs[self.input_size - self.cos_size:]))
        elif self.dynamic_cos_up() and self.cos_size:
            self.send(dynamic_cos_id(self.mac), encode_io(self.inputs[self.input_size - self.cos_size:]))

    def send_dynamic_cos(self, data):
        """A message on the dynamic change-of-state id, the inputs unchanged."""
        self.send(dynamic_cos_id(self.mac), encode_io(data))

    def send_cos(self, data):
        """A change-of-state message of any content (fault injection)."""
        self.send(cos_id(self.mac), encode_io(data))

    def wait_outputs(self, predicate, timeout=10):
        return self.wait(lambda: predicate(bytes(self.outputs)), timeout)

    def _power_cycle(self):
        self.dynamic.clear()

    def _group2_only(self, data):
        # A nofac node takes its master's explicit connection on the
        # unconnected port only (its predefined set is allocated over it).
        if self.nofac and len(data) >= 2 and data[1] == dn.ALLOCATE:
            self.send(dn.predefined_response(self.mac), [data[0] & 0x3F, dn.ERROR_RESPONSE, 0x08, 0xFF])
            return
        super()._group2_only(data)

    # -- dynamic change of state (serop)
    def _dynamic(self, service, inst, data):
        ok = service | 0x80
        if inst == POLL_INSTANCE and service == dn.GET_ATTRIBUTE_SINGLE and data == bytes([ATTR_PRODUCED_PATH]):
            return [ok] + list(POLL_SOURCE)
        if inst == 0 and service == CREATE and not data:
            if self.dynamic:
                return [dn.ERROR_RESPONSE, 0x02, 0xFF]
            inst = self.next_dynamic
            self.next_dynamic += 1
            self.dynamic[inst] = {"applied": False}
            return [ok] + list(struct.pack("<H", inst))
        d = self.dynamic.get(inst)
        if d is None:
            return None
        if service == DELETE and not data:
            del self.dynamic[inst]
            return [ok]
        if service == dn.SET_ATTRIBUTE_SINGLE and len(data) >= 2:
            d[data[0]] = bytes(data[1:])
            # Only the expected packet rate is answered with the value granted.
            return [ok] + list(data[1:]) if data[0] == ATTR_PACKET_RATE else [ok]
        if service == APPLY_ATTRIBUTES and not data:
            # Produces the inputs on change of state, from the poll's source.
            if d.get(ATTR_PRODUCED_PATH) not in (None, POLL_SOURCE):
                return [dn.ERROR_RESPONSE, 0x09, 0x0E]
            d["applied"] = True
            return [ok] + list(struct.pack("<HH", dynamic_cos_id(self.mac), 0xFFFF))
        return [dn.ERROR_RESPONSE, 0x08, 0xFF]

    # -- explicit requests
    def _execute(self, conn, service, cls, inst, data):
        ok = service | 0x80
        get = service == dn.GET_ATTRIBUTE_SINGLE and len(data) == 1
        self.requests.append((service, cls, inst, bytes(data)))
        if self.nofac and get and (cls, inst, data[0]) == (4, 0x65, 100):
            return [ok, 1, 0]
        if self.serop and cls == CONNECTION_CLASS:
            reply = self._dynamic(service, inst, data)
            if reply is not None:
                return reply
        if cls == CONNECTION_CLASS and inst in (POLL_INSTANCE, COS_INSTANCE):
            sizes = {POLL_INSTANCE: (self.input_size, self.output_size), COS_INSTANCE: (self.cos_size, 0)}[inst]
            if get and data[0] == ATTR_PRODUCED_SIZE:
                return [ok] + list(struct.pack("<H", sizes[0]))
            if get and data[0] == ATTR_CONSUMED_SIZE:
                return [ok] + list(struct.pack("<H", sizes[1]))
            if get and data[0] == ATTR_PACKET_RATE:
                return [ok] + list(struct.pack("<H", self.rates[inst]))
            if service == dn.SET_ATTRIBUTE_SINGLE and data[:1] == bytes([ATTR_PACKET_RATE]) and len(data) == 3:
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
                if choice & self.allocated & ~dn.CHOICE_EXPLICIT:
                    return [dn.ERROR_RESPONSE, 0x0B, 0x02]
                self.allocated |= choice
                self._allocated(choice)
                return [ok, 0]
        if cls == 1 and inst == 1 and service == RESET:
            return [ok]
        if get and data[0] == 2 and inst == 0 and cls in (8, 9, 10, 11):
            if cls not in self.points:
                return [dn.ERROR_RESPONSE, 0x16, 0xFF]
            return [ok] + list(struct.pack("<H", self.points[cls]))
        if get and cls == 100 and inst == 1 and self.vendor == 40 and data[0] in self.points:
            return [ok] + list(struct.pack("<H", self.points[data[0]]))
        return super()._execute(conn, service, cls, inst, data)
