"""A QAL client over UDP for the integration scripts, and the readers and
writers of the values its messages carry. Each datagram is the message and
a 2-byte counter (big-endian). A request's first byte is its header, the
transaction id in the low 5 bits; the reply carries the same id, with
bit 7 set when it is an error reply. Datagrams without a message
(keep-alives) and replies to other ids are passed over."""

import socket
import struct

# The node's multicast group (data, events, log records) on loopback.
GROUP = "233.253.77.88"


def expect(cond, what):
    """Ends the client with "FAIL: what" unless cond."""
    if not cond:
        raise SystemExit("FAIL: " + what)


class Client:
    def __init__(self, port, source=None, timeout=3, host="127.0.0.1"):
        """A client of the server at host:port, sending from address
        source when given."""
        self.server = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if source is not None:
            self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.txid = 0
        self.seq = 0

    def send(self, header, body):
        """Sends one message: the header byte, then body."""
        self.seq = (self.seq + 1) & 0xFFFF
        self.sock.sendto(bytes([header]) + bytes(body) + self.seq.to_bytes(2, "big"), self.server)

    def exchange(self, body, flags=0):
        """Sends body with a fresh transaction id (and the header bits
        flags); the reply message, header byte first."""
        self.txid = (self.txid + 1) & 0x1F
        self.send(flags | self.txid, body)
        while True:
            data, _ = self.sock.recvfrom(4096)
            msg = data[:-2]
            if len(msg) > 0 and msg[0] & 0x1F == self.txid:
                return msg

    def call(self, body):
        """The values of the reply to body, which must not be an error."""
        msg = self.exchange(body)
        expect(not msg[0] & 0x80, "error reply %s to %s" % (msg.hex(), bytes(body).hex()))
        return msg[1:]

    def refused(self, body):
        """The values of the error reply to body (the error code first),
        which it must be."""
        msg = self.exchange(body)
        expect(msg[0] & 0x80, "%s did not fail: %s" % (bytes(body).hex(), msg.hex()))
        return msg[1:]


def join_group(port, timeout):
    """A socket that receives the node's multicasts to port."""
    group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    group.bind(("", port))
    group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
    group.settimeout(timeout)
    return group


def text(s):
    """A text as a request carries it: its bytes and a closing 0."""
    return list(s.encode()) + [0]


def cstr(b, i):
    """The text at b[i] up to its closing 0: (text, next position)."""
    end = b.index(0, i)
    return b[i:end].decode(), end + 1


def tagged(b, i):
    """A tagged integer at b[i]: (value, next position)."""
    tag = b[i] >> 4
    if tag > 4 or len(b) < i + tag + 1:
        raise SystemExit("FAIL: no tagged integer at %d in %s" % (i, b.hex()))
    if tag == 4:
        return int.from_bytes(b[i + 1:i + 5], "big", signed=True), i + 5
    raw = int.from_bytes(b[i:i + tag + 1], "big") & ((1 << (8 * tag + 4)) - 1)
    return raw - (1 << (8 * tag + 3)), i + tag + 1


def tagged_int(v):
    """The smallest tagged form of an integer."""
    for tag in range(4):
        bits = 8 * tag + 4
        if -(1 << (bits - 1)) <= v < (1 << (bits - 1)):
            raw = (v + (1 << (bits - 1))) | (tag << bits)
            return list(raw.to_bytes(tag + 1, "big"))
    return [0x40] + list(struct.pack(">i", v))


def tagged_real(x):
    """The tagged double form of a number."""
    return [0x60] + list(struct.pack(">d", x))


def number(b, i=0):
    """A number at b[i] in any of the forms a reply's "r" takes (a tagged
    integer, a fixed-point value, a float or a double): (value, next
    position)."""
    tag = b[i] >> 4
    if tag == 5:
        return struct.unpack(">f", bytes(b[i + 1:i + 5]))[0], i + 5
    if tag == 6:
        return struct.unpack(">d", bytes(b[i + 1:i + 9]))[0], i + 9
    if tag >= 8:
        # A tagged integer of tag - 8 in 1/4096.
        t = tag - 8
        if t == 4:
            return struct.unpack(">i", bytes(b[i + 1:i + 5]))[0] / 4096.0, i + 5
        raw = int.from_bytes(b[i:i + t + 1], "big") & ((1 << (8 * t + 4)) - 1)
        return (raw - (1 << (8 * t + 3))) / 4096.0, i + t + 1
    return tagged(b, i)
