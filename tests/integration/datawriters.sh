#!/bin/sh
# The shell's file writers on the running program, in node 1's share (node 5
# works in its folder there through the device file system, a real FUSE
# mount in the test's own mount namespace) and in a local folder of node 5:
#   - "cfg dump", "ft put", "ft putbin", "ft cpy", "ft xcpy" and "call <bat>
#     <out>" each make a new file, replace an existing one (the share keeps
#     no modes: the mode that cannot be set does not stop the write), and,
#     when the write fails part-way (the process's file-size limit), answer
#     non-zero with the reason and leave the earlier file whole and no
#     temporary file beside it;
#   - a transfer ("ft put", "ft putbin") whose file is refused (a link or a
#     directory at the name, a missing folder, the limit part-way) reads its
#     text to its end and then answers non-zero: no line of the text runs
#     as a command;
#   - "call <bat> <out>" whose output cannot be opened says why, runs the
#     batch with its output on the session and answers non-zero; "call x a
#     b" leaves "a" as it was;
#   - node 1 under a file-size limit below what a writer in the share sends
#     over an existing file ("call <bat> <out>" on node 5, a program
#     writing the file in place through node 5's mount): the write fails
#     with the reason ("File too large"), and the earlier file stays whole
#     on node 1's disk;
#   - node 5 killed in the middle of an "ft put" leaves the put's temporary
#     file; started again it removes it (in its start-up folder and in its
#     folder in the share) and nothing else, and "ft dir" shows every name
#     whole.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

need_fuse_mounts
dn_work datawriters "$@"

root="$work/nfsroot"
mkdir -p "$root/home/zeldata/node1" "$root/home/zeldata/node5" "$root/internal/firmware" || fail "export root"
printf 'fo m\n' >"$root/home/zeldata/node5/autoexec.bat"

cat >"$work/driver.py" <<'PY'
import binascii, errno, os, re, resource, shutil, sys, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node, PipedNode, expect, fuse_mounted

mirt, work, root = sys.argv[2], sys.argv[3], sys.argv[4]
bus = os.path.join(work, "bus")
EARLIER = b"the earlier file, whole\n"
TEMP = re.compile(r"^.+\.[0-9a-f]{16}\.tmp$")
RESULT = re.compile(r"(?:^|\n|>)\$(-?\d+)\n")
bad = []


def row(*cells):
    ok = cells[-1]
    print("%-7s %-11s %-26s %s" % cells[:-1])
    if not ok:
        bad.append(" ".join(cells[:3]))


def tail(out, n=2):
    """The last n lines of a command's output that are neither its result
    nor a prompt."""
    lines = [l for l in out.strip().splitlines() if l.strip() and not re.match(r"^(\$-?\d+|\d+>)$", l.strip())]
    return " / ".join(lines[-n:])


def code(out):
    found = RESULT.findall(out)
    return int(found[-1]) if found else None


def raw(node, data, timeout=30):
    """Sends data to the node's console as it stands; the output up to the
    result line that follows."""
    start = len(node.text())
    node.proc.stdin.write(data)
    node.proc.stdin.flush()
    end = time.monotonic() + timeout
    while time.monotonic() < end and node.alive():
        out = node.text()[start:]
        if RESULT.search(out):
            return out
        time.sleep(0.1)
    raise SystemExit("FAIL: no result on %s after %r...: %r" % (node.name, data[:40], node.text()[start:]))


n1 = Node(mirt, work, "n1", 1, 0x100001, bus, autoexec=False, more={"ZEL_SIM_NFS_ROOT": root})
expect(n1.wait_text("Init User Shell", 90), "n1: no console shell: %r" % n1.text()[-400:])
n5 = PipedNode(mirt, work, "n5", 5, 0x100005, bus, autoexec=False)
expect(n5.wait_text("Init User Shell", 120), "n5: no console shell")
if not fuse_mounted(os.path.join(n5.dir, "zeldata")):
    print("SKIP: the device file system cannot mount here: %r" % n5.text()[-400:])
    sys.exit(0)
# Node 5 starts in n5.dir (no start-up file there) and works in its folder
# of the share; node 1 keeps that folder in the export.
PLACES = (("share", os.path.join(n5.dir, "zeldata", "node5"), os.path.join(root, "home", "zeldata", "node5")),
          ("local", os.path.join(n5.dir, "local"), os.path.join(n5.dir, "local")))
os.makedirs(PLACES[1][1])


def cwd(place):
    out = n5.command("ft cwd %s" % place[1])
    expect(code(out) == 0, "ft cwd %s: %r" % (place[1], out))


def leftovers(disk):
    """The temporary files of writers in the folder disk and below."""
    return sorted(f for d, _, files in os.walk(disk) for f in files
                  if TEMP.match(f) and os.path.isfile(os.path.join(d, f)) and not os.path.islink(os.path.join(d, f)))


# ---------------------------------------------------------------- writers
# Each writer makes the file "name" in the working folder; what it answers
# when all is well and when a write fails.
BODY = b"".join(b"line %04d of the text sent\n" % i for i in range(300))


def w_dump(name):
    return n5.command("cfg dump %s" % name), 0, 4, "error writing file '%s': File too large" % name


def w_put(name):
    return raw(n5, b"ft put %s\n" % name.encode() + BODY + b"\x1a"), 0, 6, "file write error: File too large"


def uu(name, body, extra=b""):
    return (b"ft putbin\nbegin 666 %s\n" % name.encode() +
            b"".join(binascii.b2a_uu(body[i:i + 45]) for i in range(0, len(body), 45)) + extra + b"end\n")


def w_putbin(name):
    return raw(n5, uu(name, BODY)), 0, 7, "Terminated by : file write error: File too large"


def w_cpy(name):
    return n5.command("ft cpy source.txt %s" % name), 0, 4, "error writing '%s': File too large" % name


def w_xcpy(name):
    # The copy of folder "tree" is the folder "name"; its file a.txt is
    # the one looked at.
    return n5.command("ft xcpy tree %s" % name.split("/")[0]), 0, 4, "error writing '%s': File too large" % name


def w_call(name):
    return n5.command("call many.bat %s" % name), 0, 4, "error writing '%s': File too large" % name


WRITERS = (("cfg dump", "y.cfg", w_dump), ("ft put", "t.txt", w_put), ("ft putbin", "b.dat", w_putbin),
           ("ft cpy", "c.txt", w_cpy), ("ft xcpy", "copy/a.txt", w_xcpy), ("call out", "o.log", w_call))


def writers(place):
    label, _, disk = place
    cwd(place)
    with open(os.path.join(disk, "source.txt"), "wb") as f:
        f.write(BODY)
    os.makedirs(os.path.join(disk, "tree"), exist_ok=True)
    with open(os.path.join(disk, "tree", "a.txt"), "wb") as f:
        f.write(BODY)
    with open(os.path.join(disk, "many.bat"), "w") as f:
        f.write("ver\n" * 60)
    with open(os.path.join(disk, "many.cfg"), "w") as f:
        f.write("ZEL:CFG_2.0::\nVARIABLEDEVICE:\n")
        f.write("".join('-name "Many%03d"\n' % i for i in range(200)))
        f.write("CFG_END\n")
    n5.command("cfg load many.cfg")
    for writer, name, run in WRITERS:
        path = os.path.join(disk, name)
        if os.path.isdir(os.path.dirname(path)) and name != os.path.basename(name):
            shutil.rmtree(os.path.dirname(path))
        elif os.path.exists(path):
            os.unlink(path)
        # A new name, then the same name again over the file just made.
        made = None
        for case in ("a new name", "an existing file"):
            if case == "an existing file":
                with open(path, "wb") as f:
                    f.write(EARLIER)
                os.chmod(path, 0o600)
            out, good, _, _ = run(name)
            data = open(path, "rb").read() if os.path.isfile(path) else None
            ok = code(out) == good and data not in (None, EARLIER) and not leftovers(disk)
            made = data or b""
            row(label, writer, case, "$%s, %s" % (code(out), "%d bytes written" % len(data) if data else "no file"),
                ok)
        # The write fails part-way: the limit below what it writes.
        with open(path, "wb") as f:
            f.write(EARLIER)
        os.chmod(path, 0o600)
        n5.limit(len(made) // 2)
        try:
            out, _, failed, why = run(name)
        finally:
            n5.limit(resource.RLIM_INFINITY)
        data = open(path, "rb").read() if os.path.isfile(path) else None
        kept = data == EARLIER and (label == "share" or os.stat(path).st_mode & 0o777 == 0o600)
        left = leftovers(disk)
        row(label, writer, "an existing, write fails",
            "$%s %r; %s%s" % (code(out), why if why in out else tail(out),
                              "the earlier file kept" if kept else "the earlier file now %r" % (data or b"")[:40],
                              "; left %s" % left if left else ""),
            code(out) == failed and why in out and kept and not left)


# ---------------------------------------------------------------- refused transfers
# The text a transfer carries, with lines that would do harm as commands.
HARM = b"stolen-line\ncfg dump stolen.cfg\n"


def ran(out, disk):
    """What of a transferred text ran as commands."""
    seen = [l for l in out.splitlines() if "stolen" in l and "Unknown command" in l]
    if os.path.exists(os.path.join(disk, "stolen.cfg")) or "saving active config to 'stolen.cfg'" in out:
        seen.append("cfg dump stolen.cfg")
    return seen


def refusals(place):
    label, _, disk = place
    cwd(place)
    # "ft putbin" writes into the working folder only: a missing folder is
    # no refusal of its.
    both, put = ("ft put", "ft putbin"), ("ft put",)
    cases = [("a directory at the name", "d.txt", lambda p: os.makedirs(p, exist_ok=True), both),
             ("a missing folder", "nosuch/m.txt", lambda p: None, put),
             ("the limit, part-way", "l.txt", lambda p: None, both)]
    if label == "local":
        cases.insert(0, ("a link at the name", "k.txt", lambda p: os.symlink("elsewhere.txt", p), both))
    for how, name, plant, transfers in cases:
        for transfer in transfers:
            path = os.path.join(disk, name)
            for gone in (path, os.path.join(disk, "stolen.cfg")):
                if os.path.islink(gone) or os.path.isfile(gone):
                    os.unlink(gone)
            plant(path)
            if transfer == "ft put":
                data = b"ft put %s\n" % name.encode() + HARM + BODY + HARM + b"\x1a"
            else:
                data = uu(name, BODY, HARM)
            if how.startswith("the limit"):
                n5.limit(2000)
            try:
                out = raw(n5, data)
            finally:
                n5.limit(resource.RLIM_INFINITY)
            after = n5.command("ver")
            seen = ran(out + after, disk)
            # A folder missing in the share is said as on a local disk.
            said = how != "a missing folder" or "No such file or directory" in out
            row(label, transfer, how, "$%s %s; ran afterwards: %s" % (code(out), tail(out, 1), seen or "nothing"),
                code(out) not in (None, 0) and not seen and code(after) == 0 and said)
    # No name: the text is read and dropped all the same.
    for transfer, data, reason in (("ft put", b"ft put\n" + HARM + BODY + HARM + b"\x1a", "no filename given"),
                                   ("ft putbin", uu("", BODY, HARM), "Invalid file name")):
        if os.path.isfile(os.path.join(disk, "stolen.cfg")):
            os.unlink(os.path.join(disk, "stolen.cfg"))
        out = raw(n5, data)
        after = n5.command("ver")
        seen = ran(out + after, disk)
        row(label, transfer, "no file name", "$%s %s; ran afterwards: %s" % (code(out), tail(out, 1), seen or "nothing"),
            code(out) not in (None, 0) and reason in out and not seen and code(after) == 0)


# ---------------------------------------------------------------- cut and refused writes over an earlier file
def kept_earlier(place):
    """A dump that cannot be made and a binary transfer cut short leave the
    earlier file as it was and say why; a cut transfer to a new name keeps
    what was decoded."""
    label, _, disk = place
    cwd(place)
    def cut(name):
        return (b"ft putbin\nbegin 666 " + name.encode() + b"\n" + binascii.b2a_uu(BODY[:45]) +
                b"!!illegal line\n" + HARM + b"end\n")

    cases = (("cfg dump", "an unknown domain", "keep.cfg", lambda n: n5.command("cfg dump %s NOSUCH" % n),
              "unknown configuration domain 'NOSUCH'"),
             ("cfg dump", "an unknown type", "keep.cfg", lambda n: n5.command("cfg dump %s ZEL NOSUCH" % n),
              "unknown type 'NOSUCH' in domain 'ZEL'"),
             ("cfg dump", "an unknown instance", "keep.cfg",
              lambda n: n5.command("cfg dump %s ZEL VARIABLEDEVICE Nobody" % n),
              "no 'VARIABLEDEVICE' named 'Nobody' to dump"),
             ("ft putbin", "an illegal line", "cut.dat", lambda n: raw(n5, cut(n)),
              "Terminated by : illegal encoding"))
    for writer, how, name, run, why in cases:
        path = os.path.join(disk, name)
        for earlier in (False, True):
            if os.path.exists(path):
                os.unlink(path)
            if earlier:
                with open(path, "wb") as f:
                    f.write(EARLIER)
            elif writer == "cfg dump":
                continue
            out = run(name)
            data = open(path, "rb").read() if os.path.isfile(path) else None
            seen = ran(out, disk)
            if earlier:
                ok = data == EARLIER
                what = "the earlier file kept" if ok else "the earlier file now %r" % (data or b"")[:40]
            else:
                ok = data == BODY[:45]
                what = "the decoded part kept" if ok else "now %r" % (data or b"")[:40]
            row(label, writer, "%s, %s" % (how, "existing" if earlier else "new"),
                "$%s %s; %s" % (code(out), tail(out, 1), what),
                ok and code(out) not in (None, 0) and why in out and not seen
                and not leftovers(disk))


# ---------------------------------------------------------------- call outputs
def call_outputs(place):
    label, _, disk = place
    cwd(place)
    with open(os.path.join(disk, "one.bat"), "w") as f:
        f.write("ver\n")
    cases = [("a directory at the output", "dirout", lambda p: os.makedirs(p, exist_ok=True)),
             ("a missing folder", "nosuch/o.log", lambda p: None)]
    if label == "local":
        cases.insert(0, ("a link at the output", "lk.log", lambda p: os.symlink("elsewhere.txt", p)))
    for how, name, plant in cases:
        plant(os.path.join(disk, name))
        out = n5.command("call one.bat %s" % name)
        said = "Could not open '%s' for writing: " % name in out
        row(label, "call out", how, "$%s %s" % (code(out), tail(out, 3).replace("\n", " ")),
            code(out) not in (None, 0) and said and "($0)" in out)
    # "call x a b": "a" is given up for "b" and stays as it was.
    a, b = os.path.join(disk, "a.log"), os.path.join(disk, "b.log")
    with open(a, "wb") as f:
        f.write(EARLIER)
    out = n5.command("call one.bat a.log b.log")
    kept = open(a, "rb").read() == EARLIER
    row(label, "call out", "call one.bat a.log b.log", "$%s; a %s, b %d bytes" % (
        code(out), "kept" if kept else "changed", os.path.getsize(b) if os.path.exists(b) else -1),
        code(out) == 0 and kept and os.path.getsize(b) > len("ver")
        and not leftovers(disk))


# ---------------------------------------------------------------- node 1's limit
def share_limit():
    """Node 1 under a file-size limit below what a writer in the share
    sends over an existing file: node 5's "call" and a program writing the
    file in place through node 5's mount fail with the reason, and the
    earlier file stays whole on node 1's disk with nothing beside it."""
    place = PLACES[0]
    label, mount, disk = place
    cwd(place)
    with open(os.path.join(disk, "lots.bat"), "w") as f:
        f.write("ver\n" * 200)
    path = os.path.join(disk, "x.txt")

    def by_call():
        out = n5.command("call lots.bat x.txt")
        why = "error writing 'x.txt': File too large"
        return "$%s %r" % (code(out), why if why in out else tail(out)), code(out) not in (None, 0) and why in out

    def in_place():
        try:
            with open(os.path.join(mount, "x.txt"), "wb") as f:
                for _ in range(50):
                    f.write(BODY)
            return "written", False
        except OSError as e:
            return "refused: %s" % e.strerror, e.errno == errno.EFBIG

    for writer, run in (("call out", by_call), ("in place", in_place)):
        with open(path, "wb") as f:
            f.write(EARLIER)
        resource.prlimit(n1.proc.pid, resource.RLIMIT_FSIZE, (20000, resource.RLIM_INFINITY))
        try:
            said, ok = run()
        finally:
            resource.prlimit(n1.proc.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        data = open(path, "rb").read() if os.path.isfile(path) else None
        left = leftovers(disk)
        row("share", writer, "node 1's limit, existing", "%s; %s%s" % (
            said, "the earlier file kept" if data == EARLIER else "the earlier file now %r" % (data or b"")[:40],
            "; left %s" % left if left else ""), ok and data == EARLIER and not left)


# ---------------------------------------------------------------- killed writes
def killed():
    """Node 5 killed in the middle of an "ft put" in its start-up folder and
    in its folder of the share; a node started again removes the put's
    temporary files and nothing else."""
    global n5
    decoys = ["keep.0123456789abcdef.txt", "keep.0123456789ABCDEF.tmp", "keep.0123456789abcde.tmp",
              ".0123456789abcdef.tmp", "a-name-longer-than-sixteen.txt"]
    for place in ((("start", n5.dir, n5.dir)), PLACES[0]):
        label, _, disk = place
        cwd(place)
        for d in decoys:
            open(os.path.join(disk, d), "w").close()
        # One left by an earlier run.
        with open(os.path.join(disk, "old.cfg.fedcba9876543210.tmp"), "wb") as f:
            f.write(BODY)
        os.symlink("nowhere", os.path.join(disk, "link.0123456789abcdef.tmp"))
        os.makedirs(os.path.join(disk, "dir.0123456789abcdef.tmp"), exist_ok=True)
        with open(os.path.join(disk, "autoexec.new"), "wb") as f:
            f.write(EARLIER)
        n5.proc.stdin.write(b"ft put autoexec.new\n" + BODY)
        n5.proc.stdin.flush()
        end = time.monotonic() + 30
        while time.monotonic() < end and len(leftovers(disk)) < 2:
            time.sleep(0.1)
        mid = leftovers(disk)
        n5.restart()
        n5.wait_shell(120)
        if label == "start":
            n5.command("ft cwd %s" % PLACES[0][1])
        listed = n5.command("ft dir %s" % ("" if label == "share" else n5.dir + "/"))
        names = sorted(os.listdir(disk))
        kept = all(d in names for d in decoys + ["link.0123456789abcdef.tmp", "dir.0123456789abcdef.tmp"])
        shown = "a-name-longer-than-sixteen.txt" in listed
        row(label, "ft put", "node killed part-way", "left %s; started again: left %s, decoys %s, %s" % (
            mid, leftovers(disk), "kept" if kept else "removed",
            "ft dir shows long names whole" if shown else "ft dir cuts them"),
            len(mid) == 2 and not leftovers(disk) and kept and shown
            and open(os.path.join(disk, "autoexec.new"), "rb").read() == EARLIER)


try:
    print("%-7s %-11s %-26s %s" % ("folder", "writer", "case", "answer and what is at the name"))
    for place in PLACES:
        writers(place)
    for place in PLACES:
        refusals(place)
    for place in PLACES:
        kept_earlier(place)
    for place in PLACES:
        call_outputs(place)
    share_limit()
    killed()
    for n in (n1, n5):
        expect(n.alive(), "%s ended" % n.name)
    expect(not bad, "cases that went wrong: %s" % "; ".join(bad))
finally:
    n5.stop()
    n1.stop()
print("driver done")
PY

run_mount_driver "$root"
echo "PASS: writers replace files in the share and locally, keep them on failure; refused transfers run nothing"
exit 0
