#!/bin/sh
# The base, client manager, configuration, filter, curve and calibration
# commands (255, 256, 259 to 262) of the running program, asked over QAL
# datagrams as a remote tool asks them: the demo node (its start-up file
# loads the demo configuration with the regulator Flow1 and starts the QAL
# server) with a second configuration of a linear curve on a sensor and two
# filters.
#   255/0, 255/1   module records (application, board, board support, "qal",
#                  the maker, "U-Boot" 0.0.0.0 on the simulated board, the
#                  operating system, the kernel, "gnu libc") and pools (no
#                  counters among them), the handle table among them once
#                  258/4 gave a handle
#   256/0 to 6     ports (can1 with the node's MAC id), a connection made to this node's own server,
#                  listed, counted, its node reset (recorded by the
#                  simulated board), removed
#   259, 260       load history and instances, filters and a factor set
#   261            the sensor's linear curve tuned, Flow1's curve store of
#                  64 curves
#   262            the feed-forward calibration of Flow1 started and stopped
#                  remotely, its report read back
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }

make_work qalcmds
demo=$(cd "$(dirname "$0")/../../demo" && pwd)
cp -r "$demo/." "$work/"
port=12492
mport=12481

cat >"$work/qc.cfg" <<'CFG'
ZEL:CFG_2.0::
LINEARCURVE:
-name "QcLin" -factor 2 -offset 0.5
SENSOR:
-name "QcSens" -use_input "Anin2" -use_curve "QcLin"
PIDCOEFF:
-name "QcPidSet" -kp 1.5 -ti 2
PIDFILTER:
-name "QcPid" -use_coeff "QcPidSet"
MEANFILTER:
-name "QcMean" -size 4
CFG_END
CFG

cat >"$work/client.py" <<'PY'
# A QAL client over UDP.
import os, struct, sys, time
from qalclient import Client, expect, tagged_int, tagged_real, text

client = Client(int(sys.argv[1]), timeout=5)
call = client.call

def error(body):
    """The error code of a request that must fail."""
    return client.refused(body)[0]

def u32(v):
    return list(v.to_bytes(4, "big"))

class Reader:
    def __init__(self, b):
        self.b, self.i = b, 0
    def more(self):
        return self.i < len(self.b)
    def byte(self):
        self.i += 1
        return self.b[self.i - 1]
    def word(self):
        self.i += 2
        return int.from_bytes(self.b[self.i - 2:self.i], "big")
    def dword(self):
        self.i += 4
        return int.from_bytes(self.b[self.i - 4:self.i], "big")
    def s(self):
        end = self.b.index(0, self.i)
        t = self.b[self.i:end].decode(errors="replace")
        self.i = end + 1
        return t
    def num(self):
        """A tagged integer or real."""
        first = self.b[self.i]
        tag = first >> 4
        if tag == 5:
            self.i += 5
            return struct.unpack(">f", self.b[self.i - 4:self.i])[0]
        if tag == 6:
            self.i += 9
            return struct.unpack(">d", self.b[self.i - 8:self.i])[0]
        if tag == 4:
            self.i += 5
            return struct.unpack(">i", self.b[self.i - 4:self.i])[0]
        scale = 1.0
        if tag >= 8:
            tag -= 8
            scale = 1.0 / 4096
        raw = int.from_bytes(self.b[self.i:self.i + tag + 1], "big") & ((1 << (8 * tag + 4)) - 1)
        self.i += tag + 1
        v = raw - (1 << (8 * tag + 3))
        return v * scale if scale != 1.0 else v
    def rows(self, letters):
        out = []
        while self.more():
            row = []
            for l in letters:
                row.append({"b": self.byte, "w": self.word, "u": self.dword, "s": self.s}.get(l, self.num)())
            out.append(tuple(row))
        return out

def rows(body, letters):
    return Reader(call(body)).rows(letters)

# ---------------------------------------------------------------- 255
modules = rows([0xFF, 0, 0], "wwwwbs")
print("modules", modules)
names = {m[5]: m for m in modules}
for need in ("qal", "gnu libc", "U-Boot", "MIRT-SIM"):
    expect(need in names, "255/0 without %s: %s" % (need, modules))
expect(names["U-Boot"][:5] == (0, 0, 0, 0, 2), "U-Boot not 0.0.0.0 of category 2: %s" % (names["U-Boot"],))
expect(names["qal"][4] == 1 and names["gnu libc"][4] == 1, "library records of the wrong category")
expect(names["gnu libc"][0] >= 2, "no C library version")
system = [m for m in modules if m[4] == 4]
expect(len(system) == 2, "255/0 without the operating system and kernel records: %s" % modules)
kernel = os.uname().sysname[:15]
expect(any(m[5] == kernel for m in system), "no kernel record named %s" % kernel)
release = os.uname().release.split(".")
expect(any(m[5] == kernel and m[0] == int(release[0]) for m in system), "kernel version not read")
expect(any(m[4] == 0 for m in modules) and any(m[4] == 3 for m in modules) and
       sum(1 for m in modules if m[4] == 1) >= 3, "application, board or board support record missing")
expect(sum(1 for m in modules if m[5] == "qal") == 1, "module records made twice")
pools = rows([0xFF, 0, 1], "wwws")
expect(len(pools) > 0, "255/1 lists no pool")
# Pools only: each with its elements' size and no more in use than it holds.
expect(all(p[0] > 0 and p[2] <= p[1] for p in pools) and not any(p[3].startswith("qal/load:") for p in pools),
       "255/1 lists what is no pool: %s" % pools)
# Once 258/4 has given a handle, the handle table is listed as a pool: its
# 2048 slots of 8 bytes and those in use.
found = call([0xFF, 3, 4] + text("Flow1") + [0x08])
expect(found[0] == 0 and found[1:3] != b"\x00\x00", "258/4 gave no handle for Flow1: %r" % found)
maps = [p for p in rows([0xFF, 0, 1], "wwws") if p[3] == "qal/devmap:handle-map"]
expect(len(maps) == 1 and maps[0][:2] == (8, 2048) and maps[0][2] >= 1, "255/1 handle table: %s" % maps)

# ---------------------------------------------------------------- 256
# The connection goes out through port lan2 (from 127.0.0.2) to this
# node's own server: 256/2 leaves out connections on the asking client's
# port (lan1).
ports = call([0xFF, 1, 0])
expect(b"\x00ip\x00\x01lan1\x00\x00\x01lan2\x00\x00" in ports, "256/0 without the ip creator and its ports: %r" % ports)
# The DeviceNet port with this node's own address on it (MAC id 9).
expect(b"\x00DeviceNet\x00\x01can1\x00mac9\x00" in ports, "256/0 without can1 at mac9: %r" % ports)
index = Reader(call([0xFF, 1, 3] + text("lan2") + text("127.0.0.1"))).num()
expect(1 <= index <= 31, "256/3 gave index %r" % index)
expect(Reader(call([0xFF, 1, 3] + text("LAN2") + text("127.0.0.1"))).num() == index, "256/3 made a second one")
expect(error([0xFF, 1, 3] + text("nosuch") + text("x")) == 3, "256/3 of no port not 'server not found'")
# The connection keeps itself alive with keep-alives; it comes online.
end = time.time() + 10
conns = []
while time.time() < end:
    conns = rows([0xFF, 1, 2], "bss")
    if (index | 0x80, "lan2", "127.0.0.1") in conns:
        break
    time.sleep(0.2)
expect((index | 0x80, "lan2", "127.0.0.1") in conns, "256/2 does not list the connection online: %s" % conns)
found = call([0xFF, 1, 1])
expect(b"\x01lan2\x00\x00\x02127.0.0.1\x00" in found, "256/1 does not list the server on lan2: %r" % found)
# Traffic on the connection: requests forwarded through it (node path
# {index}) to this node's own server, over more than one period.
def forwarded(body):
    msg = client.exchange([index, 0] + list(body), flags=0x40)
    expect(not msg[0] & 0x80, "forwarded request failed: %s" % msg.hex())
    return msg[1:]
for _ in range(5):
    expect(Reader(forwarded([0xFF, 2, 1])).num() == 3, "257/1 through the connection")
    time.sleep(0.4)
traffic = Reader(call([0xFF, 1, 5, index])).rows("iii")
expect(len(traffic) == 1 and traffic[0][0] > 0 and traffic[0][1] > 0, "256/5 without traffic: %s" % traffic)
expect(error([0xFF, 1, 5, 0]) == 5, "256/5 index 0 not 'list-mode not implemented'")
expect(error([0xFF, 1, 5, 30]) == 3 and error([0xFF, 1, 4, 30]) == 3, "unknown connection not 'server not found'")
expect(error([0xFF, 1, 7]) == 2, "256/7 not 'cmd not found'")

# ---------------------------------------------------------------- 259
r = Reader(call([0xFF, 4, 0]))
success, failed, created, line, items, idle = r.num(), r.num(), r.num(), r.num(), r.num(), r.byte()
expect(success >= 2 and created >= 8 and idle == 1, "259/0: %s" % ((success, failed, created, line, items, idle),))
expect(rows([0xFF, 4, 1] + text("LINEARCURVE"), "s") == [("QcLin",)], "259/1 of LINEARCURVE")
expect(error([0xFF, 4, 1] + text("NOSUCH")) == 5, "259/1 of no type")

# ---------------------------------------------------------------- 260
filters = rows([0xFF, 5, 0], "sss")
expect(("QcMean", "", "") in filters and ("QcPid", "QcPidSet", "") in filters, "260/0: %s" % filters)
factors = rows([0xFF, 5, 1] + text("qcpidset"), "sr")
expect(factors[0] == ("Kp", 1.5), "260/1: %s" % factors)
call([0xFF, 5, 2] + text("QcPidSet") + tagged_int(0) + [0x50] + list(struct.pack(">f", 2.5)))
expect(rows([0xFF, 5, 1] + text("QcPidSet"), "sr")[0] == ("Kp", 2.5), "260/2 did not set kp")
expect(error([0xFF, 5, 2] + text("QcPidSet") + tagged_int(0) + [0x50, 0x7F, 0xC0, 0, 0]) == 5, "NaN taken")
expect(rows([0xFF, 5, 1] + text("QcPidSet"), "sr")[0] == ("Kp", 2.5), "NaN changed kp")
# An infinite factor (which a dump could not write so that it loads) is
# refused alike.
expect(error([0xFF, 5, 2] + text("QcPidSet") + tagged_int(0) + [0x50, 0x7F, 0x80, 0, 0]) == 5, "inf taken")
expect(rows([0xFF, 5, 1] + text("QcPidSet"), "sr")[0] == ("Kp", 2.5), "inf changed kp")

# ---------------------------------------------------------------- 261
expect(rows([0xFF, 6, 0], "srrs") == [("QcLin", 0.5, 2, "QcSens")], "261/0 before")
call([0xFF, 6, 1] + text("QcLin") + tagged_int(1) + tagged_real(3.0))
expect(rows([0xFF, 6, 0], "srrs") == [("QcLin", 0.5, 3, "QcSens")], "261/1 did not set the factor")
expect(error([0xFF, 6, 1] + text("QcLin") + tagged_int(1) + tagged_real(0.0)) == 5, "factor 0 taken")
# The configuration keeps a curve's numbers as floats: what a float cannot
# hold is refused, so that a dump loads again.
expect(error([0xFF, 6, 1] + text("QcLin") + tagged_int(0) + tagged_real(1e300)) == 5, "offset 1e300 taken")
expect(error([0xFF, 6, 1] + text("QcLin") + tagged_int(1) + tagged_real(1e-50)) == 5, "factor 1e-50 taken")
expect(rows([0xFF, 6, 0], "srrs") == [("QcLin", 0.5, 3, "QcSens")], "a refused value changed the curve")
# Flow1's store: its 64 curves, of which 0 (and 32) exist.
stores = rows([0xFF, 6, 2], "bbs")
expect(any(s[2] == "Flow1" and s[0] == 64 and s[1] & 1 for s in stores), "261/2 without Flow1's 64 curves: %s" % stores)
curve = Reader(call([0xFF, 6, 3] + text("Flow1") + [0])).rows("r")
expect(len(curve) >= 4, "261/3: %s" % curve)
expect(error([0xFF, 6, 3] + text("Flow1") + [5]) == 5, "261/3 of a missing curve")

# ---------------------------------------------------------------- 262
methods = rows([0xFF, 7, 0], "us")
ffwd = [m[0] for m in methods if m[1] == "Feed-forward curve Calibration"]
expect(len(ffwd) == 1 and ffwd[0] not in (0,), "262/0: %s" % methods)
cid = ffwd[0]
devices = rows([0xFF, 7, 1] + u32(cid), "s")
expect(("Flow1",) in devices, "262/1 without Flow1: %s" % devices)
args = rows([0xFF, 7, 2] + u32(cid) + text("Flow1"), "rrrbs")
expect(len(args) == 5, "262/2: %s" % args)
# min range 1, max range 9, cal time 5 s, rel limit 2 %, abs limit 0.2.
call([0xFF, 7, 3] + u32(cid) + text("Flow1") + sum((tagged_real(x) for x in (1, 9, 5, 2, 0.2)), []))
expect(error([0xFF, 7, 3] + u32(cid) + text("Flow1")) == 5, "second start while running")
time.sleep(1.5)
call([0xFF, 7, 4] + text("Flow1"))
expect(error([0xFF, 7, 4] + text("Flow1")) == 5, "stop of a stopped calibration")
end = time.time() + 10
report = b""
while time.time() < end and b"aborted" not in report:
    report = call([0xFF, 7, 5] + u32(cid) + text("Flow1"))
    time.sleep(0.2)
expect(b"** Calibration : Feed-forward curve Calibration" in report and b"aborted" in report,
       "262/5 report: %r" % report)
expect(report.endswith(b"\x00"), "262/5 without its closing empty text")
expect(error([0xFF, 7, 5] + u32(cid) + text("../Flow1")) == 5, "report of no device")

# ---------------------------------------------------------------- 256/6, 256/4
# The node behind the connection is this one: it resets (recorded).
expect(call([0xFF, 1, 6] + tagged_int(0)) == b"", "256/6 reply not empty")
call([0xFF, 1, 4, index])
conns = rows([0xFF, 1, 2], "bss")
expect(all(c[0] & 0x7F != index for c in conns), "256/4 left the connection: %s" % conns)
print("client done")
PY

# The node's connection to its own server leaves through lan2 (127.0.0.2),
# which is trusted like loopback so that the reset through it (256/6) runs.
start_node "$mirt" mirt ZEL_SIM_MACID=9 ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport ZEL_QAL_BIND=127.0.0.1,127.0.0.2 \
  ZEL_QAL_TRUSTED=127.0.0.1,127.0.0.2
grep -qF "loading config file 'zel.cfg' -> created 8 item(s)" "$out" ||
  fail "start-up file did not load the demo configuration"
echo "cfg load qc.cfg" >&3
wait_for "$out" "created 5 item(s)" 20 alive || fail "test configuration not loaded"

run_client "$port"
wait_for "$work/mirt.rec" "reboot -f" 20 alive || fail "256/6 did not reset the node behind the connection"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: base, client manager, configuration, filter, curve and calibration commands of zelapp-mirt"
exit 0
