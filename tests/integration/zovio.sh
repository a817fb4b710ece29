#!/bin/sh
# Remote I/O nodes: zelapp-mirt (MAC id 6) polls a remote I/O node of
# tests/support/zovnode.py (MAC id 12: 4 bytes in, 4 bytes out, change of
# state on the last 2 input bytes, one analog output, one analog input, 16
# digital outputs and inputs) on the simulated bus "can0". A configuration
# names the node's channels "mac12/Anout1", "mac12/Anin1", "mac12/Digin1" and
# "mac12/Digout2" (the first input drives the second output), which brings
# the node up: the program allocates its set with polled I/O and change of
# state. A second node (MAC id 13, vendor 40: its counts from class 100)
# offers no change of state: it runs on the poll alone (event 3250 "only
# slow poll: mac13"), its input 3 driving its output 1. Two nodes without
# the predefined change of state get a dynamic change-of-state instance
# instead: MAC id 14 as a product of code 3, MAC id 15 as one of the
# system's own nodes that asks for it in attribute 100 of its poll source
# (over an explicit connection on its unconnected port); a change-of-state
# message of each drives its output while its poll responses say 0. An analog write leaves at once in the poll command, scaled
# (-10 V -> 0x8000, 10 V -> 0x7FFF, 5 V -> 0x3FFF); the node's poll
# response is read as volts; a digital input that changes arrives as change
# of state and reaches the node again through the output. Poll responses
# and change-of-state messages of the wrong length change nothing and the
# link goes on. A node that falls silent takes its devices offline with
# event 3250 "zov conn lost: mac12" (its inputs read 0) and back with
# "zov conn up: mac12" when it returns, without a restart. The node's job
# never waits for the node: whether it answers at once, is silent, floods
# the bus or answers late, the other jobs of the low level keep their time
# (see "task"). tshark decodes
# the program's capture as DeviceNet: the poll commands, responses and change-of-state messages with
# the values above.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work zovio "$@"

cat >"$work/driver.py" <<'PY'
import os, re, shutil, sys, threading, time
sys.path.insert(0, sys.argv[1])
import dnnode
import dnpeer as dn
from dnnode import Node, expect, wait_online
from zovnode import ZovNode, poll_command_id, poll_response_id, cos_id

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")
LONG_NAME = b"ZOV-IO 16DI/16DO 1AI/1AO remote module"


def value(node, dev, sig="Value"):
    out = node.command("zel %s ws" % dev)
    m = re.search(r"\d+\) %s\s*: (\S+)" % sig, out)
    return m.group(1) if m else out


def elog_has(node, text, timeout=10):
    return node.wait_event(text, timeout)


def wait_value(node, dev, want, timeout=10, sig="Value"):
    end = time.monotonic() + timeout
    got = None
    while time.monotonic() < end:
        got = value(node, dev, sig)
        if got == want:
            return True
        time.sleep(0.2)
    raise SystemExit("FAIL: %s %s is %r, not %r" % (dev, sig, got, want))


peer = ZovNode(os.path.join(bus_root, "can0"), 12, vendor=0x1234, product_code=77, product_name=LONG_NAME,
               input_size=4, output_size=4, cos_size=2, points={11: 1, 10: 1, 9: 16, 8: 16},
               pcap=os.path.join(work, "peer.pcap"))
# A node of vendor 40 without change of state: counts from class 100.
slow = ZovNode(os.path.join(bus_root, "can0"), 13, vendor=40, product_code=5, product_name=b"SLOW",
               input_size=2, output_size=2, points={7: 0, 8: 0, 9: 16, 10: 16})
slow.slave_choices &= ~0x50
# A node of product code 3 without the predefined change of state: the
# master builds a dynamic change-of-state instance in it instead.
serop = ZovNode(os.path.join(bus_root, "can0"), 14, vendor=0x1234, product_code=3, product_name=b"SEROP",
                input_size=1, output_size=1, points={9: 8, 8: 8}, serop=True)
# One of the system's own nodes that asks for it in attribute 100 of its
# poll source.
nofac = ZovNode(os.path.join(bus_root, "can0"), 15, vendor=933, product_code=9, product_name=b"NOFAC",
                input_size=1, output_size=1, points={9: 8, 8: 8}, nofac=True)
n6 = None
try:
    expect(peer.check_mac(), "the node's own MAC id check failed")
    expect(slow.check_mac(), "the slow node's own MAC id check failed")
    expect(serop.check_mac(), "the serop node's own MAC id check failed")
    expect(nofac.check_mac(), "the nofac node's own MAC id check failed")
    n6 = Node(mirt, work, "n6", 6, 0x654321, bus_root, pcap=True)
    n6.wait_shell()
    expect(wait_online(peer, 6) is not None, "n6 does not come on line")
    with open(os.path.join(n6.dir, "zov.cfg"), "w") as f:
        f.write('ZEL:CFG_2.0::\nPARAMETER:\n-path "mac12/Anout1/MinVal" -value -10\n'
                'PARAMETER:\n-path "mac12/Anin1/MinVal" -value -10\n'
                'CONNECTION:\n-from "mac12/Digin1" -to "mac12/Digout2:SetPoint"\n'
                'CONNECTION:\n-from "mac13/Digin3" -to "mac13/Digout1:SetPoint"\n'
                'CONNECTION:\n-from "mac14/Digin1" -to "mac14/Digout1:SetPoint"\n'
                'CONNECTION:\n-from "mac15/Digin1" -to "mac15/Digout1:SetPoint"\nCFG_END\n')
    n6.command("cfg load zov.cfg", 90)
    expect(n6.wait_text("created 6 item(s)", 60), "configuration not loaded: %r" % n6.text()[-800:])
    expect(peer.allocated & 0x13 == 0x13, "set allocated 0x%02x" % peer.allocated)
    expect(peer.rates[2] == 2000, "poll rate %d" % peer.rates[2])

    # The node without change of state runs on the poll alone.
    expect(slow.allocated == 0x03, "slow node's set 0x%02x" % slow.allocated)
    expect(elog_has(n6, "code=3250, arg1=only slow poll: mac13"), "no slow-poll event")
    slow.set_inputs(b"\x04\x00")
    expect(slow.wait_outputs(lambda o: o == b"\x01\x00", 10), "mac13/Digout1 did not follow mac13/Digin3 by poll: %s"
           % slow.outputs.hex())

    # The product-code-3 node reports change of state on its dynamic
    # instance: its poll responses keep saying 0, so only that message can
    # drive its output.
    expect(serop.allocated == 0x03, "serop node's set 0x%02x" % serop.allocated)
    expect(serop.dynamic_cos_up(), "no dynamic change of state in the serop node: %r" % serop.dynamic)
    serop.send_dynamic_cos(b"\x01")
    expect(serop.wait(lambda: any(d == b"\x01" for _, d in serop.polls), 5),
           "mac14/Digout1 did not follow a change of state of mac14/Digin1: %r" % serop.polls[-3:])
    expect(nofac.dynamic_cos_up(), "no dynamic change of state in the nofac node: %r %r" % (nofac.dynamic, nofac.requests))
    nofac.send_dynamic_cos(b"\x01")
    expect(nofac.wait(lambda: any(d == b"\x01" for _, d in nofac.polls), 5),
           "mac15/Digout1 did not follow a change of state of mac15/Digin1: %r" % nofac.polls[-3:])
    elog = n6.command("zel elog")
    for mac in (14, 15):
        expect("only slow poll: mac%d" % mac not in elog, "mac%d reported slow poll only" % mac)

    # Analog output: each write leaves at once in a poll command.
    for sp, word in (("-10", b"\x00\x80"), ("10", b"\xff\x7f"), ("5", b"\xff\x3f")):
        t0 = time.monotonic()
        n6.command("zel mac12/Anout1 ws SetPoint %s" % sp)
        expect(peer.wait_outputs(lambda o: o[0:2] == word, 3), "Anout1 %s V: outputs %s" % (sp, peer.outputs.hex()))
    # Analog input from the poll response (lo -10 V: signed).
    peer.set_inputs(b"\x00\x40\x00\x00")
    wait_value(n6, "mac12/Anin1", "5.00")
    peer.set_inputs(b"\x00\xc0\x00\x00")
    wait_value(n6, "mac12/Anin1", "-5.00")
    # Digital input by change of state, through the connection to output 2.
    polls = len(peer.polls)
    peer.set_inputs(b"\x00\xc0\x01\x00")
    expect(peer.wait_outputs(lambda o: o[2] == 0x02, 5), "Digout2 did not follow Digin1: %s" % peer.outputs.hex())
    wait_value(n6, "mac12/Digin1", "on")
    # Wrong lengths change nothing; the link goes on.
    peer.bad_length = 3
    n = len(peer.polls)
    peer.inputs[0:2] = b"\x00\x40"
    expect(peer.wait(lambda: len(peer.polls) >= n + 2, 10), "no polls with bad responses")
    expect(value(n6, "mac12/Anin1") == "-5.00", "a short poll response changed Anin1")
    peer.bad_length = 5
    n = len(peer.polls)
    expect(peer.wait(lambda: len(peer.polls) >= n + 2, 10), "no polls with long responses")
    expect(value(n6, "mac12/Anin1") == "-5.00", "a long poll response changed Anin1")
    peer.send_cos(b"\x00\x00\x00")
    time.sleep(0.3)
    expect(value(n6, "mac12/Digin1") == "on", "a bad change-of-state message changed Digin1")
    peer.bad_length = None
    wait_value(n6, "mac12/Anin1", "5.00")
    expect("zov conn lost" not in n6.text(), "the link was dropped on bad frames")

    # The node's job and the other jobs of the low level, however the node
    # answers: on line answering at once, then (lost) silent, silent but
    # flooding the bus, and back answering each frame REPLY_DELAY s late
    # (until it is up). Meanwhile "sysdump run" asks for a run of the
    # level's job SysDumpCmd every 0.2 s. "task" gives the runs, worst gap,
    # worst run and worst lateness of every job of the level. No run of the
    # node's job may wait for the node (each within JOB_RUN_MS) and the
    # other jobs run, none held late by it. ZOV_LEVEL_SECONDS sets the time
    # of each case.
    SECONDS = float(os.environ.get("ZOV_LEVEL_SECONDS", "3"))
    tsan = 3 if os.environ.get("ZEL_IT_TSAN") == "1" or "TSAN_OPTIONS" in os.environ else 1
    REPLY_DELAY = 0.15
    JOB_RUN_MS = 50 * tsan
    OTHER_LATE_MS = 200 * tsan
    failed = []

    def job_table():
        return dnnode.job_table(n6, "AlarmJobLo")

    def poke(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            n6.command("sysdump run")
            time.sleep(0.2)

    def level_case(name, action):
        n6.command("task reset")
        action()
        poke(0.5)
        jobs = job_table()
        for job in sorted(jobs):
            print("%-20s %-16s %6d %9.1f %9.1f %9.1f" % (name, job, *jobs[job]))
        run = jobs.get("ZovIo", (0, 0, 0, 0))[2]
        if run > JOB_RUN_MS:
            failed.append("%s: a node job run took %.1f ms" % (name, run))
        if "SysDumpCmd" not in jobs:
            failed.append("%s: SysDumpCmd never ran" % name)
        late = max([v[3] for k, v in jobs.items() if k != "ZovIo"] or [0])
        if late > OTHER_LATE_MS:
            failed.append("%s: a job of the level was %.1f ms late" % (name, late))

    print("%-20s %-16s %6s %9s %9s %9s" % ("case", "job", "runs", "gap ms", "run ms", "late ms"))
    level_case("answers at once", lambda: poke(SECONDS))

    # Silence: offline, then back without a restart.
    n6.command("zel elog")
    peer.fall_silent()
    wait_value(n6, "mac12/Anin1", "false", 30, sig="Connect")
    expect(elog_has(n6, "code=3250, arg1=zov conn lost: mac12"), "no loss event")
    expect(value(n6, "mac12/Anin1") == "0.00", "inputs not cleared on the loss")
    level_case("silent", lambda: poke(SECONDS))

    def flood():
        flooder = threading.Thread(target=peer.flood, args=(SECONDS,))
        flooder.start()
        poke(SECONDS)
        flooder.join()
    level_case("silent, floods", flood)

    def back_late():
        peer.reply_delay = REPLY_DELAY
        peer.come_back()
        # The set-up ends with the identity read and the event.
        end = time.monotonic() + 30 * tsan
        while not n6.wait_event("code=3250, arg1=zov conn up: mac12", 0.2):
            expect(time.monotonic() < end, "the node answering late did not come up")
            poke(0.2)
        expect(value(n6, "mac12/Anin1", "Connect") == "true", "mac12/Anin1 not connected")
    level_case("back, answers late", back_late)
    peer.reply_delay = 0.0
    expect(not failed, "; ".join(failed))
    n6.command("zel mac12/Anout1 ws SetPoint -5")
    expect(peer.wait_outputs(lambda o: o[0:2] == b"\x00\xc0", 3), "Anout1 after return: %s" % peer.outputs.hex())
    expect(n6.alive(), "n6 ended")
finally:
    peer.close()
    slow.close()
    serop.close()
    nofac.close()
    if n6 is not None:
        n6.stop()

if not shutil.which("tshark"):
    print("SKIP: no tshark: capture not decoded")
else:
    path = os.path.join(work, "n6.pcap")
    dn.check_capture(path, lambda i, d: True)
    rows = dn.tshark_fields(path, ["can.id", "devicenet.grp_msg1.id", "devicenet.grp_msg2.id",
                                   "devicenet.src_mac_id", "devicenet.dest_mac_id", "devicenet.data"])
    def seen(can_id, data):
        return any(int(r["can.id"], 0) == can_id and r["devicenet.data"].replace(":", "") == data for r in rows)
    polls = [r for r in rows if r["devicenet.grp_msg2.id"] == "5"]
    expect(polls, "tshark: no poll commands (group 2 message 5)")
    for data in ("0080", "ff7f", "ff3f", "00c0"):
        expect(any(r["devicenet.data"].replace(":", "").startswith(data) and int(r["can.id"], 0) == poll_command_id(12)
                   for r in polls), "tshark: no poll command %s among %s" % (data, [r["devicenet.data"] for r in polls]))
    expect(any(r["devicenet.grp_msg1.id"] == "15" and int(r["can.id"], 0) == poll_response_id(12) and
               r["devicenet.data"].replace(":", "") == "00400000" for r in rows), "tshark: no poll response 00400000")
    expect(any(r["devicenet.grp_msg1.id"] == "13" and int(r["can.id"], 0) == cos_id(12) and
               r["devicenet.data"].replace(":", "") == "0100" for r in rows), "tshark: no change of state 0100")
print("driver done")
PY

run_driver "driver done"
[ -n "${ZOV_SHOW:-}" ] && cat "$work/n6.out"
echo "PASS: remote I/O node through polled I/O and change of state"
exit 0
