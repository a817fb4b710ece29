#!/bin/sh
# An iDrive servo drive on the drive link of network 1, against a drive of
# the test's own (tests/support/idrvpeer.py, MAC id 5) on the simulated bus
# of can0, with zelapp-mirt as node 3:
#   - "idrv 1" finds the drive by its four-byte answer; a configuration
#     naming "mac5/iDrive" makes the device, which sets the drive up
#     (telegram period and codes) and reports "conn up: mac5/iDrive";
#   - through the shell and through QAL (0/0 reads, 0/1 writes) its position
#     follows the drive's counter (2048 counts a revolution,
#     carried past the counter's half and end), speed and torque are scaled;
#   - motor on, velocity, position and torque set points, the servo type and the
#     forced brake leave as the drive's frames;
#   - "idrv" reads and writes parameters (255 fits a one-byte parameter,
#     256 does not), refuses what the command refuses, pings and moves a
#     second drive to a new MAC id (never onto the node's own);
#   - frames of the wrong length, unknown codes and stray replies change no
#     value and the telegrams still count;
#   - a drive fault raises the alarm text as an event, resets the fault
#     with a control-word pulse and shows the "DriveFault" flag while it lasts;
#   - a silent drive goes "conn lost: mac5/iDrive" and, back, "conn up"
#     without a restart;
#   - the drive job ("VNET") never waits for the drive: whether the drive
#     answers at once, late, floods the link or is silent, each run is short
#     and the other jobs of its level keep their time (see "task").
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work idrive "$@"

cat >"$work/idrive.cfg" <<'CFG'
ZEL:CFG_2.0::
POTLIFEALARM:
-name "Pot1" -supervise "mac5/iDrive"
CFG_END
CFG

cat >"$work/driver.py" <<'PY'
import os, re, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import dnnode
from dnnode import Node, expect
import idrvpeer

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")
bus = os.path.join(bus_root, "can0")
drive = idrvpeer.Drive(bus, 5)
other = idrvpeer.Drive(bus, 7, search_words=(11, 300))
QAL_PORT = 17411
node = Node(mirt, work, "mirt", 3, 0x303030, bus_root,
            more={"ZEL_QAL_PORT": str(QAL_PORT), "ZEL_QAL_MCAST_PORT": str(QAL_PORT + 1)})


def qal(*args):
    """The QAL client's answer (signals by number: 0/0 reads, 0/1 writes)."""
    r = subprocess.run([sys.executable, os.path.join(os.path.dirname(sys.argv[1]), "..", "tools", "qalclient.py"),
                        "--port", str(QAL_PORT)] + [str(a) for a in args],
                       capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout + r.stderr
try:
    node.wait_shell()
    node.command("startqalserver")
    shutil_cfg = open(os.path.join(work, "idrive.cfg")).read()
    with open(os.path.join(node.dir, "idrive.cfg"), "w") as f:
        f.write(shutil_cfg)

    def until(line, pattern, timeout=15):
        end = time.monotonic() + timeout
        out = ""
        while time.monotonic() < end:
            out = node.command(line)
            m = re.search(pattern, out)
            if m:
                return m
            time.sleep(0.2)
        raise SystemExit("FAIL: %r never showed %r; last: %r" % (line, pattern, out))

    def signal(name):
        m = re.search(r"\) %s\s*: (-?[\d.]+(?:e[-+]?\d+)?)" % name, node.command("zel mac5/iDrive ws"))
        expect(m, "no signal %s" % name)
        return float(m.group(1))

    # The search, once the node is on line.
    out = until("idrv 1", r"5 23 320\n").string
    expect("7 11 300\n" in out and "$0" in out, "search: %r" % out)

    out = node.command("cfg load idrive.cfg", timeout=60)
    expect("created 1 item(s)" in out, "configuration: %r" % out)
    until("zel elog", r"conn up: mac5/iDrive")
    expect(drive.param(11) == 16 and drive.param(8) == 40 and drive.param(9) == 42 and drive.param(10) == 47,
           "telegram set-up %r" % [drive.param(n) for n in (11, 8, 9, 10)])
    expect(drive.param(148) == 200 and drive.param(153) == 16, "148/153")

    # Position, speed and torque.
    drive.counter = 2048 * 3 + 1024
    drive.torque = 250           # scale 100000 / 1000 = 100 -> 2.5
    time.sleep(0.3)
    expect(abs(signal("Accu") - 3.5) < 1e-6, "position %r" % signal("Accu"))
    expect(abs(signal("Torque") - 2.5) < 1e-6, "torque %r" % signal("Torque"))
    rc, out = qal("read", "mac5/iDrive", 5)
    expect(rc == 0 and "3.5" in out, "QAL read of the position: %d %r" % (rc, out))
    rc, out = qal("read", "mac5/iDrive", 8)
    expect(rc == 0 and "2.5" in out, "QAL read of the torque: %d %r" % (rc, out))
    drive.torque = 0             # no over-torque while the motor runs below
    H = 0
    # Bad frames change nothing and the link goes on.
    before = drive.telegrams_sent
    for offset, data in ((1, [0, 0x28, 1, 2, 3]), (1, [0, 0x99, 9, 9, 9, 9]), (1, [0]),
                         (4, [1, 20, 0xFF]), (4, [9, 3, 1, 1]), (4, [1, 99, 1, 2, 3])):
        drive.send_raw(offset, data)
    time.sleep(0.3)
    expect(abs(signal("Accu") - H - 3.5) < 1e-6, "bad frames moved the position")
    drive.counter = 2048 * 4
    time.sleep(0.2)
    expect(abs(signal("Accu") - H - 4.0) < 1e-6, "link stopped after bad frames")
    expect(drive.telegrams_sent > before, "telegrams")

    # Set points as frames.
    node.command("zel mac5/iDrive ws Enable 1 0")
    node.command("zel mac5/iDrive ws SetPoint 120 0")
    time.sleep(0.3)
    expect(any(v & 1 for v in drive.writes(30)), "motor on: control words %r" % drive.writes(30))
    expect(120 in drive.writes(37), "velocity %r" % drive.writes(37))
    rc, out = qal("write", "mac5/iDrive", 3, 80)
    time.sleep(0.3)
    expect(rc == 0 and 80 in drive.writes(37), "QAL write of the velocity: %d %r %r" % (rc, out, drive.writes(37)))
    drive.speed = 120
    time.sleep(0.2)
    expect(abs(signal("Actual") - 120) < 1e-6, "speed %r" % signal("Actual"))
    drive.speed = 0
    for servo_type, byte, value, check in (
            (1, 1, "2.5", lambda: bytes([0x00, 0x14, 0x00]) in drive.positions),
            (2, 3, "1.5", lambda: 150 in drive.writes(38))):
        node.command("zel mac5/iDrive ws SetPoint 0 0")
        node.command("zel mac5/iDrive ws Enable 0 0")
        node.command("zel mac5/iDrive wp ServoType %d" % servo_type)
        expect(drive.param(31) == byte, "servo type %d: %r" % (servo_type, drive.param(31)))
        node.command("zel mac5/iDrive ws Enable 1 0")
        out = node.command("zel mac5/iDrive ws SetPoint %s 0" % value)
        time.sleep(0.3)
        expect(check(), "type %d set point: %r %r %r" % (servo_type, out, drive.positions[-3:], drive.writes(38)))
    node.command("zel mac5/iDrive ws SetPoint 0 0")
    node.command("zel mac5/iDrive ws Enable 0 0")
    node.command("zel mac5/iDrive wp ServoType 0")
    drive.counter = 0x7FFFFC00
    time.sleep(0.2)
    drive.counter = 0x80000400
    time.sleep(0.2)
    expect(abs(signal("Accu") - 0x80000400 / 2048.0) < 1e-6, "past the half: %r" % signal("Accu"))
    drive.counter = 0xFFFFFC00
    time.sleep(0.2)
    drive.counter = 0x00000400
    time.sleep(0.2)
    expect(abs(signal("Accu") - 0x100000400 / 2048.0) < 1e-6, "past the end: %r" % signal("Accu"))
    # From here the count is one counter length (2^21 revolutions) on.
    H = 2 ** 21
    drive.counter = 2048 * 3 + 1024
    time.sleep(0.2)
    expect(abs(signal("Accu") - H - 3.5) < 1e-6, "forward again: %r" % signal("Accu"))

    node.command("zel mac5/iDrive ws ForceBrake 1")
    expect(drive.param(149) == 1, "force brake")
    expect(abs(signal("DriveTemp") - 41.2) < 1e-6, "temperature")

    # The command.
    def idrv(line, *want):
        out = node.command(line)
        for w in want:
            expect(w in out, "%s: %r not in %r" % (line, w, out))
        return out
    idrv("idrv 1 5 1 213", "current value -> 1000 (0x03E8)\n", "$0")
    idrv("idrv 1 5 1 149 255", "write (255) success\n", "current value -> 255 (0xFF)\n", "$0")
    idrv("idrv 1 5 1 149 256", "illegal param value\n", "$3")
    idrv("idrv 1 5 1 0x195 0", "write (0) success\n", "current value -> 0 (0x00)\n", "$0")
    idrv("idrv 1 5 1 0", "illegal param id\n", "$3")
    idrv("idrv 1 5 1 99", "param read failed\n", "$3")
    idrv("idrv 1 9 1 3", "drive not found\n", "$3")
    idrv("idrv 1 5 7", "$3")
    idrv("idrv 1 5 0", "5 23 320\n", "$0")
    idrv("idrv 1 40 0", "$4")
    idrv("idrv 1 7 0 5", "$6")
    # The node's own MAC id (3) is taken too, though nothing answers a ping
    # of it: no frame goes to the drive.
    idrv("idrv 1 7 0 3", "mac id 3 is this node's\n", "$6")
    expect(other.mac == 7 and other.writes(5) == [], "moved onto the node's MAC id: %d, %r" % (other.mac, other.writes(5)))
    idrv("idrv 1 7 0 8", "8 11 300\n", "$0")
    expect(other.mac == 8 and other.writes(17) == [1], "new MAC id: %d, %r" % (other.mac, other.writes(17)))
    expect("'arg2' = new param value" in node.command("help idrv"), "help")

    # Over-torque: the torque above the limit while the motor runs, two
    # checks in a row.
    node.command("zel elog")
    node.command("zel mac5/iDrive ws SetPoint 0 0")
    node.command("zel mac5/iDrive ws Enable 0 0")
    node.command("zel mac5/iDrive wp ServoType 0")
    node.command("zel mac5/iDrive ws Enable 1 0")
    node.command("zel mac5/iDrive ws SetPoint 50 0")
    drive.torque = 250
    until("zel elog", r"code=3207, arg1=mac5/iDrive")
    drive.torque = 0
    node.command("zel mac5/iDrive ws SetPoint 0 0")

    # A drive fault: the alarm text and code as an event, a fault reset
    # pulse in the control word, the fault flag while the drive reports it.
    drive.set_param(22, 42)
    drive.set_param(20, 0x0008)
    until("zel elog", r"code=3254.*mac5/iDrive : position deviation")
    expect(any(v & 8 for v in drive.writes(30)), "no fault reset: %r" % drive.writes(30))
    def status():
        return int(re.search(r"Status : 0x([0-9a-f]+)", node.command("zel mac5/iDrive ws")).group(1), 16)
    expect(status() & (1 << 17), "no DriveFault flag: %x" % status())   # first named flag
    drive.set_param(20, 0)
    time.sleep(0.6)
    expect(not status() & (1 << 17), "DriveFault stays: %x" % status())

    # Silent and back.
    drive.silent = True
    until("zel elog", r"conn lost: mac5/iDrive", timeout=20)
    drive.silent = False
    end = time.monotonic() + 20
    # "zel elog" hands each event out once.
    while "conn up: mac5/iDrive" not in node.command("zel elog"):
        expect(time.monotonic() < end, "no conn up after the return")
        time.sleep(0.3)
    drive.counter = 2048 * 6
    time.sleep(0.3)
    expect(abs(signal("Accu") - H - 6.0) < 1e-6, "position after the return: %r" % signal("Actual"))

    # The drive job and the other jobs of its level, however the drive
    # answers. For each case the drive falls silent until the node has lost
    # it, then answers as the case says while the job brings it up again
    # (or tries to); "task" then gives the runs, worst gap, worst run and
    # worst lateness of every job of the medium level. No run of the drive
    # job may wait for the drive: each stays within JOB_RUN_MS, and no other
    # job of the level is held late by it. Replies 8 ms late leave 12 ms of
    # the node's 20 ms wait: only with real-time priorities (or at once) is
    # the drive's coming up checked. IDRIVE_LEVEL_SECONDS sets the time of
    # each case.
    SECONDS = float(os.environ.get("IDRIVE_LEVEL_SECONDS", "3"))
    slow = 3 if os.environ.get("ZEL_IT_TSAN") == "1" or "TSAN_OPTIONS" in os.environ else 1
    JOB_RUN_MS = 40
    OTHER_LATE_MS = 100 * slow

    def job_table():
        return dnnode.job_table(node, "AlarmJobMed")

    def ready():
        return not status() & 1

    failed = []
    print("%-20s %-16s %6s %9s %9s %9s" % ("case", "job", "runs", "gap ms", "run ms", "late ms"))
    for name, delay, silent, flood in (("answers at once", 0.0, False, False),
                                       ("answers 8 ms late", 0.008, False, False),
                                       ("floods, answers late", 0.008, False, True),
                                       ("silent", 0.0, True, False)):
        drive.silent = True
        end = time.monotonic() + 10 * slow
        while ready():
            expect(time.monotonic() < end, "%s: the drive was never lost" % name)
            time.sleep(0.2)
        node.drop_events()
        drive.reply_delay = delay
        drive.silent = silent
        node.command("task reset")
        if flood:
            drive.flood(SECONDS)
        else:
            time.sleep(SECONDS)
        jobs = job_table()
        for job in sorted(jobs):
            print("%-20s %-16s %6d %9.1f %9.1f %9.1f" % (name, job, *jobs[job]))
        came = node.wait_event("conn up: mac5/iDrive", 3)
        print("%-20s %-16s %s" % (name, "drive", "came up" if came else "did not come up"))
        if silent or delay == 0 or os.environ.get("ZEL_IT_RT") == "1":
            expect(came != silent, "%s: the drive %s" % (name, "came up" if came else "did not come up"))
        run = jobs.get("VNET", (0, 0, 0, 0))[2]
        if run > JOB_RUN_MS:
            failed.append("%s: a drive job run took %.1f ms" % (name, run))
        late = max([v[3] for k, v in jobs.items() if k != "VNET"] or [0])
        if late > OTHER_LATE_MS:
            failed.append("%s: a job of the level was %.1f ms late" % (name, late))
    drive.silent = False
    drive.reply_delay = 0.0
    end = time.monotonic() + 20 * slow
    while not ready():
        expect(time.monotonic() < end, "the drive answering at once is not brought up again")
        time.sleep(0.2)
    expect(not failed, "; ".join(failed))
    expect(node.alive(), "program ended")
    print("idrive done")
finally:
    node.stop()
    drive.close()
    other.close()
PY

run_driver "idrive done"
echo "PASS: iDrive servo drive of zelapp-mirt against the drive peer"
exit 0
