#!/bin/sh
# Who gets the remote shell and the files of a share over DeviceNet. Nodes
# 5, 6 and 7 on one simulated CAN bus; node 6 shares a folder ("fo s data"),
# with node 5's start-up file in it, and one builtin file ("fo s <file>").
# Two peers of tests/support/dnpeer.py answer their Identity with this
# system's vendor id and device type 102: a stranger (MAC 9) and a board
# that knows the cabinet's secret (MAC 10, it proves itself with the
# challenge and response of the pipe and File Object classes). The cases
# run once with the cabinet secret (ZEL_TELNET_PASSWORD_HASH, the same on
# nodes 5 and 6, another one on node 7) and once without any:
#   node 5 "node 6 ver"              both: runs
#   node 7 "node 6 ver"              secret: refused; none: runs
#   board peer: claims a pipe        both: claimed
#   stranger: claims a pipe          secret: refused (0x0F); none: claimed
#                                    (the identity check only)
#   board / stranger: share read     secret: board only; none: both
#   board / stranger: share write    secret: board only, the file unchanged
#                                    by the stranger; none: both
#   stranger: builtin file read      both: served
#   a peer with a wrong proof        secret: refused and logged with its MAC
# With the secret the script also asks a FIFO in the share for its
# checksum: refused at once, and later opens of explicit connections are
# still served. The shell sessions of the command pipes run no higher than
# the console (their real-time priorities with ZEL_IT_RT=1).
# Figures printed: pipes the stranger claimed, files it wrote, later opens
# served out of 5 after the FIFO's checksum.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work dnadmit "$@"
cleanup_more() {
  for _f in "$work"/*/pids; do
    [ -f "$_f" ] && for _p in $(cat "$_f"); do kill -KILL "$_p" 2>/dev/null; done
  done
  return 0
}

cat >"$work/driver.py" <<'PY'
import hashlib, hmac, os, re, struct, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import dnpeer as dn
from dnnode import Node, expect, wait_online

mirt, work, vendor, mode = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
work_mode = os.path.join(work, mode)
os.makedirs(work_mode)
bus_root = os.path.join(work_mode, "bus")
SECRET = "pbkdf2-sha256:1000:0011223344556677:" + "ab" * 32
secret = mode == "secret"
FO, PIPE = 0x37, 0x6A
CHALLENGE, PROOF = 0x5A, 0x5B
REFUSED = bytes([0x94, 0x0F, 0xFF])
STRANGER, BOARD, WRONG = 9, 10, 11


def string_i(text):
    return bytes([1]) + b"eng" + bytes([0xDA, 4, 0, len(text)]) + text


def prove(c, cls, key, own_mac, node_mac):
    """The challenge and response on connection c; the proof's reply."""
    r = c.request(CHALLENGE, cls, 0)
    if r[0] != CHALLENGE | 0x80:
        return r
    mac = hmac.new(key.encode(), r[1:] + bytes([node_mac, own_mac]), hashlib.sha256).digest()
    return c.request(PROOF, cls, 0, mac)


def claim(c, wait=4):
    """Claims a CommandServer of node 6 as a peer; True when the pipe is
    the peer's once any check of it is over."""
    r = c.request(0x46, PIPE, 0, bytes([13]) + b"CommandServer")
    if r[0] != 0xC6:
        return False
    inst = r[1] | r[2] << 8
    # A peer under an identity check loses its claim when refused.
    time.sleep(wait)
    return c.request(dn.GET_ATTRIBUTE_SINGLE, PIPE, inst, [2]) == bytes([0x8E, 1])


def read_file(c, name=None, inst=None):
    """The file's bytes through an instance of its own (share name) or the
    builtin instance; None when refused."""
    if inst is None:
        r = c.request(0x08, FO, 0, string_i(b"rd%d" % c.peer.mac))
        if r[0] != 0x88:
            return None
        inst = struct.unpack("<H", r[1:3])[0]
        r = c.request(dn.SET_ATTRIBUTE_SINGLE, FO, inst, bytes([4]) + string_i(name))
        if r[0] != 0x90:
            return None
    r = c.request(0x4B, FO, inst, [200])
    if r[0] != 0xCB:
        return None
    size = struct.unpack("<I", r[1:5])[0]
    data, n = b"", 0
    while True:
        r = c.request(0x4F, FO, inst, [n & 255])
        if r[0] != 0xCF:
            return None
        if r[2] == 2:
            data += r[3:-2]
            break
        data += r[3:]
        n += 1
    return data if len(data) == size else None


def write_file(c, name, body):
    """Writes body into the share's file of that name; True when taken."""
    r = c.request(0x08, FO, 0, string_i(b"wr%d" % c.peer.mac))
    if r[0] != 0x88:
        return False
    inst = struct.unpack("<H", r[1:3])[0]
    r = c.request(0x4C, FO, inst, struct.pack("<IHH", len(body), 0, 0) + string_i(name))
    if r[0] != 0xCC:
        return False
    checksum = (-sum(body)) & 0xFFFF
    r = c.request(0x50, FO, inst, bytes([0, 2]) + body + struct.pack("<H", checksum))
    return r[0] == 0xD0


share = os.path.join(work_mode, "share6")
os.makedirs(os.path.join(share, "node5"))
original = b"rem node 5 start-up\n"
with open(os.path.join(share, "node5", "autoexec.bat"), "wb") as f:
    f.write(original)
builtin = os.path.join(work_mode, "builtin.txt")
with open(builtin, "wb") as f:
    f.write(b"builtin file\n")
os.mkfifo(os.path.join(share, "node5", "fifo"))

more = {"ZEL_TELNET_PASSWORD_HASH": SECRET} if secret else {"ZEL_TELNET_PASSWORD_HASH": ""}
identity = dict(vendor=vendor, device_type=102)
peers = [dn.Peer(os.path.join(bus_root, "can0"), mac, name="peer", **identity) for mac in (STRANGER, BOARD, WRONG)]
stranger, board, wrong = peers
bad = []


def row(who, what, got, want):
    """One case: printed with what was expected; a wrong outcome is kept."""
    print("%s: %-21s %-14s %s (expected %s)" % (mode, who, what, "yes" if got else "refused",
                                                "yes" if want else "refused"))
    if got != want:
        bad.append("%s %s" % (who, what))


def figure(name, value):
    print("%s figure: %s: %d" % (mode, name, value))


try:
    for p in peers:
        expect(p.check_mac(), "peer %d: MAC id check failed" % p.mac)
    n5 = Node(mirt, work_mode, "n5", 5, 0x123456, bus_root, more=more)
    n6 = Node(mirt, work_mode, "n6", 6, 0x654321, bus_root, more=more)
    other = {"ZEL_TELNET_PASSWORD_HASH": SECRET.replace("ab", "cd")} if secret else more
    n7 = Node(mirt, work_mode, "n7", 7, 0x777777, bus_root, more=other)
    for n in (n5, n6, n7):
        n.wait_shell()
    for mac in (5, 6):
        expect(wait_online(stranger, mac) is not None, "node %d not on line" % mac)
    out = n6.command("fo s data %s" % share)
    expect("shared folder create : success" in out, "fo s data: %r" % out)
    out = n6.command("fo s %s" % builtin)
    expect("-> success" in out, "fo s builtin: %r" % out)
    n6.command("log o")

    # The pipe sessions run no higher than the console.
    ps = subprocess.run(["ps", "-L", "-o", "rtprio=,comm=", "-p", str(n6.proc.pid)], capture_output=True,
                        text=True).stdout
    prio = {}
    for l in ps.splitlines():
        w = l.split()
        if len(w) >= 2:
            prio[w[1]] = 0 if w[0] == "-" else int(w[0])
    expect("DNUserCmd1" in prio and "Console" in prio, "threads: %r" % ps)
    print("%s: pipe sessions at real-time priority %d, console %d" % (mode, prio["DNUserCmd1"], prio["Console"]))
    for t in ("DNUserCmd1", "DNUserCmd2"):
        row(t, "above console", prio[t] > prio["Console"], False)

    # Node 5, a board of this cabinet, reaches node 6's shell.
    ver = [l for l in n6.command("ver").splitlines() if len(l) > 10 and not l.startswith("$")]
    expect(ver, "ver on node 6")
    out = n5.command("node 6 ver")
    expect(ver[0] in out and "\n$0" in out, "node 6 ver: %r, node 6's own: %r" % (out, ver))
    print("%s: node 5 'node 6 ver' runs" % mode)
    time.sleep(1.5)

    cb = board.open(6, group=3, source_msg=4)
    cs = stranger.open(6, group=3, source_msg=4)
    # The board proves itself on both classes.
    for cls in (PIPE, FO):
        r = prove(cb, cls, SECRET, BOARD, 6)
        # Without the secret there is nothing to prove: "not supported".
        row("board", "proof 0x%02x" % cls, r == bytes([PROOF | 0x80]) if secret else r == bytes([0x94, 0x08, 0xFF]),
            True)

    rows = []
    # node 7, a node with another secret, runs "node 6 ver"
    out = n7.command("node 6 ver")
    rows.append(("node 7 (other secret)", "shell line", ver[0] in out, not secret))
    time.sleep(1.5)
    # shell: the claim of a command pipe (a binding comes only from the
    # peer whose claim was admitted)
    rows.append(("board", "shell claim", claim(cb), True))
    ran = claim(cs)
    rows.append(("stranger", "shell claim", ran, not secret))
    figure("command pipes claimed by the stranger", int(ran))
    # share read
    rows.append(("board", "share read", read_file(cb, b"data:node5:autoexec.bat") == original, True))
    rows.append(("stranger", "share read", read_file(cs, b"data:node5:autoexec.bat") == original, not secret))
    # share write
    ok = write_file(cs, b"data:node5:autoexec.bat", b"rlogin 9\n")
    with open(os.path.join(share, "node5", "autoexec.bat"), "rb") as f:
        now = f.read()
    rows.append(("stranger", "share write", ok and now == b"rlogin 9\n", not secret))
    figure("files written by the stranger", int(now != original))
    ok = write_file(cb, b"data:node5:board.txt", b"from the board\n")
    rows.append(("board", "share write", ok and os.path.exists(os.path.join(share, "node5", "board.txt")), True))
    # builtin read: the standard use of the class, open to every node
    rows.append(("stranger", "builtin read", read_file(cs, inst=1) == b"builtin file\n", True))
    for r in rows:
        row(*r)

    if secret:
        # A wrong proof is refused and logged with the MAC id, never the secret.
        logged = len(n6.text())
        cw = wrong.open(6, group=3, source_msg=4)
        r = prove(cw, FO, "another secret", WRONG, 6)
        row("wrong proof", "proof 0x37", r != REFUSED, False)
        r = cw.request(0x4C, FO, 1, struct.pack("<IHH", 1, 0, 0) + string_i(b"data:x"))
        row("wrong proof", "write", r != REFUSED, False)
        end = time.monotonic() + 5
        while "node 11 gave no valid proof" not in n6.text()[logged:] and time.monotonic() < end:
            time.sleep(0.1)
        row("wrong proof", "logged", "node 11 gave no valid proof" in n6.text()[logged:], True)
        expect(SECRET not in n6.text() and "ab" * 32 not in n6.text(), "the secret was shown")

        # A FIFO in the share asked for its checksum.
        r = cb.request(0x08, FO, 0, string_i(b"fifo"))
        expect(r[0] == 0x88, "create for the FIFO: %s" % r.hex())
        inst = struct.unpack("<H", r[1:3])[0]
        t0 = time.monotonic()
        r = cb.request(dn.SET_ATTRIBUTE_SINGLE, FO, inst, bytes([4]) + string_i(b"data:node5:fifo"))
        opened = r[0] == 0x90
        print("%s: FIFO as the file name: %s" % (mode, r.hex()))
        try:
            r = cb.request(dn.GET_ATTRIBUTE_SINGLE, FO, inst, [7])
            # A FIFO has no checksum: 0, as for a file that cannot be read.
            waited = r != bytes([0x8E, 0, 0])
            print("%s: FIFO checksum answered %s in %.2f s" % (mode, r.hex(), time.monotonic() - t0))
        except dn.PeerError as e:
            waited = True
            print("%s: FIFO checksum: %s" % (mode, e))
        served = 0
        for i in range(5):
            try:
                c = stranger.open(6, group=3, source_msg=i % 2)
                if c.request(dn.GET_ATTRIBUTE_SINGLE, FO, 0, [3])[0] == 0x8E:
                    served += 1
                stranger.close_connection(6, c.instance)
                stranger.forget(c)
            except dn.PeerError as e:
                print("%s: open %d: %s" % (mode, i, e))
        figure("later opens served out of 5", served)
        row("board", "FIFO opened", opened, False)
        row("board", "FIFO sum waits", waited, False)
        row("stranger", "later opens", served == 5, True)

    for n in (n5, n6, n7):
        expect(n.alive(), "%s ended" % n.name)
        n.stop()
    expect(not bad, "%s: wrong outcome: %s" % (mode, ", ".join(bad)))
finally:
    # Frees a node held by a FIFO's open.
    try:
        fd = os.open(os.path.join(share, "node5", "fifo"), os.O_WRONLY | os.O_NONBLOCK)
        os.close(fd)
    except OSError:
        pass
    for p in peers:
        p.close()
print("driver done")
PY

for mode in secret none; do
  PYTHONPATH="$top/tools${PYTHONPATH:+:$PYTHONPATH}" \
    python3 -B "$work/driver.py" "$top/tests/support" "$mirt" "$work" "$vendor" $mode >"$work/driver-$mode.log" 2>&1 ||
    { cat "$work/driver-$mode.log" >&2; fail "driver ($mode)"; }
  for p in $(cat "$work/$mode/pids" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  grep -q "driver done" "$work/driver-$mode.log" || { cat "$work/driver-$mode.log" >&2; fail "driver did not finish ($mode)"; }
  cat "$work/driver-$mode.log"
done
echo "PASS: admission to the remote shell and the File Object server"
exit 0
