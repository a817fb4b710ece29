#!/usr/bin/env python3
"""A QAL client over UDP: a small command line for a PC, and the module the
integration tests import (Client and the readers and writers of the values
that messages carry).

Each datagram is the message and a 2-byte counter (big-endian). A request's
first byte is its header, the transaction id in the low 5 bits; the reply
carries the same id, with bit 7 set when it is an error reply (then one
more byte: the error code). Datagrams without a message (keep-alives) and
replies to other ids are passed over.

Command line (python3 tools/qalclient.py --help):
  qalclient.py [--host ADDR] [--port N] [--timeout S] list
  qalclient.py ... signals DEVICE
  qalclient.py ... read DEVICE SIGNAL
  qalclient.py ... write DEVICE SIGNAL VALUE
  qalclient.py --source ADDR --via [PORT/]NODE ...   (through the node)
SIGNAL is a signal's or parameter's name (case ignored) or its number
(parameters as 128 + number). Exit code 0 done, 1 refused or no answer,
2 bad arguments."""

import argparse
import math
import socket
import time
import struct
import sys

# The node's multicast group (data, events, log records) on loopback.
GROUP = "233.253.77.88"

# Command families and sub-commands the command line uses.
CMD_SIGNAL = 0    # 0 read (device, index), 1 write, 3 read by names, 4 write by names
CMD_DEVICES = 258  # 0 device list, 1 signal list

# Error codes of error replies.
ERRORS = {
    1: "refused (false returned)",
    2: "command not found",
    3: "server not found",
    4: "transmission failed",
    5: "failed (e.g. device or signal not found)",
}

# Unit codes and their texts (codes 185 to 188 and 200 to 202, 204 have none).
UNITS = {
    1: "bar", 2: "psi", 3: "ml/min", 4: "Nl/min", 5: "rpm", 6: "krpm", 7: "kV", 8: "uA",
    9: "mV", 10: "\u00b0C", 11: "rad/s", 12: "\u00b0F", 13: "mm/sec", 14: "ml/sec",
    15: "mbar", 16: "\u00b0/sec", 81: "volt", 82: "mA", 83: "hz", 85: "%", 86: "A",
    87: "kHz", 88: "uA/sec", 89: "Nm", 101: "'barmin'", 102: "'psimin'", 103: "ml",
    104: "Nl", 105: "rev", 106: "krev", 107: "'kVmin'", 108: "'uAmpMin'", 109: "'mVsec'",
    111: "rad", 113: "mm", 114: "ml", 115: "'mbarmin'", 116: "\u00b0", 181: "'voltsec'",
    182: "'mampsec'", 183: "pulses", 184: "sec", 203: "ms",
}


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
        # Hop bytes of a node path: requests go to the node they lead to.
        self.path = b""

    def send(self, header, body):
        """Sends one message: the header byte, then body."""
        self.seq = (self.seq + 1) & 0xFFFF
        self.sock.sendto(bytes([header]) + bytes(body) + self.seq.to_bytes(2, "big"), self.server)

    def exchange(self, body, flags=0):
        """Sends body with a fresh transaction id (and the header bits
        flags); the reply message, header byte first."""
        self.txid = (self.txid + 1) & 0x1F
        if self.path:
            body = bytes(self.path) + b"\0" + bytes(body)
            flags |= 0x40
        self.send(flags | self.txid, body)
        # The time-out holds for the whole wait: messages that are not the
        # reply (late replies to earlier calls) do not extend it.
        timeout = self.sock.gettimeout()
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            while True:
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise socket.timeout("no reply")
                    self.sock.settimeout(left)
                data, _ = self.sock.recvfrom(4096)
                msg = data[:-2]
                if len(msg) > 0 and msg[0] & 0x1F == self.txid:
                    return msg
        finally:
            self.sock.settimeout(timeout)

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


def command(cmd):
    """A command number as a request carries it: one byte below 255, else
    0xFF and the number - 255."""
    return [cmd] if cmd < 255 else [0xFF, cmd - 255]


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


def tagged_number(b, i):
    """A tagged number of any form at b[i] (integer, single, double, or an
    integer in 1/4096): (value, next position)."""
    expect(i < len(b), "no number at %d in %s" % (i, b.hex()))
    tag = b[i] >> 4
    if tag <= 4:
        return tagged(b, i)
    if tag == 5 and len(b) >= i + 5:
        return struct.unpack(">f", b[i + 1:i + 5])[0], i + 5
    if tag == 6 and len(b) >= i + 9:
        return struct.unpack(">d", b[i + 1:i + 9])[0], i + 9
    if 8 <= tag <= 12:
        v, j = tagged(bytes([b[i] & 0x7F]) + b[i + 1:], 0)
        return v / 4096.0, i + j
    raise SystemExit("FAIL: no tagged number at %d in %s" % (i, b.hex()))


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


def tagged_value(x):
    """A value to write: the integer form for a whole number of 32 bits,
    else the double form."""
    if math.isfinite(x) and x == int(x) and -(1 << 31) <= x < (1 << 31):
        return tagged_int(int(x))
    return tagged_real(x)


# ------------------------------------------------------------------ command line

class Refused(Exception):
    """An error reply (the code) or no reply at all (None)."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


def ask(client, body):
    """The values of the reply to body; Refused on an error reply or on no
    answer within the client's time-out."""
    try:
        msg = client.exchange(body)
    except socket.timeout:
        raise Refused(None)
    if msg[0] & 0x80:
        raise Refused(msg[1] if len(msg) > 1 else 5)
    return msg[1:]


def show(value, unit):
    """A value with its unit's text."""
    if unit == 84:
        return "on" if value else "off"
    if unit == 200:
        return "true" if value else "false"
    if unit == 204:
        return "0x%04X" % (int(value) & 0xFFFF)
    s = ("%d" % value) if isinstance(value, int) else ("%.6g" % value)
    return s + (" " + UNITS[unit] if unit in UNITS else "")


def list_devices(client):
    """(name, fixed, status) of every device of the node, asking again from
    the last name while the node cuts its reply."""
    devices, after = [], ""
    while True:
        b = ask(client, command(CMD_DEVICES) + [0] + text(after))
        i, cut = 0, False
        while i < len(b):
            if b[i] == 2 and i == len(b) - 1:
                cut = True
                break
            fixed = b[i]
            status, i = tagged(b, i + 1)
            name, i = cstr(b, i)
            devices.append((name, fixed, status & 0xFFFFFFFF))
        if not cut or not devices or devices[-1][0] == after:
            return devices
        after = devices[-1][0]


def list_signals(client, device):
    """(status, rows) of a device; each row (kind "signal" or "param",
    number, unit, name, value, defaults or None)."""
    b = ask(client, command(CMD_DEVICES) + [1] + text(device))
    if not b:
        raise Refused(5)
    status, i = tagged(b, 0)
    rows = []
    while i < len(b):
        number, unit = b[i], b[i + 1]
        name, i = cstr(b, i + 2)
        value, i = tagged_number(b, i)
        if number & 0xC0:
            limits = None
            if number & 0x40:
                d, i = tagged_number(b, i)
                lo, i = tagged_number(b, i)
                hi, i = tagged_number(b, i)
                limits = (d, lo, hi)
            rows.append(("param", number & 0x3F, unit, name, value, limits))
        else:
            rows.append(("signal", number, unit, name, value, None))
    return status & 0xFFFFFFFF, rows


def signal_body(sub_by_index, sub_by_name, device, signal):
    """The body of a read or write of one signal: by number when SIGNAL is
    a number (1 to 255: parameters as 128 + their number), else by name."""
    if signal.isdigit():
        return [CMD_SIGNAL, sub_by_index] + text(device) + [int(signal, 10)]
    return [CMD_SIGNAL, sub_by_name] + text(device) + text(signal)


def main(argv=None):
    p = argparse.ArgumentParser(
        prog="qalclient.py",
        description="Talks QAL over UDP to a node's server: lists devices and signals, reads and "
                    "writes one signal or parameter.",
        epilog="SIGNAL is a name (case ignored; signals first, then parameters) or a number "
               "(0 the device's status, 1.. its signals, 128 + n its parameter n). A write "
               "takes effect at once. Exit code: 0 done, 1 refused or no answer, 2 bad arguments.")
    p.add_argument("--host", default="127.0.0.1", help="the node's address (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=12288, help="its QAL port (default 12288)")
    p.add_argument("--timeout", type=float, default=3.0, help="seconds to wait for a reply (3)")
    p.add_argument("--source", help="the address to send from (e.g. the main computer's)")
    p.add_argument("--via", metavar="[PORT/]NODE",
                   help="reach another node through the server's connection to it, e.g. mac6 or "
                        "can1/mac6 (a DeviceNet MAC id on network 1; the server makes the "
                        "connection when it has none)")
    sub = p.add_subparsers(dest="what", metavar="COMMAND")
    sub.required = True
    sub.add_parser("list", help="the node's devices, their status word and whether fixed")
    s = sub.add_parser("signals", help="a device's signals and parameters with units and values")
    s.add_argument("device")
    r = sub.add_parser("read", help="reads one signal or parameter")
    r.add_argument("device")
    r.add_argument("signal")
    w = sub.add_parser("write", help="writes one signal or parameter")
    w.add_argument("device")
    w.add_argument("signal")
    w.add_argument("value", type=float)
    a = p.parse_args(argv)
    if not 0 < a.port < 65536 or a.timeout <= 0:
        p.error("port must be 1..65535 and timeout above 0")
    if a.what in ("read", "write") and a.signal.isdigit() and int(a.signal) > 255:
        p.error("a signal number is 0..255")

    client = Client(a.port, timeout=a.timeout, host=a.host, source=a.source)
    try:
        if a.via:
            port, _, node = a.via.rpartition("/")
            b = ask(client, [0xFF, 1, 3] + text(port or "can1") + text(node))
            index, _ = tagged_number(b, 0)
            if not 0 <= index < 255:
                raise Refused(3)
            client.path = bytes([index])
        if a.what == "list":
            devices = list_devices(client)
            for name, fixed, status in devices:
                print("%-24s %s status 0x%08X" % (name, "fixed" if fixed else "     ", status))
            print("%d devices" % len(devices))
        elif a.what == "signals":
            status, rows = list_signals(client, a.device)
            print("%s: status 0x%08X" % (a.device, status))
            for kind, number, unit, name, value, limits in rows:
                line = "%-6s %3d) %-16s: %s" % (kind, number, name, show(value, unit))
                if limits:
                    line += "  (default %g, %g..%g)" % limits
                print(line)
        elif a.what == "read":
            b = ask(client, signal_body(0, 3, a.device, a.signal))
            if not b:
                # The device has no such readable signal: an empty reply.
                raise Refused(1)
            value, _ = tagged_number(b, 0)
            print(value if isinstance(value, int) else "%.10g" % value)
        else:
            if a.signal.isdigit() and int(a.signal) == 0:
                p.error("the status (0) cannot be written")
            ask(client, signal_body(1, 4, a.device, a.signal) + tagged_value(a.value))
            print("ok")
    except Refused as e:
        if e.code is None:
            print("no answer from %s:%d within %g s" % (a.host, a.port, a.timeout), file=sys.stderr)
        else:
            print("error %d: %s" % (e.code, ERRORS.get(e.code, "unknown code")), file=sys.stderr)
        return 1
    except OSError as e:
        print("cannot reach %s:%d: %s" % (a.host, a.port, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
