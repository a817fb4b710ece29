#!/usr/bin/env python3
"""Keeps a running node busy with clients that come and go, for soak runs
(memory, descriptors and threads measured beside it with memsample.py).

Usage: churn.py [options] KIND...

KINDs, each on threads of its own, at the rates of the options:
  telnet   telnet sessions with the maintenance password, in turn: a whole
           session (login, commands, Ctrl-D), a reset in the middle of a
           command, a reset in the middle of the password, a login left to
           time out, wrong passwords (from addresses of their own, as the
           node delays further prompts to an address after a failure)
  qal      QAL requests, each from a new source port; some subscribe a
           signal and are never heard of again
  dn       DeviceNet peers on the node's simulated bus, each with a MAC id
           of its own in turn, that open explicit connections, ask
           something and vanish
  cfg      configuration reloads (cfg load) on the node's console
  timed    timed writes over QAL, thousands waiting, with disables between
           them
  all      every kind above

The console is a fifo (--console) the node reads its shell lines from;
with --debug-log the driver first turns on debug records and the log file
there. Prints one line of counts per minute; ends after --minutes (or on
SIGINT/SIGTERM) with a line "churn done" and the totals.
"""

import argparse
import os
import random
import signal
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from qalclient import Client, tagged_real, text  # noqa: E402

stop = threading.Event()
counts = {}
counts_lock = threading.Lock()


def count(name, n=1):
    with counts_lock:
        counts[name] = counts.get(name, 0) + n


def pace(period, last):
    """Sleeps until period seconds after last; the new last."""
    nxt = last + period
    left = nxt - time.monotonic()
    if left > 0:
        stop.wait(left)
        return nxt
    return time.monotonic()


# ------------------------------------------------------------------ telnet

class Telnet:
    def __init__(self, host, port, source=None, timeout=20):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.seen = bytearray()
        self.mark = 0

    def expect(self, text, timeout=20):
        end = time.monotonic() + timeout
        while True:
            at = self.seen.find(text, self.mark)
            if at >= 0:
                self.mark = at + len(text)
                return True
            left = end - time.monotonic()
            if left <= 0 or stop.is_set():
                return False
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except (socket.timeout, OSError):
                return False
            if not data:
                return False
            self.seen.extend(data)

    def closed(self, timeout):
        """True when the server closes the connection within timeout."""
        end = time.monotonic() + timeout
        while not stop.is_set():
            left = end - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(min(left, 1.0))
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return True
            if not data:
                return True
            self.seen.extend(data)
        return False

    def say(self, data):
        self.sock.sendall(data)

    def reset(self):
        """Closes with a reset (RST) rather than a FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()


COMMANDS = [b"ver", b"zel FlowTarget ws", b"zel", b"log", b"help", b"tasks", b"zel elog", b"cfg"]


def telnet_session(a, kind, source):
    prompt = b"%d>" % a.macid
    t = Telnet(a.host, a.telnet_port, source)
    try:
        if not t.expect(b"Password: "):
            count("telnet-no-question")
            return
        if kind == "reset-password":
            t.say(a.password[:3].encode())
            time.sleep(random.uniform(0, 0.3))
            t.reset()
            return
        if kind == "timeout":
            if t.closed(a.login_timeout + 30):
                count("telnet-timed-out")
            else:
                count("telnet-not-timed-out")
            return
        if kind == "wrong":
            for i in range(random.randint(1, 3)):
                t.say(b"wrong%d\r\n" % i)
                if not t.expect(b"Login incorrect", 40):
                    break
            t.close()
            return
        t.say(a.password.encode() + b"\r\n")
        if not t.expect(prompt):
            count("telnet-no-prompt")
            return
        if kind == "reset-command":
            t.say(random.choice(COMMANDS)[:5])
            time.sleep(random.uniform(0, 0.2))
            t.reset()
            return
        if kind == "reset-running":
            t.say(b"zel FlowTarget ws\r\n")
            time.sleep(random.uniform(0, 0.05))
            t.reset()
            return
        for _ in range(random.randint(1, 4)):
            t.say(random.choice(COMMANDS) + b"\r\n")
            if not t.expect(prompt):
                count("telnet-no-answer")
                return
        t.say(b"\x04")
        if not t.closed(10):
            count("telnet-not-closed")
    finally:
        try:
            t.close()
        except OSError:
            pass


TELNET_KINDS = ["full", "full", "full", "reset-command", "reset-running", "reset-password", "timeout",
                "wrong"]


def telnet_worker(a, slot):
    last = time.monotonic()
    n = 0
    wrong_sources = ["127.0.%d.%d" % (2 + slot, i) for i in range(1, 200)]
    while not stop.is_set():
        last = pace(a.telnet_period * a.telnet_threads, last)
        kind = TELNET_KINDS[(n + slot) % len(TELNET_KINDS)]
        n += 1
        source = wrong_sources[n % len(wrong_sources)] if kind == "wrong" else None
        if kind == "timeout":
            # Left to time out on a thread of its own, so that the others go on.
            threading.Thread(target=one_telnet, args=(a, kind, source), daemon=True).start()
            continue
        one_telnet(a, kind, source)


def one_telnet(a, kind, source):
    try:
        telnet_session(a, kind, source)
        count("telnet-" + kind)
    except OSError as e:
        count("telnet-error")
        if a.verbose:
            print("telnet %s: %s" % (kind, e), flush=True)


# ------------------------------------------------------------------ QAL

def find_handle(client, name):
    found = client.call([0xFF, 3, 4] + text(name) + [0x08])
    at = found.index(0) + 1
    return int.from_bytes(found[at:at + 2], "big")


REQUESTS = [
    ("read", lambda h: [0, 0] + text("FlowTarget") + [3]),
    ("read", lambda h: [0, 0] + text("Anin1") + [3]),
    ("list", lambda h: [0xFF, 3, 0] + text("")),
    ("signals", lambda h: [0xFF, 3, 1] + text("FlowTarget")),
    ("find", lambda h: [0xFF, 3, 4] + text("Anin2") + [0x08]),
]


def qal_worker(a, slot):
    handles = []
    while not handles and not stop.is_set():
        try:
            c = Client(a.qal_port, timeout=3, host=a.host)
            handles = [find_handle(c, n) for n in ("Anin1", "Anin2", "FlowTarget")]
            c.sock.close()
        except (OSError, SystemExit):
            stop.wait(1)
    last = time.monotonic()
    while not stop.is_set():
        last = pace(a.qal_period * a.qal_threads, last)
        c = Client(a.qal_port, timeout=3, host=a.host)
        try:
            if random.random() < a.subscribe_share:
                h = random.choice(handles)
                c.exchange([0xFF, 3, 5] + list(h.to_bytes(2, "big")) + [0x80 | 3])
                count("qal-subscribed-abandoned")
            else:
                name, body = random.choice(REQUESTS)
                c.exchange(body(handles))
                count("qal-" + name)
        except OSError:
            count("qal-no-reply")
        finally:
            c.sock.close()


# ------------------------------------------------------------------ timed writes

def stamp(delay_ms):
    """The node's real-time clock in 0.5 ms units, bit 0 set: valid."""
    return ((time.time_ns() // 500000 + 2 * delay_ms) | 1) & 0xFFFF


def timed_worker(a):
    c = Client(a.qal_port, timeout=5, host=a.host)
    last = time.monotonic()
    burst = 0
    while not stop.is_set():
        burst += 1
        n = a.timed_burst
        # Ascending times, so that each waits behind the one before it (over
        # a thousand wait at the end of a burst); the times reach up to 14 s
        # ahead (the time word reaches about 16 s).
        start_ms = 300
        for i in range(n):
            if stop.is_set():
                return
            last = pace(a.timed_period, last)
            delay = start_ms + (14000 - start_ms) * i // n
            try:
                if burst % 4 == 0 and i % 10 == 0:
                    # Now and then the same from a shell line.
                    c.exchange([0xFF, 2, 3] + text("zel FlowTarget ws SetPoint %.2f %d" % (1 + i % 7, delay)))
                else:
                    c.exchange([0, 1] + text("FlowTarget") + [3] + tagged_real(1.0 + (i % 7)) +
                               [stamp(delay) >> 8, stamp(delay) & 0xFF])
                count("timed-write")
            except OSError:
                count("timed-no-reply")
        # Every other burst is dropped by a disable while it waits; the
        # others land.
        try:
            if burst % 2:
                c.exchange([0xFF, 2, 3] + text("zel FlowTarget ws Enable 0 0"))
                c.exchange([0xFF, 2, 3] + text("zel FlowTarget ws Enable 1 0"))
                count("timed-disable")
        except OSError:
            count("timed-no-reply")
        stop.wait(a.timed_pause)
        last = time.monotonic()


# ------------------------------------------------------------------ DeviceNet

def dn_worker(a):
    import dnpeer as dn
    macs = [m for m in range(0, 63) if m != a.macid and m not in (0, 1)]
    i = 0
    last = time.monotonic()
    bus = os.path.join(a.canbus, "can0")
    while not stop.is_set():
        last = pace(a.dn_period, last)
        mac = macs[i % len(macs)]
        i += 1
        peer = dn.Peer(bus, mac, serial=0x00C00000 + i, name="churn")
        try:
            for _ in range(random.randint(1, 3)):
                conn = peer.open(a.macid, group=random.choice((2, 3)))
                conn.get_attribute(1, 1, 7)
                count("dn-opened")
        except (dn.PeerError, OSError) as e:
            count("dn-refused")
            if a.verbose:
                print("dn mac %d: %s" % (mac, e), flush=True)
        finally:
            # Gone without a word: unplugged.
            peer.fall_silent()
            peer.close()
            count("dn-vanished")


# ------------------------------------------------------------------ console

def console_worker(a):
    last = time.monotonic()
    with open(a.console, "w", buffering=1) as con:
        if a.debug_log:
            con.write("log d\nlog f\n")
        while not stop.is_set():
            last = pace(a.cfg_period, last)
            if "cfg" in a.kinds:
                con.write("cfg load %s\n" % a.cfg_file)
                count("cfg-load")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kinds", nargs="+", choices=["telnet", "qal", "dn", "cfg", "timed", "all"])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--macid", type=int, default=63)
    ap.add_argument("--telnet-port", type=int, default=23)
    ap.add_argument("--password", default="zeltest")
    ap.add_argument("--login-timeout", type=float, default=30, help="the node's, s")
    ap.add_argument("--telnet-period", type=float, default=0.6, help="s between sessions")
    ap.add_argument("--telnet-threads", type=int, default=3)
    ap.add_argument("--qal-port", type=int, default=12288)
    ap.add_argument("--qal-period", type=float, default=0.026, help="s between requests")
    ap.add_argument("--qal-threads", type=int, default=2)
    ap.add_argument("--subscribe-share", type=float, default=0.15)
    ap.add_argument("--timed-period", type=float, default=0.004, help="s between timed writes of a burst")
    ap.add_argument("--timed-burst", type=int, default=2500)
    ap.add_argument("--timed-pause", type=float, default=15, help="s between bursts")
    ap.add_argument("--dn-period", type=float, default=4.3, help="s between peers")
    ap.add_argument("--canbus", default=os.environ.get("ZEL_SIM_CANBUS_DIR", ""))
    ap.add_argument("--console", help="the node's console fifo")
    ap.add_argument("--cfg-file", default="zel.cfg")
    ap.add_argument("--cfg-period", type=float, default=5.3)
    ap.add_argument("--debug-log", action="store_true")
    ap.add_argument("--minutes", type=float, default=0, help="0: until stopped")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    if "all" in a.kinds:
        a.kinds = ["telnet", "qal", "dn", "cfg", "timed"]
    random.seed(a.seed)
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    threads = []

    def run(target, *args):
        t = threading.Thread(target=target, args=(a,) + args, daemon=True)
        t.start()
        threads.append(t)

    if "telnet" in a.kinds:
        for slot in range(a.telnet_threads):
            run(telnet_worker, slot)
    if "qal" in a.kinds:
        for slot in range(a.qal_threads):
            run(qal_worker, slot)
    if "timed" in a.kinds:
        run(timed_worker)
    if "dn" in a.kinds:
        if not a.canbus:
            ap.error("dn needs --canbus or ZEL_SIM_CANBUS_DIR")
        run(dn_worker)
    if a.console and ("cfg" in a.kinds or a.debug_log):
        run(console_worker)
    t0 = time.monotonic()
    next_report = t0 + 60
    while not stop.is_set():
        stop.wait(max(0.0, min(next_report, t0 + a.minutes * 60 if a.minutes else next_report) - time.monotonic()))
        now = time.monotonic()
        if a.minutes and now >= t0 + a.minutes * 60:
            stop.set()
        if now >= next_report or stop.is_set():
            with counts_lock:
                line = " ".join("%s=%d" % kv for kv in sorted(counts.items()))
            print("minute %d: %s" % (int((now - t0) / 60), line), flush=True)
            next_report += 60
    # Sessions that wait on the node end with their time-outs; not waited for
    # beyond a few seconds.
    end = time.monotonic() + 10
    for t in threads:
        t.join(max(0.0, end - time.monotonic()))
    with counts_lock:
        print("churn done: " + " ".join("%s=%d" % kv for kv in sorted(counts.items())), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
