#!/bin/sh
# Files that reach the process's file-size limit on the running program:
# node 5 (console and standard error on pipes, so that the limit, set on
# its process as it runs, reaches only the files it writes) and a
# DeviceNet peer (MAC id 10). Each path with its limit set just below what
# it writes:
#   - "log f" (switched on at the console, then from a telnet session with
#     the stock telnet client): the failure is said once, to the session
#     that switched the file on, just before its next prompt (on the
#     console when that session has ended), so that a line half typed at
#     the prompt is not hidden: the telnet user's "ve", then "r" typed
#     after the failure, runs "ver" and the notice follows its answer; the
#     file keeps whole lines;
#   - "cfg dump <file>", "call <bat> <out file>", "ft put", "ft putbin",
#     "ft cpy": refused with the reason ("File too large"); no piece of a
#     dump, a batch's output, a put (text or binary) or a copy is left as if
#     it were the file:
#     an earlier file of that name stays as it was (content and mode), and
#     none is made where there was none;
#   - a file written over the share by the peer (Initiate Download and its
#     packets): refused with 0x19 and the reason (additional code 1, the
#     file too large), no piece left in the share and an earlier file of
#     that name whole at its name (the mount's client finds a file there
#     while the packets come); with the limit lifted the same write lands.
# The node goes on answering through all of them.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work filelimit "$@"
client=$(command -v telnet) || fail "no telnet client (./test.sh installs the package telnet)"

cat >"$work/driver.py" <<'PY'
import binascii, os, re, resource, socket, struct, subprocess, sys, threading, time
sys.path.insert(0, sys.argv[1])
import dnpeer as dn
from dnnode import PipedNode, expect, wait_online
from shellsession import Shell

mirt, work, client = sys.argv[2], sys.argv[3], sys.argv[5]
support = sys.argv[1]
bus_root = os.path.join(work, "bus")
FO = 0x37
LIMIT = 2000


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def string_i(text):
    return bytes([1]) + b"eng" + bytes([0xDA, 4, 0, len(text)]) + text


def share_write(c, name, body):
    """Writes body into the share's file through an instance of its own;
    the first reply that is not a success (None when all were)."""
    r = c.request(0x08, FO, 0, string_i(b"wr"))
    expect(r[0] == 0x88, "create answered %s" % r.hex())
    inst = struct.unpack("<H", r[1:3])[0]
    try:
        r = c.request(0x4C, FO, inst, struct.pack("<IHH", len(body), 0, 0) + string_i(name))
        if r[0] != 0xCC:
            return r
        size = min(r[7], 200)   # a packet and its request header within one explicit message
        checksum = (-sum(body)) & 0xFFFF
        n, at = 0, 0
        while True:
            piece = body[at:at + size]
            last = at + size >= len(body)
            kind = 2 if last else (0 if n == 0 else 1)
            data = bytes([n & 255, kind]) + piece + (struct.pack("<H", checksum) if last else b"")
            r = c.request(0x50, FO, inst, data)
            if r[0] != 0xD0:
                return r
            if last:
                return None
            n, at = n + 1, at + size
    finally:
        c.request(0x09, FO, inst)


bad = []


def row(path, outcome, ok):
    print("%-28s %s" % (path, outcome))
    if not ok:
        bad.append(path)


def fresh():
    """The node answering with no limit, the file off; a node that ended is
    started again."""
    if not n5.alive():
        n5.restart()
        n5.wait_shell()
    n5.limit(resource.RLIM_INFINITY)
    if "- log to file is ON" in n5.command("log"):
        n5.command("log f")


def ended():
    """What became of the node: "" while it runs, else how it ended."""
    if n5.alive():
        return ""
    code = n5.proc.wait()
    return "node ended by signal %d" % -code if code < 0 else "node exited %d" % code


def case(path, run):
    """Runs one path on a fresh node: run gives what it showed and whether
    that is right; a node that ended on the way fails the path."""
    fresh()
    try:
        outcome, ok = run()
    except (BrokenPipeError, SystemExit, dn.PeerError) as e:
        outcome, ok = str(e), False
    why = ended()
    row(path, why or outcome, ok and not why)


def tail(out, n=3):
    return " / ".join(out.strip().splitlines()[-n:])


SAID = "log file 'internal.log' cannot be written: File too large; records are lost until it can\n"
# The telnet user's steps up to "log f" switched on.
LOG_F_STEPS = ["re:5>\\x1a", "type:log f\\r", "expect:- log to file is ON", "expect:$0\\r\\n5>\\x1a"]
BYE_STEPS = ["type:\\x04", "expect:Connection closed", "ended"]


def telnet_user(name, steps):
    """The stock telnet client on a terminal of its own, typed at as the
    steps say (telnetuser.py); its transcript goes to work/name."""
    transcript = os.path.join(work, name)
    user = subprocess.Popen([sys.executable, os.path.join(support, "telnetuser.py"), transcript] + steps +
                            ["--", client, "127.0.0.1", str(telnet_port)], stderr=open(transcript + ".err", "w"))
    return user, transcript


def record_said():
    """Has the node post a record for the log file (a load that fails);
    the console's output from there on, once the failure was said (or 10 s
    passed) and half a second more, and whether a prompt follows the
    line. The line comes just before the console's next prompt: after the
    load's answer, or after an empty line typed at the prompt, as a person
    presses Enter."""
    start = len(n5.text())
    n5.command("cfg load ev.cfg")
    end = time.monotonic() + 10
    while SAID not in n5.text()[start:] and time.monotonic() < end and n5.alive():
        n5.proc.stdin.write(b"\n")
        n5.proc.stdin.flush()
        time.sleep(0.3)
    time.sleep(0.5)
    text = n5.text()[start:]
    return text, SAID in text and "5>" in text[text.index(SAID) + len(SAID):]


def log_console():
    log = n5.path("internal.log")
    with open(log, "w") as f:
        f.write("x" * (LIMIT - 51) + "\n")   # one record line short of the limit
    n5.limit(LIMIT)
    out = n5.command("log f")
    expect("- log to file is ON" in out, "log f: %r" % out)
    start = len(n5.text())
    _, prompt = record_said()
    for _ in range(3):
        n5.command("cfg load ev.cfg")
    text = n5.text()[start:]
    with open(log, "rb") as f:
        kept = f.read()
    return ("said %d time(s)%s; file %d bytes, %s" % (
        text.count(SAID), ", a prompt after it" if prompt else ", no prompt after it", len(kept),
        "whole lines" if kept.endswith(b"\n") else "a piece of a line at its end"),
            text.count(SAID) == 1 and prompt and kept.endswith(b"\n") and len(kept) <= LIMIT)


def log_telnet():
    n5.limit(LIMIT)
    # "ve" is typed at the prompt before the file fails and "r" after: the
    # line runs "ver", and the notice comes after its answer, before the
    # next prompt, not over the line being typed.
    cue = os.path.join(work, "telnet.failed")
    user, transcript = telnet_user("telnet.transcript", LOG_F_STEPS + [
        "type:ve", "await:" + cue, "type:r\\r", "expect:ZEL version",
        "expect:$0\\r\\nlog file 'internal.log' cannot be written: File too large; records are lost until it "
        "can\\r\\n5>\\x1a"] + BYE_STEPS)
    end = time.monotonic() + 30
    while time.monotonic() < end and user.poll() is None:
        if os.path.exists(transcript) and b"- log to file is ON" in open(transcript, "rb").read() and \
                b"$0\r\n5>\x1ave" in open(transcript, "rb").read():
            break
        time.sleep(0.1)
    text, _ = record_said()
    open(cue, "w").close()
    try:
        rc = user.wait(40)
    except subprocess.TimeoutExpired:
        user.kill()
        rc = -1
    seen = open(transcript, "rb").read() if os.path.exists(transcript) else b""
    on_console = "cannot be written" in text
    return (("said on the telnet session after the answer of the line typed across it, with a prompt"
             if rc == 0 else "not said after the line typed across it on the telnet session: %r" % seen[-300:]) +
            ("; also on the console" if on_console else ""), rc == 0 and not on_console)


def log_telnet_gone():
    # Switched on from a telnet session that has ended since: the console
    # says it.
    user, transcript = telnet_user("telnet-gone.transcript", LOG_F_STEPS + BYE_STEPS)
    expect(user.wait(60) == 0, "telnet session: %r" % open(transcript, "rb").read()[-300:])
    n5.limit(LIMIT)
    text, prompt = record_said()
    return ("said on the console%s" % (", a prompt after it" if prompt else ", no prompt after it")
            if SAID in text else "not said", prompt)


def log_telnet_many():
    # A batch run from a telnet session switches the file on and off 120
    # times, each time posting a record that cannot be written: more
    # notices than a session holds (4 kB) before its next prompt. The first
    # ones come before that prompt, then how many were left out; the
    # console, which switched nothing on, shows none.
    log = n5.path("internal.log")
    with open(log, "w") as f:
        f.write("x" * (LIMIT - 1) + "\n")
    n5.limit(LIMIT)
    err = os.path.join(work, "n5.err")
    start, err_start = len(n5.text()), os.path.getsize(err)
    with open(n5.path("many.bat"), "w") as f:
        f.write("log f\ncfg load ev.cfg\nlog f\n" * 120)
    sh = Shell(telnet_port)
    seen = sh.line("call many.bat")[0]
    # The last notices come before a later prompt.
    end = time.monotonic() + 5
    while time.monotonic() < end:
        time.sleep(0.3)
        seen += sh.line("log")[0]
    sh.s.close()
    seen = seen.replace("\r\n", "\n")
    # A line at the console brings out what waits for its prompt.
    n5.command("log")
    with open(err, errors="replace") as f:
        f.seek(err_start)
        console = n5.text()[start:] + f.read()
    shown = seen.count(SAID)
    left = sum(int(n) for n in re.findall(r"\.\.\. (\d+) more notices? left out\n", seen))
    # The notices stand on lines of their own between a result and the
    # next prompt, at most 4 kB of them, the count of those left out last.
    blocks = [m.group(1) for m in re.finditer(
        r"\$-?\d+\n((?:log file 'internal\.log' cannot be written: [^\n]*\n)*(?:\.\.\. \d+ more notices? left out\n)?)"
        r"5>\x1a", seen)]
    placed = sum(b.count(SAID) for b in blocks) == shown and all(len(b) <= 4096 + 64 for b in blocks)
    return ("telnet: %d notices shown, %d counted as left out%s; console: %d" % (
        shown, left, "" if placed else ", not all just before a prompt", console.count(SAID)),
            shown > 0 and left > 0 and shown + left >= 60 and SAID not in console and placed)


# What an existing target holds before a write onto it fails.
EARLIER = b"the earlier file, whole\n"
TARGETS = ((False, "none there"), (True, "an earlier file there"))


def target(p, earlier):
    """Makes ready the target of a write at path p: none there, or an
    earlier file (mode 0600)."""
    if os.path.exists(p):
        os.unlink(p)
    if earlier:
        with open(p, "wb") as f:
            f.write(EARLIER)
        os.chmod(p, 0o600)


def left(p, earlier):
    """What a failed write left at path p, and whether that is right: the
    earlier file as it was (content and mode), none made where there was
    none, and no temporary file beside it."""
    name = os.path.basename(p)
    if any(f.startswith(name + ".") and f.endswith(".tmp") for f in os.listdir(os.path.dirname(p))):
        return "a temporary file left", False
    if not os.path.exists(p):
        return ("the earlier file gone", False) if earlier else ("none made", True)
    if not earlier:
        return "a piece left", False
    with open(p, "rb") as f:
        data = f.read()
    mode = os.stat(p).st_mode & 0o7777
    if data != EARLIER:
        return "the earlier file changed (%d bytes)" % len(data), False
    if mode != 0o600:
        return "the earlier file's mode now %o" % mode, False
    return "the earlier file kept as it was", True


def each_target(p, write):
    """Runs write (which returns the answer and whether it is the refusal
    expected) onto path p, first with none there and then onto an earlier
    file."""
    shown, good = [], True
    for earlier, how in TARGETS:
        target(p, earlier)
        out, refused = write()
        what, ok = left(p, earlier)
        shown.append("%s: %s; %s" % (how, tail(out), what))
        good = good and refused and ok
    return " | ".join(shown), good


def answer(start, text, timeout):
    """The console's output from start on, once it holds text."""
    end = time.monotonic() + timeout
    while time.monotonic() < end and text not in n5.text()[start:] and n5.alive():
        time.sleep(0.1)
    return n5.text()[start:]


def cfg_dump():
    n5.command("cfg dump whole.cfg")
    n5.limit(os.path.getsize(n5.path("whole.cfg")) // 2)

    def write():
        out = n5.command("cfg dump cut.cfg")
        return out, "error writing file 'cut.cfg': File too large" in out and "$4" in out
    return each_target(n5.path("cut.cfg"), write)


def call_out():
    with open(n5.path("many.bat"), "w") as f:
        f.write("ver\n" * 40)
    n5.limit(LIMIT)

    def write():
        out = n5.command("call many.bat out.log")
        return out, "error writing 'out.log': File too large" in out and "$4" in out
    return each_target(n5.path("out.log"), write)


def ft_put():
    n5.limit(LIMIT)

    def write():
        start = len(n5.text())
        n5.proc.stdin.write(b"ft put put.txt\n" + b"a" * (2 * LIMIT) + b"\x1a")
        n5.proc.stdin.flush()
        out = answer(start, "$6", 10)
        return out, "file write error: File too large\n" in out and "$6" in out
    return each_target(n5.path("put.txt"), write)


def ft_putbin():
    n5.limit(LIMIT)
    body = bytes(range(256)) * 12
    lines = b"".join(binascii.b2a_uu(body[i:i + 45]) for i in range(0, len(body), 45))

    def write():
        start = len(n5.text())
        n5.proc.stdin.write(b"ft putbin\n" + b"begin 666 bin.dat\n" + lines + b"end\n")
        n5.proc.stdin.flush()
        out = answer(start, "$7", 20)
        return out, "Terminated by : file write error: File too large" in out and "$7" in out
    return each_target(n5.path("bin.dat"), write)


def ft_cpy():
    with open(n5.path("src.txt"), "w") as f:
        f.write("line of the source\n" * 200)
    n5.limit(LIMIT)

    def write():
        out = n5.command("ft cpy src.txt dst.txt")
        return out, "error writing 'dst.txt': File too large" in out and "$4" in out
    return each_target(n5.path("dst.txt"), write)


def share():
    folder = os.path.join(work, "share")
    os.makedirs(folder, exist_ok=True)
    out = n5.command("fo s data %s" % folder)
    expect("shared folder create : success" in out, "fo s data: %r" % out)
    expect(wait_online(peer, 5) is not None, "node 5 not on line")
    c = peer.open(5, group=3, source_msg=4)
    body = bytes(range(256)) * 12
    path = os.path.join(folder, "big.bin")
    said, ok = [], True
    # Over no file and over an earlier one: refused with the reason (0x19,
    # additional code 1: the file too large); no piece left, the earlier
    # file whole at its name and nothing beside it.
    for earlier in (None, b"the earlier file, whole\n"):
        if earlier is not None:
            with open(path, "wb") as f:
                f.write(earlier)
        n5.limit(LIMIT)
        r = share_write(c, b"data:big.bin", body)
        n5.limit(resource.RLIM_INFINITY)
        now = open(path, "rb").read() if os.path.exists(path) else None
        beside = sorted(set(os.listdir(folder)) - {"big.bin"})
        said.append("%s: %s, %s%s" % ("over a file" if earlier else "new", r.hex() if r else "done",
                                      "earlier file kept" if earlier and now == earlier else
                                      "no file" if now is None else "a piece of %d bytes" % len(now),
                                      "; left %s" % beside if beside else ""))
        ok = ok and r is not None and r[:3] == bytes([0x94, 0x19, 1]) and now == earlier and not beside
        if beside:
            for name in beside:
                os.unlink(os.path.join(folder, name))
    # With the limit lifted, the same write lands.
    r = share_write(c, b"data:big.bin", body)
    with open(path, "rb") as f:
        landed = f.read() == body
    said.append("without the limit it lands" if r is None and landed else
                "without the limit: %s" % (r.hex() if r else "a wrong file"))
    return "; ".join(said), ok and r is None and landed and os.listdir(folder) == ["big.bin"]


peer = dn.Peer(os.path.join(bus_root, "can0"), 10)
telnet_port = free_port()
n5 = PipedNode(mirt, work, "n5", 5, 0x123456, bus_root, more={"ZEL_TELNET_PORT": str(telnet_port)})
try:
    expect(peer.check_mac(), "the peer's own MAC id check failed")
    n5.wait_shell()
    with open(n5.path("ev.cfg"), "w") as f:
        f.write("ZEL:CFG_2.0::\nNOSUCHTYPE:\nCFG_END\n")
    for path, run in (("log f (console)", log_console), ("log f (telnet)", log_telnet),
                      ("log f (telnet, gone)", log_telnet_gone), ("log f (telnet, 120 times)", log_telnet_many),
                      ("cfg dump", cfg_dump), ("call <bat> <out file>", call_out), ("ft put", ft_put),
                      ("ft putbin", ft_putbin), ("ft cpy", ft_cpy), ("share write (peer)", share)):
        case(path, run)
    expect(not bad, "paths that went wrong: %s" % ", ".join(bad))
finally:
    peer.close()
    n5.stop()
print("driver done")
PY

PYTHONPATH="$top/tools${PYTHONPATH:+:$PYTHONPATH}" \
  python3 -B "$work/driver.py" "$top/tests/support" "$mirt" "$work" "$vendor" "$client" >"$work/driver.log" 2>&1 ||
  { cat "$work/driver.log" >&2; show_files "$work"/*.err "$work/telnet.transcript"; fail "driver"; }
cat "$work/driver.log"
grep -q "driver done" "$work/driver.log" || fail "driver did not finish"
echo "PASS: files at the file-size limit are refused with the reason, the node goes on"
exit 0
