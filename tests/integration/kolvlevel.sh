#!/bin/sh
# The pressure-regulation unit's job and the other jobs of its level:
# zelapp-nalb with its demo configuration and the unit "Kolv1" (three
# channels and a sensor) against the simulated unit of
# tests/support/kolvpeer.py, which answers at once, answers each command
# 95 ms late (the program waits 100 ms for a reply), floods the node with
# error reports while it answers late, or is silent. For each case the
# driver clears the job statistics ("task reset"), lets the node run, and
# reads them back ("task"): the runs, worst gap between runs and worst run
# of every job of the medium level, and how often the FPGA watchdog asked
# the board (the simulated FPGA counts it). However the unit answers, the
# unit job must keep each run within its budget (40 ms) and the FPGA
# watchdog (every 48 ms on the same level) must keep its pace: at least
# 80 % of its runs and no gap beyond 300 ms. KOLV_LEVEL_SECONDS sets the
# time of each case (default 4).
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the driver"; exit 0; }
make_work kolvlevel
top=$(cd "$(dirname "$0")/../.." && pwd)
vendor=0

cat >"$work/driver.py" <<'PY'
import os, re, sys, time
sys.path.insert(0, sys.argv[1])
import dnnode
from kolvpeer import KolvPeer
from dnnode import Node, expect
import simboard

work, nalb, top = sys.argv[3], os.environ["KOLV_NALB"], os.environ["KOLV_TOP"]
slow = 3 if os.environ.get("ZEL_IT_TSAN") == "1" or "TSAN_OPTIONS" in os.environ else 1
SECONDS = float(os.environ.get("KOLV_LEVEL_SECONDS", "4"))
WD_PERIOD = 0.048
# A run of the unit job that waited for the unit takes about the reply's
# wait (100 ms) and more, against its budget of 40 ms. A job that holds the
# level costs the FPGA watchdog most of its runs and gaps of 0.5 s and more;
# with real-time priorities on one busy CPU the watchdog's thread alone
# waits up to about 0.2 s now and then.
RUN_MS = 40
GAP_MS = 300
UNIT = "can2/Kolv1"
port = 47000 + os.getpid() % 1000
bus1 = os.path.join(work, "bus1")
ctl = os.path.join(work, "ctl")
peer = KolvPeer(bus1)
node = Node(nalb, work, "nalb", 5, 0x500005, os.path.join(work, "bus"), data=os.path.join(top, "demo", "nalb"),
            more={"ZEL_SIM_CANBUS1_DIR": bus1, "ZEL_SIM_BOARD_CTL": ctl, "ZEL_QAL_PORT": str(port),
                  "ZEL_QAL_MCAST_PORT": str(port + 1)})


def asked():
    reply = simboard.control(ctl, "safety wd")[0]
    m = re.search(r"asked (\d+)", reply)
    expect(m is not None, "safety wd: %r" % reply)
    return int(m.group(1))


def job_table():
    return dnnode.job_table(node, "AlarmJobMed")


def connected():
    return re.search(r"Connect\s*: true", node.command("zel %s ws" % UNIT)) is not None


def flood(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        peer.send_errors(0x3FFF, (0x10, 0x10, 0x10))
        peer.send(130, [1, 0, 2, 0, 3, 0, 4, 0])
        time.sleep(0.005)


# name, what the unit is told, what the test does meanwhile, whether the
# unit comes up meanwhile (event "conn up"). Replies 95 ms late leave 5 ms:
# without real-time priorities a busy CPU makes them late by the node's
# clock, so that the unit's coming up is checked there only when it answers
# at once.
CASES = [
    ("answers at once", dict(reply_delay=0.0, silent=False), None, True),
    ("answers 95 ms late", dict(reply_delay=0.095, silent=False), None, True),
    ("floods, answers late", dict(reply_delay=0.095, silent=False), flood, True),
    ("silent", dict(reply_delay=0.0, silent=True), None, False),
]

failed = []
try:
    node.wait_shell()
    with open(os.path.join(node.dir, "kolv.cfg"), "w") as f:
        f.write('ZEL:CFG_2.0::\nPARAMETER:\n' + "".join(
            '-path "%s/%s/Silent" -value 0\n' % (UNIT, d) for d in ("IP1", "IP2", "IP3")) +
            'SENSOR:\n-name "Pres1" -use_input "%s/PS1"\nCFG_END\n' % UNIT)
    expect("$0" in node.command("cfg load kolv.cfg"), "kolv.cfg not loaded")
    end = time.monotonic() + 20 * slow
    while time.monotonic() < end and not connected():
        time.sleep(0.2)
    print("%-22s %-16s %6s %9s %9s %9s" % ("case", "job", "runs", "gap ms", "run ms", "late ms"))
    for name, told, action, up in CASES:
        # Each case brings the unit up anew: it falls silent until the node
        # has lost it, and then answers as the case says.
        peer.silent = True
        end = time.monotonic() + 10 * slow
        while time.monotonic() < end and connected():
            time.sleep(0.2)
        node.drop_events()
        for k, v in told.items():
            setattr(peer, k, v)
        node.command("task reset")
        a0, t0 = asked(), time.monotonic()
        if action:
            action(SECONDS)
        else:
            time.sleep(SECONDS)
        runs, took = asked() - a0, time.monotonic() - t0
        jobs = job_table()
        for job in sorted(jobs):
            print("%-22s %-16s %6d %9.1f %9.1f %9.1f" % (name, job, *jobs[job]))
        due = took / WD_PERIOD
        print("%-22s %-16s %6d of %.0f due (FPGA's count)" % (name, "FPGA asked", runs, due))
        came = node.wait_event("conn up: %s" % UNIT, 1)
        print("%-22s %-16s %s" % (name, "unit", "came up" if came else "did not come up"))
        if not up or told["reply_delay"] == 0 or os.environ.get("ZEL_IT_RT") == "1":
            expect(came == up, "%s: the unit %s" % (name, "did not come up" if up else "came up"))
        if slow == 1:
            if runs < 0.8 * due:
                failed.append("%s: the FPGA watchdog asked %d times of %.0f" % (name, runs, due))
            if jobs.get("FwWatchdog", (0, 0, 0, 0))[1] > GAP_MS:
                failed.append("%s: FwWatchdog gap %.0f ms" % (name, jobs["FwWatchdog"][1]))
            if jobs.get("Kolv", (0, 0, 0, 0))[2] > RUN_MS:
                failed.append("%s: a Kolv run took %.0f ms" % (name, jobs["Kolv"][2]))
    # The unit comes back and is brought up again.
    peer.silent = False
    peer.reply_delay = 0.050
    end = time.monotonic() + 20 * slow
    up = False
    while time.monotonic() < end and not up:
        up = connected()
        time.sleep(0.2)
    expect(up, "the unit answering 50 ms late is not brought up again")
    expect(node.alive(), "the program ended")
    expect(not failed, "; ".join(failed))
finally:
    node.stop()
    peer.close()
print("kolvlevel done")
PY

KOLV_NALB=$nalb KOLV_TOP=$top run_driver "kolvlevel done"
echo "PASS: the unit job keeps its budget and the jobs of its level their pace, whether the unit answers late, floods or is silent"
exit 0
