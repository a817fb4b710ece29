#!/bin/sh
# UltraDrive servo drive on DeviceNet: zelapp-nalb (MAC id 1) drives the
# simulated drive of tests/support/udrvpeer.py (MAC id 20, vendor 1, device
# type 115) on the simulated bus "can0". A configuration naming
# "mac20/UltraDrive" makes the drive: the program checks its Identity,
# initialises it through its Parameter Object, sets up the poll and
# change-of-state connections and raises event 3250 "conn up: ...". The
# position follows the drive's counter, the torque and velocity are scaled;
# a set point leaves as command 0x41 in a poll command, and a second command
# waits for the drive's acknowledge of the first, which completes its
# command also when it is read only with the answer to the next poll (the
# drive's answers held back and sent in pairs). The status arrives by
# change of state; a drive fault names the DriveFault signal by the lowest
# error bit. Feedback of the wrong length changes nothing and the link goes
# on. A drive that falls silent goes offline with "conn lost: ..." and comes
# back with "conn up: ..." without a restart. A drive of another device type
# is not made. No job of the low job level waits for the drive, whether it
# answers at once, late, floods the bus or is silent (see "task"). tshark
# decodes the capture as DeviceNet.
#   $1 path of zelapp-mirt (not used), $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the driver"; exit 0; }
make_work udrive
top=$(cd "$(dirname "$0")/../.." && pwd)
vendor=0

cat >"$work/driver.py" <<'PY'
import os, re, shutil, struct, sys, time
sys.path.insert(0, sys.argv[1])
import dnnode
import dnpeer as dn
from dnnode import Node, expect, wait_online
from udrvpeer import UltraDrive, poll_command_id, poll_response_id, cos_id, decode_poll

work, nalb = sys.argv[3], os.environ["UDRIVE_NALB"]
bus_root = os.path.join(work, "bus")
DEV = "mac20/UltraDrive"


def ws(node, dev=DEV):
    return node.command("zel %s ws" % dev)


def value(node, sig, dev=DEV):
    out = ws(node, dev)
    m = re.search(r"\d+\) %s\s*: (\S+)" % re.escape(sig), out)
    return m.group(1) if m else out


def wait_value(node, sig, want, timeout=10, dev=DEV):
    end = time.monotonic() + timeout
    got = None
    while time.monotonic() < end:
        got = value(node, sig, dev)
        if got == want:
            return
        time.sleep(0.2)
    raise SystemExit("FAIL: %s %s is %r, not %r" % (dev, sig, got, want))


def elog_has(node, text, timeout=10):
    return node.wait_event(text, timeout)


drive = UltraDrive(os.path.join(bus_root, "can0"), 20, pcap=os.path.join(work, "peer.pcap"))
other = UltraDrive(os.path.join(bus_root, "can0"), 21, device_type=116)
node = None
try:
    expect(drive.check_mac(), "the drive's own MAC id check failed")
    expect(other.check_mac(), "the other drive's own MAC id check failed")
    node = Node(nalb, work, "nalb", 1, 0x700007, bus_root, pcap=True)
    node.wait_shell()
    expect(wait_online(drive, 1) is not None, "zelapp-nalb does not come on line on can0")
    with open(os.path.join(node.dir, "udrv.cfg"), "w") as f:
        f.write('ZEL:CFG_2.0::\nPARAMETER:\n-path "mac20/UltraDrive/BrakeOnDly" -value 120\n'
                'PARAMETER:\n-path "mac20/UltraDrive/GearFactor" -value 1\nCFG_END\n')
    node.command("cfg load udrv.cfg", 90)
    expect(elog_has(node, "code=3250, arg1=conn up: UltraDrive:UDSIM", 30),
           "no conn up: %r" % node.text()[-1500:])
    expect(drive.allocated & 0x12 == 0x12, "set allocated 0x%02x" % drive.allocated)
    writes = dict(drive.param_writes)
    for param, raw in ((114, b"\x01"), (7, b"\x05"), (8, b"\x07"), (10, struct.pack("<f", -2.0)),
                       (12, struct.pack("<f", 64.0)), (90, struct.pack("<f", 2.0)), (96, struct.pack("<h", 120)),
                       (33, b"\x02")):
        expect(writes.get(param) == raw, "parameter %d written %r, not %r" % (param, writes.get(param), raw))
    wait_value(node, "Connect", "true")

    # Position and torque from the poll feedback (8000 counts a revolution,
    # torque scale 524288 / 200 per Nm), temperatures from the parameters.
    drive.position = 3 * 8000
    wait_value(node, "Accu", "3.0")
    drive.position = 0x7FFFFFFF
    time.sleep(0.3)
    drive.position = -0x80000000 + 7999        # the counter wraps forwards
    time.sleep(0.3)
    drive.torque = 2621
    wait_value(node, "Torque", "1.00")
    drive.torque = -5243
    wait_value(node, "Torque", "-2.00")
    wait_value(node, "DriveTemp", "-5.0", 20)
    wait_value(node, "BusVoltage", "325.00", 20)

    # A set point leaves as command 0x41 (counts per second); the drive's
    # acknowledge paces the commands.
    drive.withhold_ack = True
    n0 = len(drive.commands)
    node.command("zel %s ws Enable 1" % DEV)
    p0 = len(drive.polls)
    node.command("zel %s ws SetPoint 60" % DEV)
    expect(drive.wait_commands(lambda c: len(c) > n0, 5),
           "no command for the set point: %d polls since, the last %r; commands before %r"
           % (len(drive.polls) - p0, [p[1].hex() for p in drive.polls[-4:]], drive.commands[-3:]))
    time.sleep(1.0)
    expect(len(drive.commands) == n0 + 1, "a command went out before the acknowledge: %r" % drive.commands[n0:])
    drive.withhold_ack = False
    expect(drive.wait_commands(lambda c: any(x[1] == 0x41 and x[2] == 8000 for x in c[n0:]), 5),
           "no velocity command 0x41 8000: %r" % drive.commands[n0:])
    n1 = len(drive.commands)
    node.command("zel %s ws BrakeForce 1" % DEV)
    expect(drive.wait_commands(lambda c: any(x[1] == 0x25 and x[2] == 257 for x in c[n1:]), 5),
           "BrakeForce command 0x25 257 not sent: %r" % drive.commands[n1:])
    # Answers that come two at a time: the acknowledge of a command is read
    # only with the answer to the next poll, which already shows it dropped
    # again. The command counts as done all the same: each next one goes out.
    drive.answer_in_pairs = True
    n2 = len(drive.commands)
    brakes = lambda c: [x[2] for x in c[n2:] if x[1] == 0x25]
    for k, v in enumerate((0, 1, 0)):
        node.command("zel %s ws BrakeForce %d" % (DEV, v))
        expect(drive.wait_commands(lambda c: len(brakes(c)) > k, 5),
               "BrakeForce %d not sent while the answers come in pairs: %r" % (v, drive.commands[n2:]))
    expect(brakes(drive.commands) == [0, 257, 0], "BrakeForce commands in pairs: %r" % drive.commands[n2:])
    drive.answer_in_pairs = False
    # Never two polls in a row with the command bit: each waits for a poll
    # without it after the acknowledge.
    marked = [bool(p[1][2] & 0x80) for p in drive.polls if len(p[1]) == 8]
    expect(not any(a and b for a, b in zip(marked, marked[1:])), "two command polls in a row")
    expect(drive.wait(lambda: drive.control & 0x80, 5), "motor not switched on in the control byte")

    # Status by change of state: the brake released.
    drive.brake_released = True
    drive.send_status()
    wait_value(node, "BrakeRelease", "true")

    # A fault: the error word's lowest bit names the DriveFault signal.
    drive.errors = (1 << 3) | (1 << 7)
    drive.fault = True
    drive.send_status()
    wait_value(node, "LastDriveErr", "4")
    expect(elog_has(node, "code=3225"), "no event 3225 for the fault")
    expect("Motor Overtemp" in node.command("zel %s stat" % DEV), "DriveFault not named: %r" % node.command("zel %s stat" % DEV))
    drive.fault = False
    drive.send_status()

    # Feedback of the wrong length changes nothing; the link goes on.
    before = value(node, "Accu")
    drive.bad_length = 4
    n = len(drive.polls)
    drive.position = 10 * 8000
    expect(drive.wait(lambda: len(drive.polls) >= n + 5, 10), "no polls with short feedback")
    expect(value(node, "Accu") == before, "a short feedback changed the position")
    drive.bad_length = 6
    n = len(drive.polls)
    expect(drive.wait(lambda: len(drive.polls) >= n + 5, 10), "no polls with long feedback")
    expect(value(node, "Accu") == before, "a long feedback changed the position")
    drive.bad_length = None
    wait_value(node, "Accu", "10.0")
    expect("conn lost" not in node.command("zel elog"), "the link was dropped on bad frames")

    # Silence: offline, then back without a restart.
    drive.fall_silent()
    wait_value(node, "Connect", "false", 30)
    expect(elog_has(node, "code=3250, arg1=conn lost: UltraDrive:UDSIM"), "no loss event")
    drive.come_back()
    wait_value(node, "Connect", "true", 30)
    expect(elog_has(node, "code=3250, arg1=conn up: UltraDrive:UDSIM"), "no return event")
    drive.position = 5 * 8000
    wait_value(node, "Accu", "5.0")

    # The low job level, however the drive answers. For each case "task"
    # gives the runs, worst gap, worst run and worst lateness of every job
    # of that level while the drive answers at once, answers each explicit
    # request late, floods the bus while answering late, or is silent. No
    # job there may wait for the drive: each run stays within JOB_RUN_MS and
    # no job is held late. UDRIVE_LEVEL_SECONDS sets the time of a case (the
    # silent one takes more: one request's whole wait).
    SECONDS = float(os.environ.get("UDRIVE_LEVEL_SECONDS", "3"))
    slow = 3 if os.environ.get("ZEL_IT_TSAN") == "1" or "TSAN_OPTIONS" in os.environ else 1
    JOB_RUN_MS = 40 * slow
    LATE_MS = 100 * slow

    def job_table():
        return dnnode.job_table(node, "AlarmJobLo")

    failed = []
    print("%-22s %-16s %6s %9s %9s %9s" % ("case", "job", "runs", "gap ms", "run ms", "late ms"))
    for name, delay, silent, flood, seconds in (("answers at once", 0.0, False, False, SECONDS),
                                                ("answers 0.3 s late", 0.3, False, False, SECONDS),
                                                ("floods, answers late", 0.3, False, True, SECONDS),
                                                ("silent", 0.0, True, False, SECONDS + 3)):
        node.command("task reset")
        drive.reply_delay = delay
        if silent:
            drive.fall_silent()
        if flood:
            drive.flood(seconds)
        else:
            time.sleep(seconds)
        jobs = job_table()
        drive.reply_delay = 0.0
        if silent:
            drive.come_back()
        for job in sorted(jobs):
            print("%-22s %-16s %6d %9.1f %9.1f %9.1f" % (name, job, *jobs[job]))
        run = max([v[2] for v in jobs.values()] or [0])
        late = max([v[3] for v in jobs.values()] or [0])
        if run > JOB_RUN_MS:
            failed.append("%s: a run of the low job level took %.1f ms" % (name, run))
        if late > LATE_MS:
            failed.append("%s: a job of the low level was %.1f ms late" % (name, late))
        wait_value(node, "Connect", "true", 30)
    expect(not failed, "; ".join(failed))

    # A drive of another device type is not made; its set is released.
    out = node.command("zel mac21/UltraDrive ws", 60)
    expect(not re.search(r"\d+\) Connect", out), "a drive of device type 116 was made: %r" % out)
    expect(other.allocated & 0x12 == 0, "the other drive's set is still allocated: 0x%02x" % other.allocated)
    out = node.command("zel mac64/UltraDrive ws")
    expect(not re.search(r"\d+\) Connect", out), "a drive of MAC id 64 was made")
    expect(node.alive(), "zelapp-nalb ended")
    print(ws(node))
finally:
    drive.close()
    other.close()
    if node is not None:
        node.stop()

if not shutil.which("tshark"):
    print("SKIP: no tshark: capture not decoded")
else:
    path = os.path.join(work, "nalb.pcap")
    dn.check_capture(path, lambda i, d: True)
    rows = dn.tshark_fields(path, ["can.id", "devicenet.grp_msg1.id", "devicenet.grp_msg2.id",
                                   "devicenet.data"])
    def data(r):
        return r["devicenet.data"].replace(":", "")
    polls = [data(r) for r in rows if r["devicenet.grp_msg2.id"] == "5" and int(r["can.id"], 0) == poll_command_id(20)]
    expect(any(p[6:16] == "41401f0000" for p in polls),
           "tshark: no poll command with 0x41 8000 among %s" % polls[:20])
    expect(all(len(p) == 16 for p in polls), "tshark: a poll command not of 8 bytes")
    expect(any(r["devicenet.grp_msg1.id"] == "15" and int(r["can.id"], 0) == poll_response_id(20) and
               data(r)[2:] == "c05d0000" and int(data(r)[:2], 16) & 0x0F == 1 for r in rows), "tshark: no poll response with the position 24000")
    expect(any(r["devicenet.grp_msg1.id"] == "13" and int(r["can.id"], 0) == cos_id(20) and len(data(r)) == 8
               for r in rows), "tshark: no change-of-state status")
print("driver done")
PY

UDRIVE_NALB=$nalb run_driver "driver done"
echo "PASS: UltraDrive servo drive on DeviceNet"
exit 0
