#!/bin/sh
# The second DeviceNet network of the running zelapp-mirt (node 3 on can0)
# on the second controller "can1", whose bus is a directory of its own
# (ZEL_SIM_CANBUS1_DIR), with the DeviceNet peer of tests/support/dnpeer.py
# (MAC id 20) on that bus:
#   - a name of network 2 with a MAC id above 63 starts nothing;
#   - "dn2 start 7" starts network 2 with MAC id 7: node 7 goes on line on
#     can1, opens an explicit connection for the peer and answers the
#     Identity object's device type 0 and product code 13; a second
#     "dn2 start" says the network is already set up; "dn2 iciserver" makes
#     the QAL server on network 2, and repeated server requests (QAL writes
#     of "QalServer" from an untrusted sender, "dn2 iciserver" again) keep
#     that one server; the command's errors and results;
#   - tshark decodes the peer's capture of can1 as DeviceNet;
#   - in a second run the pressure unit's manager looks its unit up first and
#     owns "can1": "dn2 start" fails with the "already in use" message;
#   - in a third run a configuration naming "can2/mac12/Digin1" starts
#     network 2 with the board's MAC id, and the remote I/O node of
#     tests/support/zovnode.py (MAC id 12) on it is polled: its output 2
#     follows its input 1.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work devnet2 "$@"

cat >"$work/driver.py" <<'PY'
import os, re, shutil, struct, sys, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node, expect, wait_online
import dnpeer as dn
from zovnode import ZovNode
import qalclient as qc

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")
bus1 = os.path.join(work, "bus1")
os.makedirs(bus1)
PEER = 20
QAL_PORT = 46000 + os.getpid() % 1000


def result(out):
    m = re.search(r"\$(-?\d+)\n", out)
    return int(m.group(1)) if m else None


def dn2(node, args):
    out = node.command("dn2 " + args)
    return out, result(out)


def load(node, name, paths):
    """Loads a configuration that sets parameter "Silent" of each device
    path, so that each name is looked up (and its device made when it is
    one)."""
    with open(os.path.join(node.dir, name), "w") as f:
        f.write("ZEL:CFG_2.0::\nPARAMETER:\n")
        for p in paths:
            f.write('-path "%s" -value 0\n' % p)
        f.write("CFG_END\n")
    return node.command("cfg load " + name)


peer = dn.Peer(bus1, PEER, pcap=os.path.join(work, "peer.pcap"))
node = Node(mirt, work, "mirt", 3, 0x303030, bus_root,
            more={"ZEL_SIM_CANBUS1_DIR": bus1, "ZEL_QAL_PORT": str(QAL_PORT), "ZEL_QAL_MCAST_PORT": str(QAL_PORT + 1)})
try:
    node.wait_shell()
    node.command("startqalserver")
    expect(peer.check_mac(), "the peer's own MAC id check failed")

    # Errors first: nothing starts.
    for args, text, code in (("", "Missing argument", 2), ("stop", "Illegal argument 'stop'", 3),
                             ("start 64", "Illegal argument '64'", 3),
                             ("iciserver", "Failed to setup Qal server on CAN2", 4)):
        out, r = dn2(node, args)
        expect(text in out and r == code, "dn2 %s: %r" % (args, out))
    # A name of network 2 outside the MAC ids starts nothing.
    load(node, "bad.cfg", ["can2/mac64/DiPort1/Silent", "can3/mac5/DiPort1/Silent", "can2/mac5/Silent"])
    expect(wait_online(peer, 7, timeout=2) is None, "node 7 on line before dn2 start")

    out, r = dn2(node, "start 7")
    expect("DeviceNet setup on CAN2 with Mac Id 7" in out and r == 0, "dn2 start 7: %r" % out)
    expect(wait_online(peer, 7) is not None, "node 7 not on line on can1")
    conn = peer.open(7, group=3, source_msg=4)
    expect(conn.get_attribute(1, 1, 2) == struct.pack("<H", 0), "network 2: device type not 0")
    expect(conn.get_attribute(1, 1, 3) == struct.pack("<H", 13), "network 2: product code not 13")
    names = set()
    for t in os.listdir("/proc/%d/task" % node.proc.pid):
        with open("/proc/%d/task/%s/comm" % (node.proc.pid, t)) as f:
            names.add(f.read().strip())
    expect("DN2UserCmd" in names, "no shell thread DN2UserCmd: %r" % sorted(names))
    print("dn2 start 7: node 7 on can1, device type 0, shell thread DN2UserCmd")

    out, r = dn2(node, "start")
    expect("DeviceNet already setup on CAN2" in out and r == 0, "second dn2 start: %r" % out)
    out, r = dn2(node, "start 9")
    expect("DeviceNet already setup on CAN2" in out and r == 0, "dn2 start 9: %r" % out)
    expect(peer.probe(9) is None, "node 9 answers after the second start")
    # The server request from an untrusted QAL sender, twice, then from the
    # shell, twice: each is answered by the one server of network 2 and
    # the program goes on.
    qal = qc.Client(QAL_PORT, source="127.0.0.5", timeout=5)
    found = qal.call([0xFF, 3, 4] + qc.text("can2") + [0x08])
    expect(found[0] == 0, "258/4 can2: %r" % found)
    for name, value in (("MacId", 7), ("QalServer", 1), ("QalServer", 1)):
        msg = qal.exchange([0, 4] + qc.text("can2") + qc.text(name) + qc.tagged_int(value))
        expect(not msg[0] & 0x80 and node.alive(), "%s %d over QAL: %r" % (name, value, msg))
    for n in range(2):
        out, r = dn2(node, "iciserver")
        expect("Qal server setup on CAN2" in out and r == 0 and node.alive(), "dn2 iciserver: %r" % out)
    end = time.monotonic() + 10
    r = conn.request(8, 108, 0)
    while r[0] != 0x88 and time.monotonic() < end:
        time.sleep(0.1)
        r = conn.request(8, 108, 0)
    expect(len(r) == 3 and r[0] == 0x88, "the server of network 2 answered %s" % r.hex())
    # "MacId" written: the running network's id is taken, another refused.
    expect(result(node.command("zel can2 wp MacId 7")) == 0, "MacId 7 refused")
    expect(result(node.command("zel can2 wp MacId 9")) != 0, "MacId 9 taken by the running network")
    out = node.command("zel can2 wp")
    expect(re.search(r"MacId\s*: 7\n", out) and re.search(r"QalServer\s*: true\n", out),
           "the device can2: %r" % out)
    print("dn2: already set up, QAL server on CAN2")

    if shutil.which("tshark"):
        peer.pcap.close()
        peer.pcap = None
        probe = lambda i, d: 0x780 <= i <= 0x7BF and len(d) == 2 and d[1] == dn.ALLOCATE
        dn.check_capture(os.path.join(work, "peer.pcap"), probe)
        print("tshark: can1 capture decodes as DeviceNet")
    else:
        print("SKIP: no tshark: capture not decoded")
    expect(node.alive(), "the program ended")
finally:
    peer.close()
    node.stop()

# The pressure unit's manager asks for can1 first.
node = Node(mirt, work, "kolv", 3, 0x303031, os.path.join(work, "busb"),
            more={"ZEL_SIM_CANBUS1_DIR": os.path.join(work, "bus1b")})
try:
    os.makedirs(os.path.join(work, "bus1b"), exist_ok=True)
    node.wait_shell()
    load(node, "kolv.cfg", ["can2/Kolv1/IP1/Silent"])
    expect("can2/Kolv1" in node.command("zel ld"), "no unit can2/Kolv1")
    out, r = dn2(node, "start 7")
    expect("Failed to setup DeviceNet on CAN2 or CAN2 already in use" in out and r == 4,
           "dn2 start with can1 taken: %r" % out)
    out, r = dn2(node, "start")
    expect("Failed to setup DeviceNet on CAN2 or CAN2 already in use" in out and r == 4,
           "second dn2 start with can1 taken: %r" % out)
    expect(node.alive(), "the program ended")
    print("can1 held by the pressure unit: dn2 start fails")
finally:
    node.stop()
# A name of network 2 starts it with the board's MAC id, and the remote I/O
# node's devices on it are made in the same look-up.
bus1c = os.path.join(work, "bus1c")
os.makedirs(bus1c)
zov = ZovNode(bus1c, 12, vendor=0x1234, product_code=77, product_name=b"REMOTE", input_size=2, output_size=2,
              points={9: 16, 8: 16})
node = Node(mirt, work, "byname", 3, 0x303032, os.path.join(work, "busc"), more={"ZEL_SIM_CANBUS1_DIR": bus1c})
try:
    expect(zov.check_mac(), "the remote node's own MAC id check failed")
    node.wait_shell()
    with open(os.path.join(node.dir, "zov.cfg"), "w") as f:
        f.write('ZEL:CFG_2.0::\nCONNECTION:\n-from "can2/mac12/Digin1" -to "can2/mac12/Digout2:SetPoint"\nCFG_END\n')
    node.command("cfg load zov.cfg", 90)
    expect(node.wait_text("created 1 item(s)", 60), "configuration not loaded: %r" % node.text()[-800:])
    expect(wait_online(zov, 3) is not None, "network 2 not on line with the board's MAC id 3")
    zov.set_inputs(b"\x01\x00")
    expect(zov.wait_outputs(lambda o: o[0] == 0x02, 10), "can2/mac12/Digout2 did not follow Digin1: %s"
           % zov.outputs.hex())
    out, r = dn2(node, "start 7")
    expect("DeviceNet already setup on CAN2" in out and r == 0, "dn2 start after the look-up: %r" % out)
    expect(node.alive(), "the program ended")
    print("can2/mac12/...: network 2 started by the name, remote I/O polled on it")
finally:
    zov.close()
    node.stop()
print("devnet2 done")
PY

run_driver "devnet2 done"
echo "PASS: the second DeviceNet network on can1"
exit 0
